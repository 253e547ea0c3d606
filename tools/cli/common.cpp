// common.cpp -- the error lines, signals, line options and line opening the
// framelink command's rooms share (cli.h).
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "cli.h"
#include "transport.h"

// Holds what the command's rooms share between parsed arguments and a working link. A caught stop
// signal is seen through this one variable: the handler stores its number, and a loop compares it
// with 0 to learn that it must end. block_stop_signals has to run before open_line, whose
// interrupt callback sees only signals that are blocked, and the mask it saves goes on to the work
// for its waits. run_on_line keeps that order for one device.
volatile sig_atomic_t stop_signal = 0;

// The formatted text is cut to 511 characters; subject is printed whole.
void say(const char *subject, const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "framelink: %s: %s\n", subject, text);
}

namespace {

void request_stop(int signo)
{
    stop_signal = signo;
}

} // namespace

// Turns each escape into one byte. On a malformed escape it returns false with out holding what
// came before it, so out counts only when the result is true.
bool decode_separator(const char *text, std::string *out)
{
    out->clear();
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '\\') {
            out->push_back(*p);
            continue;
        }
        // A lone backslash at the end brings the terminator here, which takes the default case, so
        // the loop never steps past the end.
        switch (*++p) {
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case '0': out->push_back('\0'); break;
        case '\\': out->push_back('\\'); break;
        case 'x': {
            auto digit = [](char c) {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                      : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            };
            // Exactly two digits are taken, p[1] tested first so that p[2] is not read beyond the
            // terminator. \x41 gives 4 * 16 + 1 = 65; in \x414 the last 4 is an ordinary
            // character.
            if (p[1] == '\0' || p[2] == '\0' || digit(p[1]) < 0 || digit(p[2]) < 0)
                return false;
            out->push_back(static_cast<char>(digit(p[1]) * 16 + digit(p[2])));
            p += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Handlers go in before the block, and old receives the earlier mask, which print_lines hands to
// ppoll so that a stop signal is delivered during the wait.
void block_stop_signals(sigset_t *old)
{
    struct sigaction action{};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE, which print_lines turns into
    // its exit status.
    std::signal(SIGPIPE, SIG_IGN);

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, old);
}

namespace {

// The open's interrupt callback: SIGINT or SIGTERM waiting, which the
// main thread blocks while the line opens, ends a connection being made.
bool stop_pending(void *)
{
    sigset_t pending;
    // This only looks: the signal stays pending for open_line to take and name in its exit status.
    return sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

} // namespace

// Returns exit_ok, exit_failure after saying why, or 128 plus the signal that interrupted the
// open. Contradictory options are refused before the device is touched. where is meaningful only
// when url is true, so each test of it checks url first.
int open_line(framelink_link *link, const char *device, const cli_args &args)
{
    link_options options = args.line; // the command's defaults: no trace lines, the device held alone
    transport_url where;
    const bool url = transport_parse_url(device, &where) == transport_ok;
    if (args.baud_given && url && where.kind == transport_kind::socket) {
        say(device, "--baud doesn't apply to socket://, where the server sets the line (rfc2217:// sets it)");
        return exit_failure;
    }
    if (const std::string scheme(transport_near_scheme(device)); !scheme.empty()) {
        say(device, "not a device path but a mistyped %s:// URL (%s://HOST:PORT)", scheme.c_str(), scheme.c_str());
        return exit_failure;
    }
    if (args.line_given != nullptr && url && where.kind == transport_kind::socket) {
        say(device, "--%s doesn't apply to socket://, where the server sets the line (rfc2217:// sets it)",
            args.line_given);
        return exit_failure;
    }
    if (options.stopbits == ZU_SERIAL_STOPBITS_1_5 && options.bytesize != 5) {
        say(device, "--stopbits 1.5 needs --bytesize 5");
        return exit_failure;
    }
    if (options.rtscts && options.xonxoff && url && where.kind == transport_kind::rfc2217) {
        say(device, "--rtscts and --xonxoff can't both be on over rfc2217://, which has one flow control");
        return exit_failure;
    }
    int err = 0;
    const link_open_interrupt interrupt{stop_pending, nullptr};
    // A null link, from a failed link_create, is reported through the same error path as a failed
    // open.
    const int status = link != nullptr ? link_open_interruptible(link, device, &options, &interrupt, &err) : link_no_ring;
    if (status == link_ok)
        return exit_ok;
    if (status == link_interrupted) { // ended as the signal would have ended it, quietly
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        const timespec now{};
        // Takes the pending signal without waiting, so it isn't delivered later. SIGINT gives 128
        // + 2 = 130, SIGTERM 128 + 15 = 143; if none is found, SIGINT is assumed.
        const int sig = sigtimedwait(&stops, nullptr, &now);
        return 128 + (sig > 0 ? sig : SIGINT);
    }
    // A refusal of line settings is worth naming only where this side sets them: a plain path, a
    // device URL, or a URL with a line option given.
    const bool own_line = !url || where.kind == transport_kind::device || args.line_given != nullptr;
    if (const std::string refused = link_line_refusal_text(static_cast<link_status>(status), err, options);
        own_line && !refused.empty())
        say(device, "%s", refused.c_str());
    else if (err == ENOTTY && (options.dtr >= 0 || options.rts >= 0))
        say(device, "the device has no modem lines (a pseudo-terminal?)");
    else if (status == link_no_port && err == ENOTTY) // a file, /dev/null: as framelink ports says it
        say(device, "not a terminal");
    else
        say(device, "%s", link_error_text(link_error_of(static_cast<link_status>(status), err, options.baudrate)).c_str());
    return exit_failure;
}

const char *take_device(void *target, const char *arg)
{
    cli_args *args = cli_target(target);
    if (args->device != nullptr)
        return "unexpected argument '{}'";
    args->device = arg;
    return nullptr;
}

// The first operand is the device and each later one a message source, flagged when it is exactly
// "-".
const char *take_device_then_messages(void *target, const char *arg)
{
    cli_args *args = cli_target(target);
    if (args->device == nullptr)
        args->device = arg;
    else
        args->sources.push_back({arg, std::strcmp(arg, "-") == 0});
    return nullptr;
}

int run_on_line(const cli_args &args, int (*work)(framelink_link *link, const cli_args &args,
                                                  const sigset_t *wait_mask))
{
    sigset_t wait_mask;
    // Blocked before the link exists, so that threads started from here on inherit the mask and
    // leave stop signals to this thread.
    block_stop_signals(&wait_mask);
    link_handle link(link_create());
    if (const int opened = open_line(link.get(), args.device, args); opened != exit_ok)
        return opened;
    const int status = work(link.get(), args, &wait_mask);
    // The counters are read from the link, so they are printed before it closes, whatever status
    // the work returned.
    if (args.stats)
        print_stats(link.get());
    link_close(link.get());
    return status;
}

void say_line_failure(framelink_link *link, const char *device, int status, int err)
{
    // For a lost line the cause is kept in the link and err is ignored, which is why print_lines
    // can pass 0.
    const link_status st = static_cast<link_status>(status);
    say(device, "%s", link_error_text(link_error_of(st, st == link_lost ? link_lost_errno(link) : err)).c_str());
}

void print_stats(const framelink_link *link)
{
    link_stats s;
    link_read_stats(link, &s);
    // Relies on the table's order: without console, only its first link_counters_in_tuple entries
    // are printed.
    const int shown = link_get_options(link).console ? link_counter_count : link_counters_in_tuple;
    for (int i = 0; i < shown; ++i)
        std::fprintf(stderr, "%-18s %" PRIu64 "\n", link_counter_table[i].name, s.*link_counter_table[i].value);
}
