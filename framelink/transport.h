// transport.h -- what a link's bytes travel over: a serial device, a raw TCP
// connection (socket://HOST:PORT), Telnet with the COM-PORT-OPTION of
// RFC 2217 (rfc2217://HOST:PORT) or a loop back to itself (loop://, for
// tests: what is written comes back to be read), behind one open, read,
// write and close.
//
// A framelink_transport is a plain record.  transport_open fills it;
// transport_close gives its descriptor back.  The line's settings -- rate,
// character format, flow control, modem lines and break -- are set at open
// and changed after it through transport_set_line and the calls below it,
// mapped to termios on a device and to COM-PORT-OPTION commands over
// rfc2217://; a socket:// line has none of them.  Every kind has one descriptor
// that poll(2) can wait on (transport_fd); reads never wait, writes wait for
// room.  Telnet lives here alone: transport_read hands out clean data bytes
// (IAC IAC becomes 0xFF, commands and subnegotiations are taken out and
// answered), transport_write doubles every 0xFF it is given.
//
// Invariants: fd is -1 exactly while the transport is closed.  Everything
// written to a Telnet connection -- data and answers to the server's
// requests -- leaves under write_mutex, an answer never inside an escaped
// data byte or a half-written command.
//
// Thread rules: one reader (transport_read, transport_flush_input) and one
// writer (transport_write_some, transport_write) may use one open transport
// at the same time, and beside them one thread changing settings (the
// transport_set_* and transport_get_modem_lines calls); open, close and moving the
// record are not to race with any of them.  Over rfc2217:// a setting's
// answer is read by the reader when others_read is set (the setting call
// waits for it), otherwise by the setting call itself.  A read that meets a server's request
// queues its answer and sends it only when no write is under way (a writer
// sends what is queued before its own bytes and again as it leaves), so a
// reader never waits for a writer.  No call takes the Python interpreter lock or knows of it.
//
// Fork: a child may transport_close its copy; the parent's connection stays.
// Every descriptor is close-on-exec.
#ifndef FRAMELINK_TRANSPORT_H
#define FRAMELINK_TRANSPORT_H

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qo_serial.h"

enum class transport_kind : uint8_t { device, socket, rfc2217, loop };

enum transport_status {
    transport_ok = 0,
    transport_failed = -1,          // errno in *err: the device or the connection failed
    transport_bad_url = -2,         // scheme://... that isn't HOST:PORT
    transport_unknown_scheme = -3,  // a scheme other than socket and rfc2217
    transport_unresolved = -4,      // the host name doesn't resolve; getaddrinfo's code in *err
    transport_baudrate_fixed = -5,  // a baud rate given for socket://, where the server sets it
    transport_bad_baudrate = -6,    // a rate outside the standard ones (nothing opened)
    transport_busy = -7,            // exclusive: another open file holds the device
    transport_refused_option = -8,  // the Telnet server refused an option we need; its code in *err
    transport_no_answer = -9,       // the Telnet server didn't answer within connect_timeout_ms
    transport_rate_refused = -10,   // the server set another rate than asked; that rate in *err
    transport_format_refused = -11, // the server or device refused a format, flow control or modem-line
                                    // setting; the RFC 2217 command in *err (2 to 5)
    transport_line_fixed = -12,     // a format, flow control or modem line given for socket://
    transport_bad_format = -13,     // a format value out of range, or RTS/CTS with XON/XOFF over
                                    // rfc2217:// (which has one flow control); nothing changed
    transport_near_url = -14,       // a known scheme without its "://": socket//HOST:PORT, socket:HOST:PORT
};

// RFC 2217's command numbers, which transport_format_refused reports.
inline constexpr int transport_command_baudrate = 1, transport_command_datasize = 2,
                     transport_command_parity = 3, transport_command_stopsize = 4,
                     transport_command_control = 5;

// The character format and flow control of a line.  stopbits is one of
// qo_serial.h's ZU_SERIAL_STOPBITS_1, _2 and _1_5 (the last with 5 data
// bits only); parity one of 'N', 'E', 'O', 'M', 'S'.
struct transport_format {
    int bytesize = 8;
    char parity = 'N';
    int stopbits = ZU_SERIAL_STOPBITS_1;
    bool rtscts = false;
    bool xonxoff = false;
    bool operator==(const transport_format &) const = default;
};

// True when every value of f is one a line can be set to.
bool transport_format_valid(const transport_format &f);

// Telnet option codes and RFC 2217 commands, for the tests and the messages.
inline constexpr uint8_t telnet_iac = 255;
inline constexpr uint8_t telnet_option_binary = 0;
inline constexpr uint8_t telnet_option_sga = 3;
inline constexpr uint8_t telnet_option_com_port = 44;

struct transport_url {
    transport_kind kind = transport_kind::device;
    std::string path; // the device path (kind device)
    std::string host; // without the brackets of an IPv6 literal
    uint16_t port = 0;
};

transport_status transport_parse_url(std::string_view url, transport_url *out);
// A text without "scheme://" in front is a device path, taken as it is.
// "socket://HOST:PORT" and "rfc2217://HOST:PORT" (the scheme in any case;
// HOST a name, an IPv4 address or [an IPv6 address]; PORT 1 to 65535 in
// decimal, nothing after it) fill *out and return transport_ok.  Another
// scheme returns transport_unknown_scheme; a known one with anything else
// after it returns transport_bad_url; a known one followed by ":" or "//"
// but not "://" (a typo, not a file) returns transport_near_url.
// "loop://" (nothing after it) is the loop.  *out is only written on
// success.

std::string_view transport_near_scheme(std::string_view url);
// The known scheme ("socket", "rfc2217", as written) that url starts with
// when it is a near-URL (transport_near_url), else empty.

std::string transport_endpoint(const transport_url *url);
// "HOST:PORT" ("[HOST]:PORT" for an IPv6 literal), or the device path: the
// words an error message names the line by.

struct transport_options {
    int baudrate = 0;               // 0: not given (a device and rfc2217 use 115200); else 1 up
    transport_format format;        // 8N1 without flow control unless given
    int dtr = -1, rts = -1;         // 1 raise, 0 drop, -1 leave as the driver sets it
    bool exclusive = false;         // flock a device; no meaning for a connection
    int connect_timeout_ms = 5000;  // the name lookup, connect and, for rfc2217, the negotiation
    int wake_fd = -1;               // readable: give up connecting at once (ECANCELED)
    // Asked while a connection is being made, at least every
    // transport_interrupt_slice_ms and whenever a signal cuts a wait short;
    // true gives up at once (EINTR).  Called on the opening thread, with no
    // lock of the transport held.  NULL: never asked.
    bool (*interrupted)(void *ctx) = nullptr;
    void *interrupt_ctx = nullptr;
};

inline constexpr int transport_interrupt_slice_ms = 50;

// Answers to the server's Telnet requests that the kernel has not taken yet
// (it stopped reading) may pile up to this many bytes; past it the server
// is broken and the line is lost with transport_flooded_errno.
inline constexpr size_t transport_reply_cap = 4096;
inline constexpr int transport_flooded_errno = EPROTO;

std::string transport_loss_text(int err);
// Why a line was lost, in words, for the errno a transport_read failed
// with: strerror(err), and for transport_flooded_errno what it means here
// ("Protocol error: the Telnet server asks for options faster than it
// reads the answers").

// Keepalive of every connection, so a host that died is found: the first
// probe after this many idle seconds, then one a second, given up after
// three; data unacknowledged for transport_user_timeout_ms fails as well.
inline constexpr int transport_keepalive_idle_s = 5;
inline constexpr int transport_keepalive_interval_s = 1;
inline constexpr int transport_keepalive_count = 3;
inline constexpr int transport_user_timeout_ms = 10000;

// The Telnet side of a connection: the parser's place in the byte stream
// (it may stop in the middle of a command and go on at the next read), the
// state of each option, and the server's answers to our settings.
struct telnet_session {
    enum class at : uint8_t { data, iac, verb, sb, sb_iac } state = at::data;
    uint8_t verb = 0;                 // WILL, WONT, DO or DONT awaiting its option
    std::vector<uint8_t> sb;          // the subnegotiation being read (capped)
    bool us[256]{};                   // options we perform
    bool him[256]{};                  // options the server performs
    bool asked_us[256]{};             // a WILL of ours not answered yet
    bool asked_him[256]{};            // a DO of ours not answered yet
    bool refused[256]{};              // an option we need, refused
    uint32_t answers[16]{};           // the server's answer to each command 1..15, under answer_mutex
    unsigned answered = 0;            // bit n: command n was answered, under answer_mutex
    int modem_state = -1;             // the last NOTIFY-MODEMSTATE's byte, under answer_mutex
    unsigned modem_notes = 0;         // how many have come, under answer_mutex
    bool mask_set = false;            // SET-MODEMSTATE-MASK was sent on this connection
    bool owe_iac = false;             // a doubled 0xFF went out half: its second is owed
    bool flooded = false;             // answers past transport_reply_cap: the line is lost
    std::vector<uint8_t> replies;     // answers to send, under reply_mutex
};

struct framelink_transport {
    transport_kind kind = transport_kind::device;
    zu_serial_port serial{-1}; // a device's port; unused for connections
    int fd = -1;               // the descriptor to poll: the device or the socket
    int baudrate = 0;          // the rate the line runs at (0 for socket://: the server's)
    transport_format format;   // the format and flow control the line runs with
    bool others_read = false;  // rfc2217: a reader thread reads the settings' answers
    int answer_timeout_ms = 5000; // rfc2217: how long a setting's answer is waited for
    telnet_session telnet;
    std::vector<uint8_t> early; // data that came during the negotiation, read first
    std::mutex write_mutex;     // one Telnet writer at a time (data or answers)
    std::mutex reply_mutex;     // guards telnet.replies
    std::atomic<bool> replies_waiting{false}; // telnet.replies is not empty
    std::mutex answer_mutex;    // guards the server's answers in telnet
    std::condition_variable answer_cv; // an answer came

    framelink_transport() = default;
    ~framelink_transport(); // transport_close
    // Moving hands over the descriptor; the source is left closed.  Neither
    // transport may be in use on another thread.
    framelink_transport(framelink_transport &&other) noexcept;
    framelink_transport &operator=(framelink_transport &&other) noexcept;
    framelink_transport(const framelink_transport &) = delete;
    framelink_transport &operator=(const framelink_transport &) = delete;
};

transport_status transport_open(framelink_transport *t, const char *url, const transport_options *options, int *err);
// Opens url (see transport_parse_url) on a closed transport.
//   device: zu_serial_init, then the baud rate when it isn't 115200, the
//     format and flow control when they aren't 8N1 without, DTR and RTS
//     where given, then flock(LOCK_EX | LOCK_NB) when exclusive
//     (transport_busy).  A setting the device doesn't keep gives
//     transport_rate_refused or transport_format_refused; a modem line on a
//     device without them transport_failed with ENOTTY.
//   loop://: one pipe that the descriptor both writes and reads (1 MiB
//     where the system allows, else its default); any standard baud rate is
//     taken and means nothing.
//   socket://: a TCP connection, nothing negotiated; a baudrate other than 0
//     is refused with transport_baudrate_fixed, a format, flow control or
//     modem line other than the defaults with transport_line_fixed, before
//     anything is opened.
//   rfc2217://: a TCP connection, then BINARY both ways, SUPPRESS-GO-AHEAD
//     and COM-PORT-OPTION asked for, and the remote port set with
//     SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE and SET-CONTROL
//     (flow control), then SET-CONTROL for DTR and RTS only where given (an
//     open that asks no modem-line change sends none); each setting is
//     waited for until the server has answered it.  A server that refuses
//     one of the options gives transport_refused_option, one that answers
//     another rate transport_rate_refused, another format
//     transport_format_refused, one that stays silent transport_no_answer.
// Connections are non-blocking, close-on-exec, TCP_NODELAY, with the
// keepalive above; the name is looked up and each address it resolves to
// is tried in turn, all within connect_timeout_ms (a lookup that takes
// longer is left to finish on a thread of its own: ETIMEDOUT); wake_fd
// becoming readable ends the lookup, the connect or the negotiation with
// transport_failed, ECANCELED, and interrupted returning true with
// transport_failed, EINTR.
// Returns transport_ok with the transport open, or a failure with nothing
// left open and *err (when err is not NULL) holding the errno of the cause
// (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ENOENT, ...) or the detail each
// status names; unused statuses leave 0 there.

int transport_above_standard_streams(int fd);
// fd itself when it is above 2; otherwise it is moved to the lowest free
// descriptor from 3 (close-on-exec), since a line's or a link's descriptor
// on 0, 1 or 2 (a program started with one of them closed) would take what
// the program writes there, the trace lines among it.  Returns the
// descriptor, or -1 with errno set and fd closed; -1 given stays -1.

int transport_fd(const framelink_transport *t);
// The descriptor poll(2) waits on for POLLIN (data, a hang-up or an error),
// -1 when closed.  Owned by the transport.

int transport_buffered(const framelink_transport *t);
// Data bytes the transport holds that the next transport_read gives before
// anything from the descriptor: what came during the Telnet negotiation.  A
// caller that waits in poll(2) reads first while this is above 0, since the
// descriptor doesn't show them.

int transport_read(framelink_transport *t, uint8_t *buf, int size);
// Reads up to size data bytes without waiting.  Returns the count placed in
// buf (never above size); 0 when nothing is waiting or what came was all
// Telnet commands; negative when the line is gone, with errno: EIO for a
// device that hung up, ECONNRESET for a server that closed or reset the
// connection, ETIMEDOUT for a host the keepalive found dead,
// transport_flooded_errno for a Telnet server whose unanswered requests
// passed transport_reply_cap (and every read after it), otherwise what
// read(2) or recv(2) reported.

int transport_write_some(framelink_transport *t, const uint8_t *buf, int size);
// One write of what the kernel takes now, without waiting: returns the count
// of data bytes taken (0 when none fit; poll transport_fd for POLLOUT and
// call again), or -1 with errno set.  On a Telnet connection a 0xFF counts
// once both its bytes are out; when only the first went, the next call must
// start at that same byte (as a caller going on from the count does), which
// sends the second half first.  Queued answers to the server go before data.

int transport_write(framelink_transport *t, const uint8_t *buf, int size);
// Writes all size data bytes through transport_write_some, waiting while the kernel's buffer is full;
// 2 seconds without progress is a failure.  Returns 0 when every byte was
// written, non-zero otherwise with errno set (ETIMEDOUT for the stall, EPIPE
// or ECONNRESET for a closed connection, EIO for a hung-up device).  Never
// raises SIGPIPE.  Bytes written before a failure stay written.

void transport_flush_input(framelink_transport *t);
// Drops the data that has arrived and not been read (a device's input queue,
// what a connection has waiting as the call begins) and returns: bytes that
// come meanwhile are left for the next read, so a server that never stops
// sending can't hold it.  Telnet commands among what is dropped are still
// answered (and count towards transport_reply_cap); a connection that
// fails meanwhile is left for the next read to report.

transport_status transport_set_line(framelink_transport *t, int baudrate, const transport_format *format, int *err);
// Sets an open line to baudrate (1 up) and format, changing only what
// differs from what it runs with.  Each change is read back (a device) or
// its answer checked (rfc2217); a refusal puts back what had changed and
// returns transport_rate_refused (*err: the rate the device or server
// runs at) or transport_format_refused (*err: the command).  socket://
// takes nothing but the settings it has (transport_line_fixed);
// transport_bad_baudrate and transport_bad_format refuse values out of
// range; transport_no_answer: the server didn't answer within
// answer_timeout_ms; transport_failed: errno in *err.

transport_status transport_set_modem_line(framelink_transport *t, int line, bool on, int *err);
// Raises or drops ZU_SERIAL_DTR or ZU_SERIAL_RTS (SET-CONTROL 8/9 and
// 11/12).  A device without modem lines gives transport_failed, ENOTTY.

transport_status transport_get_modem_lines(framelink_transport *t, int *lines, int *err);
// The modem lines that are up, as ZU_SERIAL_* bits of CTS, DSR, RI and CD
// (a device adds DTR and RTS).  Over rfc2217 the first call sends
// SET-MODEMSTATE-MASK, and each asks for a NOTIFY-MODEMSTATE and waits for
// it.

transport_status transport_set_break(framelink_transport *t, bool on, int *err);
// Starts or ends a break condition (SET-CONTROL 5 and 6).

transport_status transport_send_break(framelink_transport *t, int duration_ms, int *err);
// A break held for duration_ms (0 to 60000) milliseconds, then ended.

void transport_close(framelink_transport *t);
// Closes the descriptor without shutting the connection down, so a forked
// child's close leaves its parent's connection as it was; forgets the Telnet
// state and any queued answers.  Idempotent.

#endif // FRAMELINK_TRANSPORT_H
