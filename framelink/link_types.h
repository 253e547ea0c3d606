// link_types.h -- what a link's callers and every room of the link share:
// the sizes, the options and their checks, the statuses, the counters and
// the states.  No locks, no threads and no Python here; the rules for using
// a link are in link.h.
#ifndef FRAMELINK_LINK_TYPES_H
#define FRAMELINK_LINK_TYPES_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame_codec.h"

inline constexpr int link_ring_size = 10240;
inline constexpr int link_message_capacity = 8192; // the module functions' max_message
// The largest message whose frames never wrap seq past 255: beyond it a lost
// run of frames or a send cut after frame 255 could join two messages.
inline constexpr int link_max_message_limit = 256 * frame_payload_size - 1;
inline constexpr int queue_slots = 1024;
// The most messages a queue may be given room for (link_options.queue_size).
inline constexpr int link_max_queue_size = 1 << 20;
inline constexpr int link_console_size = 65536;       // the console bytes a link keeps by default
inline constexpr int link_max_console_size = 1 << 30; // the most it may be told to keep

// What the link does with a completed message when its queue is full.
enum class link_when_full : uint8_t {
    drop, // drop it, counted in queue_overflows ("Queue is full, dropping frame!")
    wait, // stop taking frames and reading the line until a message is taken:
          // the line's own flow control (a pty, USB, RTS/CTS) holds the sender
};
inline constexpr int link_frame_interval_us = 80000;
// How often a lost line is tried again with reconnect.
inline constexpr int link_reconnect_interval_ms = 500;

enum link_status {
    link_ok = 0,
    link_failed = -1,       // a write failed; errno-like code in *err where asked
    link_no_port = -2,      // the port can't be opened (errno in *err)
    link_no_ring = -3,      // memory for the ring, message or queue ran out
    link_no_thread = -4,    // the receive thread can't be started
    link_already_open = -5, // link_open on an open link
    link_not_open = -6,     // the link was never opened
    link_timeout = -7,      // link_receive: the timeout passed with no message
    link_closed = -8,       // link_close was called (before or during the call)
    link_lost = -9,         // the line hung up or failed; nothing more will come
    link_interrupted = -10, // link_send, link_open_interruptible: the interrupt callback asked to stop
    link_busy = -11,        // exclusive open: another open file holds the device
    link_bad_argument = -12,// an option out of range (nothing was opened)
    link_forked = -14,      // the link belongs to the process that forked this one
    link_no_descriptor = -15, // descriptors ran out (errno EMFILE or ENFILE in *err)
    // A line given as a URL (transport.h):
    link_bad_url = -16,        // scheme://... malformed, or a scheme we don't know
    link_unresolved = -17,     // the host name doesn't resolve (getaddrinfo's code in *err)
    link_option_refused = -18, // the Telnet server refused BINARY or COM-PORT-OPTION (the option in *err)
    link_no_answer = -19,      // the Telnet server didn't answer within connect_timeout_ms
    link_rate_refused = -20,   // the server or device runs at another rate than asked (that rate in *err)
    link_format_refused = -21, // the server or device refused a format, flow control or modem-line setting
                               // (the RFC 2217 command in *err)
    link_reentered = -22,      // link_send from within this thread's own send on the link (its interrupt callback)
};

struct link_options {
    int baudrate = 115200;
    int frame_interval_us = link_frame_interval_us; // pause after each frame, 0 allowed
    int max_message = link_message_capacity;        // 0 .. link_max_message_limit
    bool trace = true;      // write the trace lines to standard output
    bool exclusive = false; // flock the device: a second exclusive open fails link_busy
    bool reconnect = false; // reopen the path when the line comes back
    // A write that makes no progress this long fails (link_failed, ETIMEDOUT);
    // -1 waits for ever.  A close ends the wait at once either way.
    int write_timeout_ms = 2000;
    int queue_size = queue_slots - 1; // messages that may wait, 1 .. link_max_queue_size
    link_when_full when_full = link_when_full::drop;
    // A line on another host: how long connecting (and, for rfc2217://, the
    // negotiation) may take, each time the line is opened or reopened.
    int connect_timeout_ms = 5000;
    // Both ends framelink: each message carries zlib's crc32 of itself, 4
    // bytes least significant first, after its bytes (frame_codec.h); the
    // receiver checks and strips it and drops a message that fails
    // (message_crc_errors).  max_message stays what the caller sends and
    // receives.  An empty message goes out as its trailer alone.
    bool message_crc = false;
    // The character format and flow control, as on a device's termios or
    // an RFC 2217 server's port: 5 to 8 data bits; parity 'N', 'E', 'O',
    // 'M' or 'S'; stop bits ZU_SERIAL_STOPBITS_1, _2 or _1_5 (qo_serial.h;
    // 1.5 with 5 data bits only).  RTS/CTS and XON/XOFF off.
    int bytesize = 8;
    char parity = 'N';
    int stopbits = 1;
    bool rtscts = false;
    bool xonxoff = false;
    // DTR and RTS at open (and at each reopen): 1 raise, 0 drop, -1 leave
    // them as the driver sets them.
    int dtr = -1;
    int rts = -1;
    // Keep the bytes of the line that are not frames (link_console.h) for
    // link_read_console, at most console_size of them (1 ..
    // link_max_console_size), the oldest dropped first.
    bool console = false;
    int console_size = link_console_size;
};

// True for a rate link_open takes: any from 1 bit per second up (a device
// takes a rate without a termios name through its own divisor).
bool link_baudrate_supported(int baudrate);

// Checks every option; link_ok or link_bad_argument.
link_status link_options_check(const link_options *options);

// The link's counts.  Every message the reassembly begins (a seq 0 frame
// taken as a start, reassembly.h) is counted once: delivered
// (messages_received), or in messages_dropped with its one cause
// (sequence_breaks, invalid_lengths, oversize_messages, message_crc_errors,
// queue_overflows; a line lost or reset counts no cause); a seq 0 let go
// because a break made it ambiguous counts once in ambiguous_drops.
// Frames that begin nothing are repeated_frames or stray_frames.
// The receive step's driver writes the receive side's counts (a relaxed
// load and store): the receive thread or a waiting caller, one at a time,
// each hand-over of the step made under the queue lock, so one driver's
// writes come before the next one's.  Senders add to messages_sent,
// frames_sent and write_errors atomically; any thread may read any count at
// any time.  A message is
// counted before it can be taken from the queue, so a caller that has
// received it also sees every count its frames made.
struct link_counters {
    std::atomic<uint64_t> messages_received{0}; // delivered to the queue
    std::atomic<uint64_t> frames_received{0};   // frames that passed their CRC
    std::atomic<uint64_t> crc_errors{0};
    std::atomic<uint64_t> sequence_breaks{0};
    std::atomic<uint64_t> invalid_lengths{0};
    std::atomic<uint64_t> oversize_messages{0};
    std::atomic<uint64_t> messages_dropped{0};
    std::atomic<uint64_t> ambiguous_drops{0};
    std::atomic<uint64_t> bytes_discarded{0}; // before headers, false headers, room making
    std::atomic<uint64_t> queue_overflows{0};
    std::atomic<uint64_t> messages_sent{0};
    std::atomic<uint64_t> frames_sent{0};
    std::atomic<uint64_t> write_errors{0};
    std::atomic<uint64_t> reconnects{0};
    std::atomic<uint64_t> repeated_frames{0};
    std::atomic<uint64_t> stray_frames{0};
    std::atomic<uint64_t> message_crc_errors{0};
    std::atomic<uint64_t> console_bytes{0};     // with console: every byte outside frames
    std::atomic<uint64_t> console_overflows{0}; // console bytes dropped, oldest first, for want of room
};

// A snapshot of link_counters, in the same order.
struct link_stats {
    uint64_t messages_received, frames_received, crc_errors, sequence_breaks, invalid_lengths,
        oversize_messages, messages_dropped, ambiguous_drops, bytes_discarded, queue_overflows,
        messages_sent, frames_sent, write_errors, reconnects, repeated_frames, stray_frames, message_crc_errors,
        console_bytes, console_overflows;
};

// Every counter once, in link_stats's order: its name (as LinkStats and
// "framelink listen --stats" show it), what it counts, and its places in
// link_counters and link_stats.
struct link_counter_info {
    const char *name;
    const char *doc;
    std::atomic<uint64_t> link_counters::*counter;
    uint64_t link_stats::*value;
};

#define LINK_COUNTER(name, doc) link_counter_info{#name, doc, &link_counters::name, &link_stats::name}
inline constexpr link_counter_info link_counter_table[] = {
    LINK_COUNTER(messages_received, "messages delivered to the queue"),
    LINK_COUNTER(frames_received, "frames that passed their CRC"),
    LINK_COUNTER(crc_errors, "frames whose CRC failed"),
    LINK_COUNTER(sequence_breaks, "messages dropped for a gap in the frames' seq"),
    LINK_COUNTER(invalid_lengths, "messages dropped for a frame whose len is above 232"),
    LINK_COUNTER(oversize_messages, "messages dropped for being longer than max_message"),
    LINK_COUNTER(messages_dropped, "messages dropped, for any cause"),
    LINK_COUNTER(ambiguous_drops, "messages dropped because a break left their frames ambiguous"),
    LINK_COUNTER(bytes_discarded, "bytes thrown away outside frames"),
    LINK_COUNTER(queue_overflows, "messages dropped because the queue was full"),
    LINK_COUNTER(messages_sent, "messages sent whole"),
    LINK_COUNTER(frames_sent, "frames written"),
    LINK_COUNTER(write_errors, "writes that failed"),
    LINK_COUNTER(reconnects, "times the line came back after it was lost"),
    LINK_COUNTER(repeated_frames, "frames skipped for repeating the frame before them"),
    LINK_COUNTER(stray_frames, "frames that neither start nor continue a message"),
    LINK_COUNTER(message_crc_errors, "messages dropped for a failed message CRC"),
    LINK_COUNTER(console_bytes, "bytes of the line outside frames, kept for read_console"),
    LINK_COUNTER(console_overflows, "console bytes dropped, the oldest first, for want of room"),
};
#undef LINK_COUNTER
inline constexpr int link_counter_count = sizeof link_counter_table / sizeof link_counter_table[0];
// The counters before the console's: the items of a LinkStats tuple and the
// lines of "framelink listen --stats".  The console's are LinkStats
// attributes beside the tuple, and lines only with --console, so a caller
// that unpacks the tuple or reads the lines sees what it always saw.
inline constexpr int link_counters_in_tuple = link_counter_count - 2;
static_assert(link_counter_table[link_counters_in_tuple].counter == &link_counters::console_bytes,
              "the console's counters come last");
static_assert(sizeof(link_stats) == link_counter_count * sizeof(uint64_t), "a counter is missing from the table");

// closed -> open -> (lost | reconnecting -> open) -> closed.
enum class link_state : uint8_t { closed, open, lost, reconnecting };

// A caller's way to give up an open while a connection to a line on
// another host is being made (the name lookup, the connect, the Telnet
// negotiation): asked at least every 50 ms and after each signal that cuts
// a wait short, on the opening thread with no link lock held.
struct link_open_interrupt {
    bool (*interrupted)(void *ctx) = nullptr; // true: give up
    void *ctx = nullptr;
};

#endif // FRAMELINK_LINK_TYPES_H
