// cli.h -- what the rooms of the framelink shell command share: the exit
// statuses, the error lines, the stop signals, the options every command
// that opens a line takes, and opening that line.
//
//   framelink send [OPTION]... DEVICE [MESSAGE]...     send.cpp
//   framelink listen [OPTION]... DEVICE [DEVICE]...    listen.cpp, listen_lines.cpp, format.cpp
//   framelink request [OPTION]... DEVICE DATA...       request.cpp
//   framelink ports [--json] [PTY]...                  ports.cpp
//   framelink reset [--line dtr|rts] [--hold S] DEVICE reset.cpp
//   framelink cable [OPTION]...                        cable.cpp
//
// Exit status: 0 on success; 1 on a failure, after a line on standard error
// naming the path and the reason; 2 on a usage error; 128 + the signal's
// number when SIGINT (130), SIGTERM (143) or a closed standard output
// (SIGPIPE, 141) ends a command.
//
// Threads and signals: the main thread does all the work; the link's receive
// thread is the only other one.  SIGINT and SIGTERM are blocked before
// link_open starts that thread, so it keeps them blocked and a signal always
// lands on the main thread, which unblocks them only inside its waits
// (ppoll) and inside link_send, whose interrupt callback sees the flag.
// SIGPIPE is ignored: a write to a closed pipe fails with EPIPE.
#ifndef FRAMELINK_CLI_H
#define FRAMELINK_CLI_H

#include <climits>
#include <cmath>
#include <csignal>
#include <string_view>
#include <string>
#include <vector>

#include "link.h"
#include "link_option_table.h"
#include "options.h"

enum exit_status { exit_ok = 0, exit_failure = 1, exit_usage = 2 };

// Writes "framelink: SUBJECT: MESSAGE" on standard error.
void say(const char *subject, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The signal that asked to stop (SIGINT or SIGTERM), 0 for none.
extern volatile sig_atomic_t stop_signal;

void block_stop_signals(sigset_t *old);
/* Installs the SIGINT and SIGTERM handler (no SA_RESTART, so a wait they cut
   short ends with EINTR), ignores SIGPIPE, and blocks SIGINT and SIGTERM in
   this thread and so in every thread started after it.  *old gets the mask
   from before, the one to wait with. */

// Output formats of listen and request.
enum class output_format { text, hex, raw, jsonl };

struct outgoing {
    std::string label; // names the message in errors: a path, "message 2"
    std::vector<uint8_t> data;
    bool streamed = false; // standard input with --lines: read and sent a line at a time
};

// Everything a command's options can set.  Each command's table takes the
// ones it has; the rest keep these defaults.
struct cli_args {
    link_options line = link_options_for(link_opener::command);
    bool baud_given = false; // --baud, which a socket:// line can't take
    const char *line_given = nullptr; // the first of --bytesize ... --rts given, which neither can
    bool stats = false;
    const char *device = nullptr;
    std::vector<const char *> devices; // listen: every DEVICE, device first
    bool keep_input = false;           // request --keep-input
    // send and request: the messages, each an argument, "-f FILE" or "-", in order.
    struct source {
        const char *text;
        bool is_file; // -f FILE or "-": text names where to read
    };
    std::vector<source> sources;
    std::vector<outgoing> messages; // the sources read (load_messages)
    bool lines = false;
    bool quiet = false;
    // listen and request
    output_format format = output_format::text;
    std::string separator; // --separator, decoded; raw only
    bool separator_given = false;
    long count = 0;        // 0: no limit (listen), 1 (request)
    double timeout = -1;   // negative: no limit
    // listen --console [FILE]: the bytes outside frames go to console_fd
    // (standard error, or FILE opened to append), jsonl records in jsonl.
    bool console = false;
    const char *console_file = nullptr;
    int console_fd = -1;
    // reset
    int reset_line = ZU_SERIAL_DTR;
    double hold = 0.1; // seconds the line is held raised
    // ports
    bool json = false;
    std::vector<const char *> ptys;
};

bool decode_separator(const char *text, std::string *out);
/* Decodes --separator's escapes: \n, \r, \t, \0, \\ and \xHH; any other
   character stands for itself.  False for a backslash before anything else. */

inline cli_args *cli_target(void *target)
{
    return static_cast<cli_args *>(target);
}

// The options every command that opens a line takes (baud, interval,
// max-message, stats), and those of listen and request (format, separator,
// count): one definition each, the same in every command's table.
inline constexpr int max_interval_seconds = static_cast<int>(
    link_option_info(link_option::frame_interval).max / link_option_info(link_option::frame_interval).scale);

inline constexpr option_def line_option_baud = {
    'b', link_option_info(link_option::baudrate).flag, "RATE", link_option_info(link_option::baudrate).doc,
    [](void *a, const char *v) {
        cli_target(a)->baud_given = true;
        constexpr link_option_row row = link_option_info(link_option::baudrate);
        long rate;
        if (!options_integer(v, row.min, row.max, &rate) || !link_option_accepts(row.id, rate))
            return false;
        row.set(cli_target(a)->line, rate);
        return true;
    },
    "unsupported baud rate '{}'"};

// Takes SECONDS, 0 to the row's maximum, into the row's field of the line's options.
template <link_option id>
bool take_line_seconds(void *a, const char *v)
{
    constexpr link_option_row row = link_option_info(id);
    double seconds;
    if (!options_seconds(v, static_cast<int>(row.max / row.scale), &seconds))
        return false;
    row.set(cli_target(a)->line, std::llround(seconds * static_cast<double>(row.scale)));
    return true;
}

inline constexpr option_def line_option_interval = {
    0, link_option_info(link_option::frame_interval).flag, "SECONDS",
    link_option_info(link_option::frame_interval).doc, take_line_seconds<link_option::frame_interval>,
    "--interval wants seconds from 0 to 2147, not '{}'"};
static_assert(max_interval_seconds == 2147, "the complaint names the limit");
static_assert(link_option_default(link_opener::command, link_option::baudrate) == 115200 &&
                  link_option_default(link_opener::command, link_option::frame_interval) == 80000 &&
                  link_option_default(link_opener::command, link_option::max_message) == 8192,
              "the help lines name the defaults");

inline constexpr option_def line_option_max_message = {
    0, link_option_info(link_option::max_message).flag, "N", link_option_info(link_option::max_message).doc,
    [](void *a, const char *v) {
        constexpr link_option_row row = link_option_info(link_option::max_message);
        long n;
        if (!options_integer(v, row.min, row.max, &n))
            return false;
        cli_target(a)->line.max_message = static_cast<int>(n);
        return true;
    },
    "--max-message wants a byte count from 0 to 59391, not '{}'"};
static_assert(link_option_info(link_option::max_message).min == 0 &&
                  link_option_info(link_option::max_message).max == 59391,
              "the help and the complaint name the limit");

// --bytesize, --parity, --stopbits, --rtscts, --xonxoff, --dtr and --rts:
// each takes its value into the line's options by the option table's row.
template <link_option id>
constexpr bool take_line_setting(void *a, const char *v)
{
    constexpr link_option_row row = link_option_info(id);
    cli_args *args = cli_target(a);
    if (args->line_given == nullptr)
        args->line_given = row.flag;
    long long value = 1; // a flag
    if (row.kind == link_option_kind::choice) {
        value = -1;
        for (long long i = row.min; i <= row.max; ++i)
            if (std::string_view(v) == row.choices[i])
                value = i;
    } else if (id == link_option::dtr || id == link_option::rts) {
        value = std::string_view(v) == "on" ? 1 : std::string_view(v) == "off" ? 0 : -1;
    } else if (row.kind == link_option_kind::integer) {
        long n;
        value = options_integer(v, row.min, row.max, &n) ? n : -1;
    }
    if (value < 0)
        return false;
    row.set(args->line, value);
    return true;
}

inline constexpr option_def line_option_bytesize = {
    0, link_option_info(link_option::bytesize).flag, "BITS", link_option_info(link_option::bytesize).doc,
    take_line_setting<link_option::bytesize>, "--bytesize wants 5, 6, 7 or 8, not '{}'"};
inline constexpr option_def line_option_parity = {
    0, link_option_info(link_option::parity).flag, "PARITY", link_option_info(link_option::parity).doc,
    take_line_setting<link_option::parity>, "--parity wants N, E, O, M or S, not '{}'"};
inline constexpr option_def line_option_stopbits = {
    0, link_option_info(link_option::stopbits).flag, "BITS", link_option_info(link_option::stopbits).doc,
    take_line_setting<link_option::stopbits>, "--stopbits wants 1, 1.5 or 2, not '{}'"};
inline constexpr option_def line_option_rtscts = {
    0, link_option_info(link_option::rtscts).flag, nullptr, link_option_info(link_option::rtscts).doc,
    take_line_setting<link_option::rtscts>, ""};
inline constexpr option_def line_option_xonxoff = {
    0, link_option_info(link_option::xonxoff).flag, nullptr, link_option_info(link_option::xonxoff).doc,
    take_line_setting<link_option::xonxoff>, ""};
inline constexpr option_def line_option_dtr = {
    0, link_option_info(link_option::dtr).flag, "on|off", link_option_info(link_option::dtr).doc,
    take_line_setting<link_option::dtr>, "--dtr wants on or off, not '{}'"};
inline constexpr option_def line_option_rts = {
    0, link_option_info(link_option::rts).flag, "on|off", link_option_info(link_option::rts).doc,
    take_line_setting<link_option::rts>, "--rts wants on or off, not '{}'"};

// The line options of every command that opens a line, in a table's order.
#define CLI_LINE_OPTIONS                                                                                        \
    line_option_baud, line_option_bytesize, line_option_parity, line_option_stopbits, line_option_rtscts,       \
        line_option_xonxoff, line_option_dtr, line_option_rts
inline constexpr int max_connect_timeout_seconds = static_cast<int>(
    link_option_info(link_option::connect_timeout).max / link_option_info(link_option::connect_timeout).scale);

inline constexpr option_def line_option_connect_timeout = {
    0, link_option_info(link_option::connect_timeout).flag, "SECONDS",
    link_option_info(link_option::connect_timeout).doc, take_line_seconds<link_option::connect_timeout>,
    "--connect-timeout wants seconds from 0 to 2147483, not '{}'"};
static_assert(max_connect_timeout_seconds == 2147483, "the complaint names the limit");

inline constexpr option_def line_option_stats = {
    0, "stats", nullptr, "print the link's counters on standard error at the end",
    [](void *a, const char *) { return cli_target(a)->stats = true; }, ""};

inline constexpr option_def line_option_message_crc = {
    0, link_option_info(link_option::message_crc).flag, nullptr, link_option_info(link_option::message_crc).doc,
    [](void *a, const char *) { return cli_target(a)->line.message_crc = true; }, ""};

// The loss and the return are each said on standard error (print_lines).
inline constexpr option_def line_option_reconnect = {
    0, link_option_info(link_option::reconnect).flag, nullptr, link_option_info(link_option::reconnect).doc,
    [](void *a, const char *) { return cli_target(a)->line.reconnect = true; }, ""};

inline constexpr option_def output_option_format = {
    0, "format", "FORMAT",
    "text (default): time, length and the message, escaped;\n"
    "hex: time, length and the bytes in hex;\n"
    "raw: the bytes alone; jsonl: one JSON object a line",
    [](void *a, const char *v) {
        const std::string_view name = v;
        output_format *format = &cli_target(a)->format;
        if (name == "text")
            *format = output_format::text;
        else if (name == "hex")
            *format = output_format::hex;
        else if (name == "raw")
            *format = output_format::raw;
        else if (name == "jsonl")
            *format = output_format::jsonl;
        else
            return false;
        return true;
    },
    "--format wants text, hex, raw or jsonl, not '{}'"};

inline constexpr option_def output_option_separator = {
    0, "separator", "SEP",
    "with --format raw: write SEP after each message (default\n"
    "nothing); \\n, \\r, \\t, \\0, \\\\ and \\xHH are escapes",
    [](void *a, const char *v) {
        cli_target(a)->separator_given = true;
        return decode_separator(v, &cli_target(a)->separator);
    },
    "--separator: a backslash must start \\n, \\r, \\t, \\0, \\\\ or \\xHH, not '{}'"};

inline constexpr option_def output_option_count = {
    'n', "count", "N", "stop after N messages",
    [](void *a, const char *v) { return options_integer(v, 1, LONG_MAX, &cli_target(a)->count); },
    "--count wants a whole number above 0, not '{}'"};


// The options of send and request that name what to send, and their
// operands: DEVICE first, then each message ("-": standard input).
inline constexpr option_def send_option_file = {
    'f', "file", "FILE", "send FILE's bytes as one message",
    [](void *a, const char *v) {
        cli_target(a)->sources.push_back({v, true});
        return true;
    },
    ""};

inline constexpr option_def send_option_quiet = {
    'q', "quiet", nullptr, "show no progress bar",
    [](void *a, const char *) { return cli_target(a)->quiet = true; }, ""};

const char *take_device_then_messages(void *target, const char *arg);

const char *take_device(void *target, const char *arg);
/* The operand of a command that takes one DEVICE and nothing else. */

int run_on_line(const cli_args &args, int (*work)(framelink_link *link, const cli_args &args,
                                                  const sigset_t *wait_mask));
/* Blocks the stop signals, opens args.device with args.line, runs work on
   it, prints the counters with --stats, closes the line.  Returns work's
   status, or open_line's when the line did not open. */

int open_line(framelink_link *link, const char *device, const cli_args &args);
/* Opens device for a command: the exclusive lock, no trace lines.  Returns
   exit_ok; exit_failure after saying why; 128 + the signal when SIGINT or
   SIGTERM (blocked meanwhile) comes while a connection is being made. */

void say_line_failure(framelink_link *link, const char *device, int status, int err);
/* Says why a line failed during a send, a listen or a request. */

void print_stats(const framelink_link *link);
/* Prints the link's counters on standard error, one "name value" a line. */

// ---- shared by send and request (send.cpp) --------------------------------

int check_sources(const option_program *program, const cli_args &args);
/* The usage errors of the messages to send: none given, standard input
   named twice, --lines without it.  exit_ok or options_usage. */

int load_messages(cli_args *args);
/* Reads every source that is not streamed (all but "-" with --lines) into
   args->messages, in order, and checks each length against the line's max_message.
   Returns exit_ok, or exit_failure after saying which one can't be read or
   is too long: nothing has been sent. */

int send_messages(framelink_link *link, const cli_args &args, const sigset_t *wait_mask);
/* Sends args.messages in order (and, with --lines, each line of standard
   input as it is read, at the place of "-"), with the progress bar on a
   terminal unless --quiet.  A message whose last frame went out counts as
   sent even when a stop signal ends the pause after it.  Returns exit_ok,
   exit_failure after saying why, or 128 + the signal after saying how many
   were sent. */

// ---- shared by listen and request (listen_lines.cpp) -----------------------

int print_messages(framelink_link *link, const cli_args &args, const sigset_t *wait_mask);
/* Prints each message that arrives on standard output in args.format,
   and with args.console the console bytes to args.console_fd as they come
   (as they are, or in jsonl as records of their own),
   several at a time when several wait, until args.count (when not 0) have
   been printed, args.timeout (when not negative) has passed, the line is
   lost or a stop signal comes.  Reading and writing are one loop: a slow
   standard output is buffered (to 1 MiB; then the link's queue, and with
   the line's when_full wait the line itself, hold the rest), a closed one
   ends the command at once (141, nothing said), and a signal ends it even
   while the output is blocked.  Messages the link dropped because its queue was full
   are reported and give exit_failure.  Returns the exit status. */

// One line that print_lines follows: the device as the command was given it.
struct listen_line {
    const char *device;
    framelink_link *link;
};

int print_lines(std::span<const listen_line> lines, const cli_args &args, const sigset_t *wait_mask);
/* print_messages over every line at once: args.count and args.timeout count
   over them all; with more than one line each message is tagged with its
   device (format_message), and so are the console bytes (format_console).  A line that is lost (without reconnect) is said
   and gives exit_failure while the others go on; with args.line.reconnect
   each loss and each return is said on standard error ("line lost: REASON;
   reconnecting", "line back"), and between them, once a reopen finds no
   device at the path, "the device is gone; waiting for it to come back". */

int run_on_lines(const cli_args &args);
/* run_on_line with print_lines for every one of args.devices (one: exactly
   run_on_line): opens them all, or says why one did not open and returns
   exit_failure; --stats prints each line's counters under its name. */

// The rooms.  Each takes the arguments after its command's name and returns
// the exit status.
int run_send(std::span<char *const> args);
int run_listen(std::span<char *const> args);
int run_request(std::span<char *const> args);
int run_ports(std::span<char *const> args);
int run_reset(std::span<char *const> args);
int run_cable(std::span<char *const> args);

#endif // FRAMELINK_CLI_H
