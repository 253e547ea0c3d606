// The paced sender (link_sender.h).
#include "link_sender.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <climits>
#include <thread>

namespace link_internal {
namespace {

// Frames per write when frames go out back to back.
constexpr int send_batch_frames = 16;
// Longest a sender waits (for the send lock, for room on the line, between
// paced frames) before it looks at close and at its interrupt callback.
constexpr auto pace_slice = std::chrono::milliseconds(50);
// How often a sender waiting for its turn looks whether it has come.
constexpr int turn_wait_us = 5000;

// One send's wait state: the line it began on, its interrupt callback and
// when that was last asked.
struct sending {
    framelink_link *link;
    unsigned line;
    bool (*interrupted)(void *);
    void *ctx;
    bool on_signal_only; // the callback only after a signal ended a wait
    steady::time_point last_check;
};

// The callback's periodic look, every pace_slice (not in on_signal_only).
link_status look(sending *s)
{
    if (s->interrupted == nullptr || s->on_signal_only)
        return link_ok;
    const auto now = steady::now();
    if (now - s->last_check < pace_slice)
        return link_ok;
    s->last_check = now;
    return s->interrupted(s->ctx) ? link_interrupted : link_ok;
}

// One poll of fds until deadline: in slices of pace_slice, or, with
// on_signal_only, in one wait (for ever at the largest deadline).  A
// signal that ends it (EINTR) asks the callback.  link_ok when the wait
// ended (fds' revents tell why; none at the deadline), or link_interrupted.
link_status wait_for(sending *s, pollfd *fds, int n, steady::time_point deadline)
{
    int ms = -1;
    if (deadline != steady::time_point::max() || !s->on_signal_only) {
        auto left = deadline - steady::now();
        if (!s->on_signal_only)
            left = std::min<steady::duration>(left, pace_slice);
        const auto count = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (count <= 0)
            return link_ok;
        ms = static_cast<int>(std::min<long long>(count, INT_MAX));
    }
    if (poll(fds, static_cast<nfds_t>(n), ms) < 0 && errno == EINTR && s->interrupted != nullptr) {
        s->last_check = steady::now();
        if (s->interrupted(s->ctx))
            return link_interrupted;
    }
    return link_ok;
}

// Sleeps us microseconds, looking at close and at the interrupt callback.
// link_ok, link_closed, link_lost or link_interrupted.
link_status pace(sending *s, int us)
{
    framelink_link *link = s->link;
    const auto until = steady::now() + std::chrono::microseconds(us);
    for (;;) {
        if (link->stop_receiving.load())
            return link_closed;
        if (link->state != link_state::open || link->line_generation.load() != s->line)
            return link_lost;
        if (const link_status st = look(s); st != link_ok)
            return st;
        if (steady::now() >= until)
            return link_ok;
        pollfd wake{link->wake_fd, POLLIN, 0};
        if (const link_status st = wait_for(s, &wake, 1, until); st != link_ok)
            return st;
    }
}

// True when the port reports a hang-up or an error.
bool port_gone(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return fd < 0 || (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
}

// Writes all of buf, waiting in poll() on the port and on the wake
// descriptor, so a close ends the wait at once; the interrupt callback is
// asked as wait_for says, and timeout_ms (< 0: for ever) without progress
// fails with ETIMEDOUT.  send_mutex is held for each write() alone.
link_status write_all(sending *s, const uint8_t *buf, int n, int timeout_ms, int *err)
{
    framelink_link *link = s->link;
    auto stalled_since = steady::now();
    while (n > 0) {
        if (link->stop_receiving.load())
            return link_closed;
        int w, fd;
        {
            std::lock_guard lock(link->send_mutex);
            if (link->stop_receiving.load())
                return link_closed; // the port is closed or about to be
            if (link->line_generation.load() != s->line)
                return link_lost; // the port may be another line's by now
            fd = line_fd(&link->port);
            errno = 0;
            w = fd < 0 ? -1 : line_write_some(&link->port, buf, n);
        }
        if (w < 0) {
            *err = errno != 0 ? errno : EIO;
            return link_failed;
        }
        if (w > 0) {
            buf += w;
            n -= w;
            stalled_since = steady::now();
            continue;
        }
        const auto now = steady::now();
        if (timeout_ms >= 0 && now - stalled_since >= std::chrono::milliseconds(timeout_ms)) {
            *err = ETIMEDOUT;
            return link_failed;
        }
        if (const link_status st = look(s); st != link_ok)
            return st;
        auto deadline = steady::time_point::max();
        if (timeout_ms >= 0)
            deadline = std::max(stalled_since + std::chrono::milliseconds(timeout_ms),
                                now + std::chrono::milliseconds(1));
        pollfd fds[2] = {{fd, POLLOUT, 0}, {link->wake_fd, POLLIN, 0}};
        if (const link_status st = wait_for(s, fds, 2, deadline); st != link_ok)
            return st;
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            *err = EIO;
            return link_failed;
        }
    }
    return link_ok;
}

// Writes message's frames; the caller has the turn to send.
link_status send_frames(sending *s, std::span<const uint8_t> message, int *err)
{
    framelink_link *link = s->link;
    link_options opts;
    {
        std::lock_guard options_lock(link->options_mutex);
        opts = link->options;
    }
    std::array<uint8_t, message_crc_size> trailer_bytes{};
    std::span<const uint8_t> trailer;
    if (opts.message_crc) {
        message_crc_trailer(message, trailer_bytes);
        trailer = trailer_bytes;
    }
    const size_t frames = frame_count(message.size() + trailer.size());
    const bool paced = opts.frame_interval_us > 0;
    const size_t per_write = paced ? 1 : send_batch_frames;
    uint8_t buffer[send_batch_frames * frame_size];

    for (size_t i = 0; i < frames;) {
        const link_status status = pace(s, 0);
        if (status != link_ok)
            return status;
        const size_t n = std::min(per_write, frames - i);
        for (size_t k = 0; k < n; ++k)
            build_message_frame(std::span<uint8_t, frame_size>(buffer + k * frame_size, frame_size), message, i + k,
                                trailer);
        const link_status written = write_all(s, buffer, static_cast<int>(n * frame_size), opts.write_timeout_ms, err);
        if (written == link_failed) {
            if (link->stop_receiving.load()) {
                *err = 0; // the close closed the port under the write
                return link_closed;
            }
            bump(link->counters.write_errors);
            std::lock_guard lock(link->send_mutex);
            return port_gone(line_fd(&link->port)) ? link_lost : link_failed;
        }
        if (written != link_ok)
            return written;
        bump(link->counters.frames_sent, n);
        i += n;
        if (i == frames)
            bump(link->counters.messages_sent);
        if (paced) {
            if (const link_status st = pace(s, opts.frame_interval_us); st != link_ok)
                return st;
        }
    }
    return link_ok;
}

} // namespace

link_status send_message(framelink_link *link, std::span<const uint8_t> message, bool (*interrupted)(void *),
                         void *ctx, bool on_signal_only, int *err)
{
    // The turn is this thread's own: a send from its interrupt callback (a
    // signal handler) would wait for itself for ever.
    const std::thread::id me = std::this_thread::get_id();
    if (link->sending.load(std::memory_order_acquire) && link->sender.load(std::memory_order_relaxed) == me)
        return link_reentered;

    // Waits its turn behind another send in slices, so the interrupt
    // callback is still asked and close still ends the wait.
    // A line lost meanwhile fails the send, though the link be open again.
    sending s{link, link->line_generation.load(), interrupted, ctx, on_signal_only, steady::now()};
    for (bool idle = false; !link->sending.compare_exchange_weak(idle, true, std::memory_order_acquire); idle = false) {
        if (const link_status st = pace(&s, turn_wait_us); st != link_ok)
            return st;
    }
    link->sender.store(me, std::memory_order_relaxed);
    const link_status status = send_frames(&s, message, err);
    link->sender.store(std::thread::id{}, std::memory_order_relaxed);
    link->sending.store(false, std::memory_order_release);
    return status;
}

} // namespace link_internal
