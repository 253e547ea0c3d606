// send.cpp -- framelink send: sends each message, a file or standard input
// (with --lines, each line as it is read); and the sending request shares
// (cli.h's load_messages and send_messages).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "cli.h"

namespace {

using steady = std::chrono::steady_clock;

// Reads fd to its end into *out.  Returns 0 or the errno of the failure.
int read_all(int fd, std::vector<uint8_t> *out)
{
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        out->insert(out->end(), chunk, chunk + got);
    }
}

bool is_stdin(const cli_args::source &source)
{
    return source.is_file && std::strcmp(source.text, "-") == 0;
}

// The progress bar of a send, drawn on standard error from link_send's
// interrupt callback once the send has taken a second, at most 10 times a
// second.
struct send_progress {
    const framelink_link *link = nullptr;
    bool enabled = false;      // standard error is a terminal and no --quiet
    uint64_t total_frames = 0; // of every message in this run
    uint64_t frames_before = 0;
    steady::time_point start{};
    steady::time_point last_draw{};
    bool shown = false;
};

constexpr auto progress_delay = std::chrono::seconds(1);
constexpr auto progress_redraw = std::chrono::milliseconds(100);
constexpr int progress_width = 24;

void progress_draw(send_progress *p)
{
    const auto now = steady::now();
    if (now - p->start < progress_delay || (p->shown && now - p->last_draw < progress_redraw))
        return;
    link_stats stats;
    link_read_stats(p->link, &stats);
    const uint64_t done = std::min(stats.frames_sent - p->frames_before, p->total_frames);
    const double elapsed = std::chrono::duration<double>(now - p->start).count();
    const double rate = static_cast<double>(done) * frame_size / elapsed; // bytes on the line

    char bar[progress_width + 1];
    const auto filled = static_cast<size_t>(done * progress_width / p->total_frames);
    std::memset(bar, '#', filled);
    std::memset(bar + filled, '-', progress_width - filled);
    bar[progress_width] = '\0';

    char rate_text[32], left_text[32];
    if (rate >= 1000)
        std::snprintf(rate_text, sizeof rate_text, "%.1f kB/s", rate / 1000);
    else
        std::snprintf(rate_text, sizeof rate_text, "%.0f B/s", rate);
    if (done == 0) {
        std::snprintf(left_text, sizeof left_text, "--:--");
    } else {
        const auto left = static_cast<long>(
            std::lround(static_cast<double>(p->total_frames - done) * elapsed / static_cast<double>(done)));
        std::snprintf(left_text, sizeof left_text, "%ld:%02ld", left / 60, left % 60);
    }
    // \r back to the start, \033[K clears what a longer line left behind.
    std::fprintf(stderr, "\r[%s] %" PRIu64 "/%" PRIu64 " frames  %s  %s left\033[K", bar, done,
                 p->total_frames, rate_text, left_text);
    p->shown = true;
    p->last_draw = now;
}

void progress_clear(send_progress *p)
{
    if (p->shown)
        std::fputs("\r\033[K", stderr);
    p->shown = false;
}

// link_send's interrupt callback: draws the bar, stops on SIGINT or SIGTERM.
bool send_interrupted(void *ctx)
{
    auto *progress = static_cast<send_progress *>(ctx);
    if (progress->enabled)
        progress_draw(progress);
    return stop_signal != 0;
}

// Standard input read a line at a time for --lines: at most one line (and
// one read's worth after it) is held, and a line longer than the longest
// message is refused as soon as that many bytes have come without a line
// feed.
struct line_reader {
    std::vector<uint8_t> buffer;
    size_t start = 0;       // of the next line in buffer
    bool at_end = false;
    long number = 0;        // of the last line handed out
};

enum class line_result { line, end, too_long, failed, stopped };

// Waits for standard input to be readable with the stop signals unblocked
// only inside the wait; false when a stop signal came.
bool wait_for_input(const sigset_t *wait_mask)
{
    for (;;) {
        if (stop_signal != 0)
            return false;
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        if (ppoll(&pfd, 1, nullptr, wait_mask) > 0)
            return true;
        if (errno != EINTR)
            return true; // let the read say what is wrong
    }
}

// The next line, without its line feed, in *line.  *err is the errno of a
// failed read.
line_result next_line(line_reader *r, size_t max_length, const sigset_t *wait_mask,
                      std::span<const uint8_t> *line, int *err)
{
    for (;;) {
        const auto begin = r->buffer.begin() + static_cast<long>(r->start);
        const auto feed = std::find(begin, r->buffer.end(), uint8_t{'\n'});
        const size_t length = static_cast<size_t>(feed - begin);
        if (length > max_length)
            return ++r->number, line_result::too_long;
        if (feed != r->buffer.end() || (r->at_end && length > 0)) {
            *line = {r->buffer.data() + r->start, length};
            r->start += length + (feed != r->buffer.end());
            ++r->number;
            return line_result::line;
        }
        if (r->at_end)
            return line_result::end;
        // Keep only the unfinished line, then read more after it.
        r->buffer.erase(r->buffer.begin(), begin);
        r->start = 0;
        if (!wait_for_input(wait_mask))
            return line_result::stopped;
        uint8_t chunk[65536];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *err = errno;
            return line_result::failed;
        }
        if (got == 0)
            r->at_end = true;
        r->buffer.insert(r->buffer.end(), chunk, chunk + got);
    }
}

// One message out.  The stop signals are unblocked while it goes, so the
// interrupt callback sees them; a message whose last frame went out (the
// link counts it in messages_sent) is sent even when a signal ends the
// pause after that frame.  Returns link_ok, link_interrupted or a failure.
int send_one(framelink_link *link, std::span<const uint8_t> data, send_progress *progress, int *err)
{
    link_stats before;
    link_read_stats(link, &before);
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stops, &old);
    int sent = link_send(link, data, send_interrupted, progress, err);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (sent == link_interrupted) {
        link_stats after;
        link_read_stats(link, &after);
        if (after.messages_sent > before.messages_sent)
            sent = link_ok;
    }
    return sent;
}

} // namespace

int load_messages(cli_args *args)
{
    std::vector<outgoing> *out = &args->messages;
    for (const cli_args::source &source : args->sources) {
        if (!source.is_file) {
            const auto *text = reinterpret_cast<const uint8_t *>(source.text);
            out->push_back({"message " + std::to_string(out->size() + 1), {text, text + std::strlen(source.text)}});
        } else if (is_stdin(source) && args->lines) {
            out->push_back({"standard input", {}, true}); // read when its turn comes
            continue;
        } else {
            std::vector<uint8_t> data;
            int err;
            if (is_stdin(source)) {
                err = read_all(STDIN_FILENO, &data);
            } else {
                const int fd = open(source.text, O_RDONLY | O_CLOEXEC);
                err = fd < 0 ? errno : read_all(fd, &data);
                if (fd >= 0)
                    close(fd);
            }
            const char *label = is_stdin(source) ? "standard input" : source.text;
            if (err != 0) {
                say(label, "%s", std::strerror(err));
                return exit_failure;
            }
            out->push_back({label, std::move(data)});
        }
        const outgoing &message = out->back();
        if (message.data.size() > static_cast<size_t>(args->line.max_message)) {
            say(message.label.c_str(), "%zu bytes, longer than the longest message, %d bytes (--max-message)",
                message.data.size(), args->line.max_message);
            return exit_failure;
        }
    }
    return exit_ok;
}

int send_messages(framelink_link *link, const cli_args &args, const sigset_t *wait_mask)
{
    const std::vector<outgoing> &messages = args.messages;
    // With --lines the count of frames is not known, and no bar is drawn.
    uint64_t total_frames = 0;
    for (const outgoing &message : messages)
        total_frames += frame_count(message.data.size());
    send_progress progress;
    progress.link = link;
    progress.enabled = !args.quiet && !args.lines && total_frames > 0 && isatty(STDERR_FILENO);
    progress.total_frames = total_frames;
    link_stats before;
    link_read_stats(link, &before);
    progress.frames_before = before.frames_sent;
    progress.start = steady::now();

    const size_t max_length = static_cast<size_t>(args.line.max_message);
    int status = exit_ok;
    size_t sent_count = 0, message_count = messages.size();
    bool stopped = false;
    auto send = [&](std::span<const uint8_t> data) {
        int err = 0;
        const int sent = send_one(link, data, &progress, &err);
        if (sent == link_ok) {
            ++sent_count;
            return true;
        }
        progress_clear(&progress);
        if (sent == link_interrupted) {
            stopped = true;
        } else {
            say_line_failure(link, args.device, sent, err);
            status = exit_failure;
        }
        return false;
    };
    for (size_t i = 0; i < messages.size() && status == exit_ok && !stopped; ++i) {
        if (stop_signal != 0) {
            stopped = true;
            break;
        }
        if (!messages[i].streamed) {
            send(messages[i].data);
            continue;
        }
        --message_count; // counted line by line instead
        line_reader reader;
        for (;;) {
            std::span<const uint8_t> line;
            int err = 0;
            const line_result got = next_line(&reader, max_length, wait_mask, &line, &err);
            if (got == line_result::end)
                break;
            if (got == line_result::stopped) {
                stopped = true;
                break;
            }
            if (got == line_result::failed) {
                say("standard input", "%s", std::strerror(err));
                status = exit_failure;
                break;
            }
            if (got == line_result::too_long) {
                say(("standard input, line " + std::to_string(reader.number)).c_str(),
                    "longer than the longest message, %d bytes (--max-message)", args.line.max_message);
                status = exit_failure;
                break;
            }
            ++message_count;
            if (!send(line) || stop_signal != 0) {
                stopped = stopped || stop_signal != 0;
                break;
            }
        }
    }
    progress_clear(&progress);
    if (status == exit_ok && stopped) {
        say(args.device, "interrupted after %zu of %zu messages", sent_count, message_count);
        status = 128 + (stop_signal != 0 ? stop_signal : SIGINT);
    }
    return status;
}

namespace {

constexpr option_def send_options[] = {
    send_option_file,
    {0, "lines", nullptr, "with -: send each line of standard input as its own\n"
                          "message, without its line feed, as it is read",
     [](void *a, const char *) { return cli_target(a)->lines = true; }, ""},
    send_option_quiet,
    CLI_LINE_OPTIONS,
    line_option_interval,
    line_option_max_message,
    line_option_connect_timeout,
    line_option_stats,
    line_option_message_crc,
};

constexpr option_program send_program = {
    .name = "framelink send",
    .usage = "usage: framelink send [OPTION]... DEVICE [MESSAGE]...\n",
    .operands = nullptr,
    .usage_note = nullptr,
    .error_hint = "Try 'framelink send --help'.\n",
    .about = "Sends each MESSAGE (its UTF-8 bytes) as one message, in the order given;\n"
             "- sends standard input as one message.\n",
    .after = nullptr,
    .options = send_options,
    .dash_is_operand = true,
    .errors_as_written = false,
    .operand = take_device_then_messages,
};

} // namespace

int check_sources(const option_program *program, const cli_args &args)
{
    if (args.sources.empty())
        return options_complain(program, "nothing to send: give a MESSAGE, -f FILE or -");
    const auto stdin_sources = std::count_if(args.sources.begin(), args.sources.end(), is_stdin);
    if (stdin_sources > 1)
        return options_complain(program, "standard input can be read only once");
    if (args.lines && stdin_sources == 0)
        return options_complain(program, "--lines is for standard input, given as -");
    return exit_ok;
}

int run_send(std::span<char *const> arguments)
{
    cli_args args;
    if (int status = options_parse(&send_program, arguments, &args); status != options_run)
        return status;
    if (args.device == nullptr)
        return options_complain(&send_program, "no DEVICE given");
    if (int status = check_sources(&send_program, args); status != exit_ok)
        return status;

    // Every message but streamed lines is read and checked before the line
    // opens, so a file that can't be read or a message that is too long
    // sends nothing.
    if (load_messages(&args) != exit_ok)
        return exit_failure;

    return run_on_line(args, send_messages);
}
