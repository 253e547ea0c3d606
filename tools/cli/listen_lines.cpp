// listen_lines.cpp -- the receive-and-print loop of listen and request over
// one line or several (cli.h's print_lines), with each line's loss and
// return said on standard error when it reconnects, and with --console each
// line's console bytes written where they go.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "format.h"

namespace {

using steady = std::chrono::steady_clock;

// Output taken from the links but not yet written.  Past this much, the loop
// stops taking messages until standard output has drained some: the links'
// queues hold the next ones, and once one is full its receive thread waits
// (when_full wait), so the rest wait in the line's own buffer.
constexpr size_t pending_limit = 1u << 20;

// The most one write may hand a pipe, socket or terminal that poll called
// writable and still not block: PIPE_BUF bytes are free in a writable pipe.
constexpr size_t stream_write_limit = PIPE_BUF;

// How often a reconnecting line's state is looked at: the link has no
// descriptor that tells of a loss it rides out, so the loop looks.
constexpr int reconnect_watch_ms = 100;

// Standard output (or the console's destination) as the loop writes it:
// whole batches of formatted messages, never blocking, so the loop can
// always take more and see a signal.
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

// One line as the loop follows it.
struct followed {
    listen_line line;
    bool taking = true;        // until the line's end
    int status = link_ok;      // why the line ended, when it did
    uint64_t overflows_before = 0;
    uint64_t reconnects_seen = 0;
    bool away = false;         // lost and said so, not yet back
    bool gone_said = false;    // and that its device has gone
};

link_stats stats_of(const framelink_link *link)
{
    link_stats s;
    link_read_stats(link, &s);
    return s;
}

// Says a reconnecting line's loss and its return, each once, and once
// between them that the device has gone when a reopen finds nothing there.
void watch_reconnect(followed *f)
{
    const link_stats s = stats_of(f->line.link);
    const bool reconnecting = link_get_state(f->line.link) == link_state::reconnecting;
    if (s.reconnects != f->reconnects_seen) {
        if (!f->away) // lost and back between two looks
            say(f->line.device, "line lost; reconnecting");
        say(f->line.device, "line back");
        f->reconnects_seen = s.reconnects;
        f->away = false;
        f->gone_said = false;
    }
    if (reconnecting && !f->away) {
        const int cause = link_lost_errno(f->line.link);
        say(f->line.device, "line lost: %s; reconnecting", std::strerror(cause != 0 ? cause : EIO));
        f->away = true;
    }
    if (reconnecting && f->away && !f->gone_said && link_reopen_errno(f->line.link) == ENOENT) {
        say(f->line.device, "the device is gone; waiting for it to come back");
        f->gone_said = true;
    }
}

// Waits until a message waits on a line still taking (when want_messages),
// console bytes wait on one (when want_console), standard output has room
// (when output waits) or fails, the console's output has room (when it
// waits), the deadline (when given) or the next look at reconnecting lines
// comes, or a stop signal; signals are unblocked only inside the wait, so
// none is missed between a check and the wait.  Returns the output's
// revents, and the console output's in *console_revents.
short wait_for_work(std::span<const followed> lines, bool want_messages, bool watch_reconnects,
                    const output &out, const steady::time_point *deadline, const sigset_t *wait_mask,
                    bool want_console, const output &console, short *console_revents)
{
    // Standard output is always watched: with events 0, poll still reports a
    // pipe whose reader has gone (POLLERR) or a terminal that hung up.
    std::vector<pollfd> pfds;
    pfds.push_back({STDOUT_FILENO, static_cast<short>(output_waiting(out) > 0 ? POLLOUT : 0), 0});
    pfds.push_back({output_waiting(console) > 0 && console.error == 0 ? console.fd : -1, POLLOUT, 0});
    for (const followed &f : lines) {
        pfds.push_back({want_messages && f.taking ? link_event_fd(f.line.link) : -1, POLLIN, 0});
        pfds.push_back({want_console && f.taking ? link_console_fd(f.line.link) : -1, POLLIN, 0});
    }
    *console_revents = 0;
    steady::duration left = steady::duration::max();
    if (deadline != nullptr)
        left = std::max(*deadline - steady::now(), steady::duration::zero());
    if (watch_reconnects)
        left = std::min<steady::duration>(left, std::chrono::milliseconds(reconnect_watch_ms));
    timespec wait{}, *timeout = nullptr;
    if (left != steady::duration::max()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(ns / 1000000000);
        wait.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &wait;
    }
    if (ppoll(pfds.data(), pfds.size(), timeout, wait_mask) <= 0)
        return 0;
    *console_revents = pfds[1].revents;
    return pfds[0].revents;
}

// The console bytes that have come on one line, formatted into the
// console's output (tagged with the line's device when tagged); with none
// to take or no room, nothing.
void take_console(const followed &f, const cli_args &args, bool tagged, output *console, console_line *line)
{
    if (!args.console || output_waiting(*console) >= pending_limit)
        return;
    uint8_t *data = nullptr;
    size_t length = 0;
    if (link_read_console(f.line.link, &data, &length, 0) != link_ok)
        return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    format_console(&console->pending, args.format, {data, length}, now,
                   tagged ? std::string_view(f.line.device) : std::string_view(), line);
    std::free(data);
}

// At the end, what the consoles have left, written out as far as their
// destination takes it.
void finish_console(std::span<const followed> lines, const cli_args &args, bool tagged, output *console,
                    console_line *line)
{
    if (!args.console)
        return;
    for (const followed &f : lines)
        take_console(f, args, tagged, console, line);
    while (output_waiting(*console) > 0 && console->error == 0) {
        pollfd p{console->fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0 || !(p.revents & POLLOUT))
            break;
        output_write(console);
    }
}

} // namespace

int print_lines(std::span<const listen_line> lines, const cli_args &args, const sigset_t *wait_mask)
{
    // A write past the file-size limit (ulimit -f) fails with EFBIG, which
    // ends the output like any failed write ("File too large"), instead of
    // killing the command before it can say so or print its counters.
    std::signal(SIGXFSZ, SIG_IGN);
    output out;
    out.write_limit = write_limit_of(STDOUT_FILENO);
    const bool tagged = lines.size() > 1;
    // The consoles' bytes go their own way, buffered as standard output is:
    // a slow destination drops the oldest in the link, never a message.
    output console;
    console.fd = args.console_fd;
    console.write_limit = args.console ? write_limit_of(args.console_fd) : stream_write_limit;
    console_line console_at;

    std::string_view separator; // none but for raw
    if (args.format == output_format::raw)
        separator = args.separator;
    std::vector<followed> followed_lines;
    for (const listen_line &line : lines) {
        followed f{line};
        const link_stats s = stats_of(line.link);
        f.overflows_before = s.queue_overflows;
        f.reconnects_seen = s.reconnects;
        followed_lines.push_back(f);
    }
    steady::time_point deadline{};
    if (args.timeout >= 0)
        deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                       std::chrono::duration<double>(args.timeout));
    int status = exit_ok;
    long received = 0;
    bool taking = true; // until the count, the deadline, or every line's end
    for (;;) {
        if (stop_signal != 0) {
            status = 128 + stop_signal;
            break;
        }
        if (args.line.reconnect)
            for (followed &f : followed_lines)
                if (f.taking)
                    watch_reconnect(&f);
        // Every message waiting now, formatted into one batch, line by line.
        for (followed &f : followed_lines) {
            while (taking && f.taking && output_waiting(out) < pending_limit) {
                if (args.count != 0 && received >= args.count) {
                    taking = false;
                    break;
                }
                uint8_t *data = nullptr;
                int length = 0;
                int64_t arrived_ns = 0; // when its last frame was read from the line
                const int got = link_receive_with_time(f.line.link, &data, &length, &arrived_ns, 0);
                if (got == link_timeout)
                    break;
                if (got != link_ok) { // said now: the other lines may go on
                    f.status = got;
                    f.taking = false;
                    say_line_failure(f.line.link, f.line.device, got, 0);
                    break;
                }
                const timespec arrived{static_cast<time_t>(arrived_ns / 1000000000),
                                       static_cast<long>(arrived_ns % 1000000000)};
                format_message(&out.pending, args.format, {data, static_cast<size_t>(length)}, arrived,
                               separator, tagged ? std::string_view(f.line.device) : std::string_view());
                std::free(data);
                ++received;
            }
        }
        if (std::none_of(followed_lines.begin(), followed_lines.end(), [](const followed &f) { return f.taking; }))
            taking = false;
        if (taking && args.timeout >= 0 && steady::now() >= deadline)
            taking = false;
        for (const followed &f : followed_lines)
            take_console(f, args, tagged, &console, &console_at);
        if (!taking && output_waiting(out) == 0)
            break;
        short console_revents = 0;
        const short revents = wait_for_work(
            followed_lines, taking && output_waiting(out) < pending_limit, taking && args.line.reconnect, out,
            taking && args.timeout >= 0 ? &deadline : nullptr, wait_mask,
            args.console && console.error == 0 && taking && output_waiting(console) < pending_limit, console,
            &console_revents);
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
    finish_console(followed_lines, args, tagged, &console, &console_at);
    if (out.error != 0) {
        say("standard output", "%s", std::strerror(out.error));
        return exit_failure;
    }
    if (status != exit_ok)
        return status;
    uint64_t lost = 0;
    bool line_failed = false;
    for (const followed &f : followed_lines) {
        const uint64_t lost_here = stats_of(f.line.link).queue_overflows - f.overflows_before;
        lost += lost_here;
        if (f.status != link_ok) {
            status = exit_failure;
            line_failed = true;
        }
        if (lost_here != 0 && tagged)
            say(f.line.device, "%" PRIu64 " messages lost with the queue full", lost_here);
    }
    // The lines together are named by the first, as one line is.
    const char *subject = followed_lines.front().line.device;
    if (args.count != 0 && received < args.count && !line_failed) {
        if (lost != 0)
            say(subject, "%ld of %ld messages; %" PRIu64 " more arrived and were lost with the queue full",
                received, args.count, lost);
        else
            say(subject, "%ld of %ld messages before the timeout", received, args.count);
        return exit_failure;
    }
    if (lost != 0) {
        if (!tagged)
            say(subject, "%" PRIu64 " messages lost with the queue full", lost);
        status = exit_failure;
    }
    return status;
}

int print_messages(framelink_link *link, const cli_args &args, const sigset_t *wait_mask)
{
    const listen_line line{args.device, link};
    return print_lines({&line, 1}, args, wait_mask);
}

int run_on_lines(const cli_args &args)
{
    if (args.devices.size() <= 1)
        return run_on_line(args, print_messages);
    sigset_t wait_mask;
    block_stop_signals(&wait_mask);
    std::vector<link_handle> links;
    std::vector<listen_line> lines;
    for (const char *device : args.devices) {
        links.emplace_back(link_create());
        if (open_line(links.back().get(), device, args) != exit_ok)
            return exit_failure; // the lines opened so far close with their handles
        lines.push_back({device, links.back().get()});
    }
    const int status = print_lines(lines, args, &wait_mask);
    for (const listen_line &line : lines) {
        if (args.stats) {
            std::fprintf(stderr, "%s:\n", line.device);
            print_stats(line.link);
        }
        link_close(line.link);
    }
    return status;
}
