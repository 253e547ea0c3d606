// listen.cpp -- framelink listen: prints each message as it arrives, and the
// receive-and-print loop that request shares (cli.h's print_messages).
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "format.h"

namespace {

using steady = std::chrono::steady_clock;

// Output taken from the link but not yet written.  Past this much, listen
// stops taking messages until standard output has drained some: the link's
// queue holds the next ones, and once it is full the receive thread waits
// (when_full wait), so the rest wait in the line's own buffer.
constexpr size_t pending_limit = 1u << 20;

// The most one write may hand a pipe, socket or terminal that poll called
// writable and still not block: PIPE_BUF bytes are free in a writable pipe.
constexpr size_t stream_write_limit = PIPE_BUF;

// Standard output as print_messages writes it: whole batches of formatted
// messages, never blocking, so the loop can always take more and see a
// signal.
struct output {
    std::string pending;
    size_t written = 0;  // of pending
    size_t write_limit;  // per write once poll says writable
    int error = 0;       // the errno that ended the output, 0 while fine
    int fd = STDOUT_FILENO;
};

// The most a write to fd may hand over without blocking once poll says
// writable: all of it for a regular file.
size_t write_limit_of(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? SIZE_MAX : stream_write_limit;
}

size_t output_waiting(const output &out)
{
    return out.pending.size() - out.written;
}

// Writes what poll found room for; drops the written part once all is out.
void output_write(output *out)
{
    const size_t n = std::min(output_waiting(*out), out->write_limit);
    const ssize_t done = write(out->fd, out->pending.data() + out->written, n);
    if (done < 0) {
        if (errno != EINTR && errno != EAGAIN)
            out->error = errno;
        return;
    }
    out->written += static_cast<size_t>(done);
    if (out->written == out->pending.size()) {
        out->pending.clear();
        out->written = 0;
    }
}

// Waits until a message waits (when want_message), console bytes wait (when
// want_console), standard output has room (when output waits) or fails,
// the console's output has room (when it waits), the deadline (when given)
// passes or a stop signal comes; signals are unblocked only inside the wait,
// so none is missed between a check and the wait.  Returns the output's
// revents, and the console output's in *console_revents.
short wait_for_work(const framelink_link *link, bool want_message, const output &out,
                    const steady::time_point *deadline, const sigset_t *wait_mask, bool want_console,
                    const output &console, short *console_revents)
{
    // Standard output is always watched: with events 0, poll still reports a
    // pipe whose reader has gone (POLLERR) or a terminal that hung up.
    pollfd pfds[4] = {{STDOUT_FILENO, static_cast<short>(output_waiting(out) > 0 ? POLLOUT : 0), 0},
                      {want_message ? link_event_fd(link) : -1, POLLIN, 0},
                      {want_console ? link_console_fd(link) : -1, POLLIN, 0},
                      {output_waiting(console) > 0 && console.error == 0 ? console.fd : -1, POLLOUT, 0}};
    *console_revents = 0;
    timespec wait{}, *timeout = nullptr;
    if (deadline != nullptr) {
        const auto left = std::max(*deadline - steady::now(), steady::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(ns / 1000000000);
        wait.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &wait;
    }
    if (ppoll(pfds, 4, timeout, wait_mask) <= 0)
        return 0;
    *console_revents = pfds[3].revents;
    return pfds[0].revents;
}

// Takes the console bytes that have come, formatted into the console's
// output; with none to take or no room, nothing.
void take_console(framelink_link *link, const cli_args &args, output *console)
{
    if (!args.console || output_waiting(*console) >= pending_limit)
        return;
    uint8_t *data = nullptr;
    size_t length = 0;
    if (link_read_console(link, &data, &length, 0) != link_ok)
        return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    format_console(&console->pending, args.format, {data, length}, now);
    std::free(data);
}

// At the end, what the console has left, written out as far as its
// destination takes it.
void finish_console(framelink_link *link, const cli_args &args, output *console)
{
    if (!args.console)
        return;
    take_console(link, args, console);
    while (output_waiting(*console) > 0 && console->error == 0) {
        pollfd p{console->fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0 || !(p.revents & POLLOUT))
            break;
        output_write(console);
    }
}

uint64_t queue_overflows(const framelink_link *link)
{
    link_stats s;
    link_read_stats(link, &s);
    return s.queue_overflows;
}

} // namespace

int print_messages(framelink_link *link, const cli_args &args, const sigset_t *wait_mask)
{
    // A write past the file-size limit (ulimit -f) fails with EFBIG, which
    // ends the output like any failed write ("File too large"), instead of
    // killing the command before it can say so or print its counters.
    std::signal(SIGXFSZ, SIG_IGN);
    output out;
    out.write_limit = write_limit_of(STDOUT_FILENO);
    // The console's bytes go their own way, buffered as standard output is:
    // a slow destination drops the oldest in the link, never a message.
    output console;
    console.fd = args.console_fd;
    console.write_limit = args.console ? write_limit_of(args.console_fd) : stream_write_limit;

    std::string_view separator; // none but for raw
    if (args.format == output_format::raw)
        separator = args.separator;
    const uint64_t overflows_before = queue_overflows(link);
    steady::time_point deadline{};
    if (args.timeout >= 0)
        deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                       std::chrono::duration<double>(args.timeout));
    int status = exit_ok;
    long received = 0;
    bool taking = true;        // until the count, the deadline, or the line's end
    int line_status = link_ok; // why the line ended, when it did
    for (;;) {
        if (stop_signal != 0) {
            status = 128 + stop_signal;
            break;
        }
        // Every message waiting now, formatted into one batch.
        while (taking && output_waiting(out) < pending_limit) {
            if (args.count != 0 && received >= args.count) {
                taking = false;
                break;
            }
            uint8_t *data = nullptr;
            int length = 0;
            const int got = link_receive(link, &data, &length, 0);
            if (got == link_timeout)
                break;
            if (got != link_ok) {
                line_status = got;
                taking = false;
                break;
            }
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            format_message(&out.pending, args.format, {data, static_cast<size_t>(length)}, now, separator);
            std::free(data);
            ++received;
        }
        if (taking && args.timeout >= 0 && steady::now() >= deadline) {
            taking = false;
        }
        take_console(link, args, &console);
        if (!taking && output_waiting(out) == 0)
            break;
        short console_revents = 0;
        const short revents = wait_for_work(link, taking && output_waiting(out) < pending_limit, out,
                                            taking && args.timeout >= 0 ? &deadline : nullptr, wait_mask,
                                            args.console && console.error == 0 && taking &&
                                                output_waiting(console) < pending_limit,
                                            console, &console_revents);
        if (console_revents & POLLOUT)
            output_write(&console);
        else if (console_revents & (POLLERR | POLLHUP))
            console.error = EPIPE; // where the console went is gone: messages go on
        if (revents & (POLLOUT | POLLERR | POLLHUP)) {
            if (output_waiting(out) > 0 && (revents & POLLOUT))
                output_write(&out);
            else if (revents & (POLLERR | POLLHUP))
                out.error = EPIPE;
        }
        if (out.error != 0)
            break;
    }

    if (out.error == EPIPE) {
        // The reader has gone, as with `| head -1`: end quietly, as a
        // program that SIGPIPE ends would.
        return 128 + SIGPIPE;
    }
    finish_console(link, args, &console);
    if (out.error != 0) {
        say("standard output", "%s", std::strerror(out.error));
        return exit_failure;
    }
    if (status != exit_ok)
        return status;
    const uint64_t lost = queue_overflows(link) - overflows_before;
    if (line_status != link_ok) {
        say_line_failure(link, args.device, line_status, 0);
        status = exit_failure;
    }
    if (args.count != 0 && received < args.count && line_status == link_ok) {
        if (lost != 0)
            say(args.device, "%ld of %ld messages; %" PRIu64 " more arrived and were lost with the queue full",
                received, args.count, lost);
        else
            say(args.device, "%ld of %ld messages before the timeout", received, args.count);
        return exit_failure;
    }
    if (lost != 0) {
        say(args.device, "%" PRIu64 " messages lost with the queue full", lost);
        status = exit_failure;
    }
    return status;
}

namespace {

// The operands as they came, and how many came before --console: parsing
// runs once, on the main thread, before anything else.
struct listen_operands {
    const char *word[2] = {nullptr, nullptr};
    int count = 0;
    int before_console = 0;
} parsed;

bool take_console_option(cli_args *args)
{
    args->console = true;
    parsed.before_console = parsed.count;
    return true;
}

constexpr option_def listen_options[] = {
    output_option_format,
    output_option_separator,
    output_option_count,
    {'t', "timeout", "SECONDS", "stop SECONDS after the start, all messages counted;\n"
                                "with --count, fewer than N messages by then is a failure",
     [](void *a, const char *v) { return options_seconds(v, 1e9, &static_cast<cli_args *>(a)->timeout); },
     "--timeout wants seconds, 0 or more, not '{}'"},
    CLI_LINE_OPTIONS,
    {0, "interval", "SECONDS", "taken as send takes it; listen sends nothing",
     line_option_interval.take, line_option_interval.complaint},
    line_option_max_message,
    line_option_connect_timeout,
    line_option_stats,
    line_option_message_crc,
    {0, "console", nullptr, "write the line's bytes outside frames (a board's boot log) to\n"
                            "standard error as they come, or append them to FILE: the\n"
                            "argument after --console when DEVICE follows it; in jsonl,\n"
                            "as records of their own with their arrival time",
     [](void *a, const char *) { return take_console_option(static_cast<cli_args *>(a)); }, ""},
};

constexpr option_program listen_program = {
    .name = "framelink listen",
    .usage = "usage: framelink listen [OPTION]... DEVICE\n",
    .operands = nullptr,
    .usage_note = nullptr,
    .error_hint = "Try 'framelink listen --help'.\n",
    .about = "Prints each message as it arrives.\n",
    .after = nullptr,
    .options = listen_options,
    .dash_is_operand = true,
    .errors_as_written = false,
    // DEVICE, and with --console before it the FILE that may follow it.
    .operand = [](void *a, const char *arg) -> const char * {
        auto *args = static_cast<cli_args *>(a);
        if (parsed.count == 2 || (parsed.count == 1 && !args->console))
            return "unexpected argument '{}'";
        parsed.word[parsed.count++] = arg;
        return nullptr;
    },
};

// After parsing: DEVICE, and --console's FILE when one came after it.
void sort_operands(cli_args *args)
{
    if (parsed.count == 1) {
        args->device = parsed.word[0];
    } else if (parsed.count == 2) { // --console came before the second
        const int file = parsed.before_console;
        args->console_file = parsed.word[file];
        args->device = parsed.word[1 - file];
    }
}

} // namespace

int run_listen(std::span<char *const> arguments)
{
    cli_args args;
    if (int status = options_parse(&listen_program, arguments, &args); status != options_run)
        return status;
    sort_operands(&args);
    if (args.device == nullptr)
        return options_complain(&listen_program, "no DEVICE given");
    if (args.separator_given && args.format != output_format::raw)
        return options_complain(&listen_program, "--separator is for --format raw");

    args.line.when_full = link_when_full::wait; // a slow standard output holds the line back, losing nothing
    if (args.console) {
        args.line.console = true;
        args.console_fd = STDERR_FILENO;
        if (args.console_file != nullptr &&
            (args.console_fd = open(args.console_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) < 0) {
            say(args.console_file, "%s", std::strerror(errno));
            return exit_failure;
        }
    }
    const int status = run_on_line(args, print_messages);
    if (args.console_file != nullptr)
        close(args.console_fd);
    return status;
}
