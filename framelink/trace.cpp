// Trace lines and the process's trace writer (see trace.h).
#include "trace.h"
#include "signals_blocked.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

void append_format(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

void append_format(std::string *out, const char *format, ...)
{
    char line[160];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0)
        out->append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

int as_int(int64_t v)
{
    return static_cast<int>(v);
}

unsigned as_u32(int64_t v)
{
    return static_cast<unsigned>(static_cast<uint32_t>(v));
}

void write_fully(const char *data, size_t size);

void deliver_to_stdout(void *, std::string_view lines)
{
    write_fully(lines.data(), lines.size());
}

// A writer's state: the process's (fd 1), or a channel's.  The process's
// is built in static storage and never destroyed, so the thread may
// outlive main's return; rebuilt in a forked child.
struct trace_writer {
    std::mutex mutex;
    std::condition_variable wake;    // lines were handed over
    std::condition_variable written; // the backlog was written
    std::string backlog;
    unsigned long long dropped = 0; // lines dropped since the last write
    bool writing = false;
    bool started = false;
    bool closing = false; // a channel being closed: deliver what waits, then end
    void (*deliver)(void *ctx, std::string_view lines) = deliver_to_stdout;
    void *ctx = nullptr;
};

alignas(trace_writer) unsigned char writer_storage[sizeof(trace_writer)];
std::atomic<trace_writer *> writer{nullptr}; // set once, and anew in a forked child
std::once_flag writer_once;

void write_fully(const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // standard output is gone: the lines go nowhere
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writer_thread(trace_writer *w)
{
    pthread_setname_np(pthread_self(), trace_thread_name);
    std::string batch;
    std::unique_lock lock(w->mutex);
    for (;;) {
        w->wake.wait(lock, [&] { return !w->backlog.empty() || w->dropped > 0 || w->closing; });
        if (w->backlog.empty() && w->dropped == 0)
            return; // closing, and everything delivered
        batch.swap(w->backlog);
        const unsigned long long dropped = w->dropped;
        w->dropped = 0;
        w->writing = true;
        lock.unlock();
        if (dropped > 0)
            append_format(&batch, "Trace backlog full, %llu lines dropped!\n", dropped);
        w->deliver(w->ctx, batch);
        batch.clear();
        if (batch.capacity() > trace_backlog_limit)
            std::string().swap(batch);
        lock.lock();
        w->writing = false;
        w->written.notify_all();
    }
}

void drain_at_exit()
{
    trace_drain(trace_exit_drain_ms);
}

void reset_in_child()
{
    // The parent's writer thread does not exist here and its lock may be
    // held: start from a new, empty writer.
    writer.store(::new (writer_storage) trace_writer);
}

// False when the child handler could not be registered: a forked child
// would then find the parent's writer, its lock perhaps held, so no writer
// is started at all and the lines are dropped.
bool fork_safe = false;

void make_writer()
{
    writer.store(::new (writer_storage) trace_writer);
    fork_safe = pthread_atfork(nullptr, nullptr, reset_in_child) == 0;
    // atexit fails only when its table is full; then the lines still queued
    // at exit are lost, and nothing else: tracing goes on without the hook.
    static_cast<void>(std::atexit(drain_at_exit));
}

// The writer, its thread started; NULL when no thread can be had.
trace_writer *running_writer(std::unique_lock<std::mutex> &lock)
{
    std::call_once(writer_once, make_writer);
    if (!fork_safe)
        return nullptr;
    trace_writer *w = writer.load();
    lock = std::unique_lock(w->mutex);
    if (!w->started) {
        try {
            // Started from whatever thread traces first, a Python one with
            // every signal open among them: the writer must take none.
            const signals_blocked blocked;
            std::thread(writer_thread, w).detach();
            w->started = true;
        } catch (const std::system_error &) {
            return nullptr;
        }
    }
    return w;
}

} // namespace

void trace_append(std::string *out, const frame_event &e)
{
    using k = frame_event_kind;
    switch (e.kind) {
    case k::header_pos:
        append_format(out, "Header pos: %d\n", as_int(e.a));
        break;
    case k::frame_taken:
        append_format(out, "output len: %d\n", as_int(e.c));
        append_format(out, "Received frame: seq=%d, len=%d\r\n", as_int(e.a), as_int(e.b));
        break;
    case k::message_done:
        out->append("Received last frame!\n");
        break;
    case k::probe_frame:
        append_format(out, "Received frame: %d, valid_data_len: %d, received_crc: %08X\n", as_int(e.a),
                      as_int(e.b), as_u32(e.c));
        break;
    case k::crc_mismatch:
        append_format(out, "CRC mismatch! Expected: %08X, Received: %08X\n", as_u32(e.a), as_u32(e.b));
        break;
    case k::seq_break:
        append_format(out, "Sequence break! Expected: %d, Received: %d\n", as_int(e.a), as_int(e.b));
        break;
    case k::invalid_len:
        append_format(out, "Invalid frame length: %d\n", as_int(e.a));
        break;
    case k::too_long:
        out->append("Message too long, dropping it!\n");
        break;
    case k::frame_continues:
        append_format(out, "Parsed data length: %d\n", as_int(e.a));
        break;
    case k::queued:
        append_format(out, "output_len2: %d\n", as_int(e.a));
        break;
    case k::queue_full:
        out->append("Queue is full, dropping frame!\n");
        break;
    case k::out_of_memory:
        out->append("Out of memory, dropping message!\n");
        break;
    case k::line_lost:
        append_format(out, e.b ? "Serial port lost (%s), reconnecting...\n"
                               : "Serial port lost (%s), receive thread stopped!\n",
                      std::strerror(as_int(e.a)));
        break;
    case k::reconnected:
        out->append("Serial port reconnected!\n");
        break;
    case k::skipped:
    case k::ignored:
    case k::message_dropped:
    case k::ambiguous_drop:
    case k::repeated_frame: // skipping a repeat is silent, like a dropped byte
    case k::stray_frame:
    case k::gap_break:
    case k::room_made:
        break;
    }
}

void trace_print(void *, const frame_event &event)
{
    std::string line;
    trace_append(&line, event);
    if (line.empty())
        return;
    flockfile(stdout); // keep a line and its flush together across threads
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

namespace {

// Appends lines to w's backlog, or counts them dropped; w->mutex held.
void submit_locked(trace_writer *w, std::string_view lines)
{
    // Once a batch has been dropped, later ones are too until the writer
    // has caught up, so the count line stands where the gap is.
    if (w->dropped > 0 || w->backlog.size() + lines.size() > trace_backlog_limit) {
        unsigned long long n = 0;
        for (char c : lines)
            n += c == '\n';
        w->dropped += n;
    } else {
        w->backlog.append(lines);
    }
    w->wake.notify_one();
}

} // namespace

struct trace_channel {
    trace_writer writer;
    std::thread thread;
    pid_t owner = getpid(); // a forked child's copy has no thread
    bool closed = false;    // under writer.mutex
};

void trace_submit(std::string_view lines)
{
    if (lines.empty())
        return;
    std::unique_lock<std::mutex> lock;
    trace_writer *w = running_writer(lock);
    if (w == nullptr)
        return;
    submit_locked(w, lines);
}

trace_channel *trace_channel_create(void (*deliver)(void *ctx, std::string_view lines), void *ctx)
{
    auto *channel = new (std::nothrow) trace_channel;
    if (channel == nullptr)
        return nullptr;
    channel->writer.deliver = deliver;
    channel->writer.ctx = ctx;
    channel->writer.started = true;
    try {
        const signals_blocked blocked; // made on a Python thread: the channel's takes no signal
        channel->thread = std::thread(writer_thread, &channel->writer);
    } catch (const std::system_error &) {
        delete channel;
        return nullptr;
    }
    return channel;
}

void trace_submit_to(trace_channel *channel, std::string_view lines)
{
    if (channel == nullptr) {
        trace_submit(lines);
        return;
    }
    if (lines.empty() || channel->owner != getpid())
        return;
    std::lock_guard lock(channel->writer.mutex);
    if (!channel->closed)
        submit_locked(&channel->writer, lines);
}

bool trace_channel_is_current(const trace_channel *channel)
{
    return channel != nullptr && channel->thread.get_id() == std::this_thread::get_id();
}

void trace_channel_close(trace_channel *channel)
{
    if (channel == nullptr || channel->owner != getpid())
        return;
    {
        std::lock_guard lock(channel->writer.mutex);
        channel->closed = true;
        channel->writer.closing = true;
        channel->writer.wake.notify_one();
    }
    // From deliver itself the thread can't be joined: it ends by itself
    // once deliver returns, as nothing more is waiting.
    if (channel->thread.joinable() && !trace_channel_is_current(channel))
        channel->thread.join();
}

void trace_channel_destroy(trace_channel *channel)
{
    if (channel == nullptr)
        return;
    if (channel->owner != getpid()) {
        // The parent's thread is not here, and its lock may be held: the
        // record is left as it is, never joined nor destroyed.
        return;
    }
    trace_channel_close(channel);
    if (trace_channel_is_current(channel)) {
        // Called from deliver: the thread still runs in the record, which
        // is left to it.
        channel->thread.detach();
        return;
    }
    delete channel;
}

bool trace_drain(int timeout_ms)
{
    trace_writer *w = writer.load();
    if (w == nullptr)
        return true;
    std::unique_lock lock(w->mutex);
    return w->written.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [w] { return w->backlog.empty() && w->dropped == 0 && !w->writing; });
}
