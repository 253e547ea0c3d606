// The paced sender (link_sender.h).
#include "link_sender.h"

#include <poll.h>

#include <algorithm>
#include <array>

namespace link_internal {
namespace {

// Frames per write when frames go out back to back.
constexpr int send_batch_frames = 16;
// Longest a sender waits (for the send lock, for room on the line, between
// paced frames) before it looks at close and at its interrupt callback.
constexpr auto pace_slice = std::chrono::milliseconds(50);
// How often a sender waiting for its turn looks whether it has come.
constexpr int turn_wait_us = 5000;

// Sleeps us microseconds in slices, looking at close and at the interrupt
// callback.  link_ok, link_closed, link_lost or link_interrupted.
link_status pace(framelink_link *link, unsigned line, int us, bool (*interrupted)(void *), void *ctx,
                 steady::time_point *last_check)
{
    const auto until = steady::now() + std::chrono::microseconds(us);
    for (;;) {
        if (link->stop_receiving.load())
            return link_closed;
        if (link->state != link_state::open || link->line_generation.load() != line)
            return link_lost;
        const auto now = steady::now();
        if (interrupted != nullptr && now - *last_check >= pace_slice) {
            *last_check = now;
            if (interrupted(ctx))
                return link_interrupted;
        }
        if (now >= until)
            return link_ok;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min<steady::duration>(until - now, pace_slice));
        if (left.count() > 0) {
            pollfd wake{link->wake_fd, POLLIN, 0};
            poll(&wake, 1, static_cast<int>(left.count()));
        }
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
// asked every pace_slice, and timeout_ms (< 0: for ever) without progress
// fails with ETIMEDOUT.  send_mutex is held for each write() alone.
link_status write_all(framelink_link *link, unsigned line, const uint8_t *buf, int n, int timeout_ms,
                      bool (*interrupted)(void *), void *ctx, steady::time_point *last_check, int *err)
{
    auto stalled_since = steady::now();
    while (n > 0) {
        if (link->stop_receiving.load())
            return link_closed;
        int w, fd;
        {
            std::lock_guard lock(link->send_mutex);
            if (link->stop_receiving.load())
                return link_closed; // the port is closed or about to be
            if (link->line_generation.load() != line)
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
        if (interrupted != nullptr && now - *last_check >= pace_slice) {
            *last_check = now;
            if (interrupted(ctx))
                return link_interrupted;
        }
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(pace_slice);
        if (timeout_ms >= 0)
            slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(
                                        stalled_since + std::chrono::milliseconds(timeout_ms) - now));
        pollfd fds[2] = {{fd, POLLOUT, 0}, {link->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(std::max<long long>(slice.count(), 1))) > 0 &&
            (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            *err = EIO;
            return link_failed;
        }
    }
    return link_ok;
}

// Writes message's frames; the caller has the turn to send.
link_status send_frames(framelink_link *link, unsigned line, std::span<const uint8_t> message,
                        bool (*interrupted)(void *), void *ctx, steady::time_point *last_check, int *err)
{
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
        const link_status status = pace(link, line, 0, interrupted, ctx, last_check);
        if (status != link_ok)
            return status;
        const size_t n = std::min(per_write, frames - i);
        for (size_t k = 0; k < n; ++k)
            build_message_frame(std::span<uint8_t, frame_size>(buffer + k * frame_size, frame_size), message, i + k,
                                trailer);
        const link_status written = write_all(link, line, buffer, static_cast<int>(n * frame_size),
                                              opts.write_timeout_ms, interrupted, ctx, last_check, err);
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
            if (link_status s = pace(link, line, opts.frame_interval_us, interrupted, ctx, last_check); s != link_ok)
                return s;
        }
    }
    return link_ok;
}

} // namespace

link_status send_message(framelink_link *link, std::span<const uint8_t> message, bool (*interrupted)(void *),
                         void *ctx, int *err)
{
    // Waits its turn behind another send in slices, so the interrupt
    // callback is still asked and close still ends the wait.
    // A line lost meanwhile fails the send, though the link be open again.
    const unsigned line = link->line_generation.load();
    auto last_check = steady::now();
    for (bool idle = false; !link->sending.compare_exchange_weak(idle, true, std::memory_order_acquire); idle = false) {
        if (const link_status s = pace(link, line, turn_wait_us, interrupted, ctx, &last_check); s != link_ok)
            return s;
    }
    const link_status status = send_frames(link, line, message, interrupted, ctx, &last_check, err);
    link->sending.store(false, std::memory_order_release);
    return status;
}

} // namespace link_internal
