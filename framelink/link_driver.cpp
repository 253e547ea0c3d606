// Driving the receive step: the receive thread, a waiting caller, loss and
// reconnect, resets (link_driver.h).
#include "link_driver.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "trace.h"

namespace link_internal {
namespace {

// A driver's sink: counts every event and, with tracing on, gathers the
// pass's trace lines for one hand-over to the writer.  A driving caller
// also takes the first message for itself (mine).
struct pass {
    framelink_link *link;
    bool trace;
    std::string lines;
    uint8_t **mine_data = nullptr; // a driving caller's message goes here
    int *mine_length = nullptr;
    bool got_mine = false;
};

void on_event(void *ctx, const frame_event &e)
{
    pass *p = static_cast<pass *>(ctx);
    count_event(&p->link->counters, e);
    if (p->trace)
        trace_append(&p->lines, e);
}

void report(pass *p, const frame_event &e)
{
    on_event(p, e);
}

// Ends the pass: the trace lines go to the writer.
void end_pass(pass *p)
{
    if (!p->lines.empty()) {
        trace_submit(p->lines);
        p->lines.clear();
    }
}

// True when the driver may take another message out of the step: its
// caller still wants one, or the queue has room, or full queues drop.
// With when_full wait and a full queue the step is held: the frames stay
// in the ring and the line is not read until a message is taken.
bool room_for_next(pass *p)
{
    framelink_link *link = p->link;
    if (p->mine_data != nullptr && !p->got_mine)
        return true;
    if (link->when_full != link_when_full::wait)
        return true;
    std::lock_guard lock(link->queue_mutex);
    if (!queue_full_locked(link))
        return true;
    link->held_full = true;
    update_watch_locked(link);
    update_baton_locked(link);
    return false;
}

// Hands the message the step has just completed on: to the driving caller
// that still wants one, else to the queue.  The copy is made outside
// queue_mutex, held only to test for room and fill one slot; "output_len2"
// comes only once the message is handed on, and a waiter on the event
// descriptor wakes at once.  messages_received is counted before the
// message can be taken, so a caller that has it also sees it counted.
void deliver(pass *p, std::span<const uint8_t> message)
{
    framelink_link *link = p->link;
    const int length = static_cast<int>(message.size());

    uint8_t *copy = nullptr; // an empty message goes with no block
    if (length > 0) {
        copy = static_cast<uint8_t *>(std::malloc(message.size()));
        if (copy == nullptr) {
            report(p, {ev::out_of_memory});
            return;
        }
        std::memcpy(copy, message.data(), message.size());
    }

    if (p->mine_data != nullptr && !p->got_mine) {
        *p->mine_data = copy;
        *p->mine_length = length;
        p->got_mine = true;
        bump_own(link->counters.messages_received);
        report(p, {ev::queued, length});
        return;
    }
    bool queued = false;
    {
        std::lock_guard lock(link->queue_mutex);
        queued = queue_put_locked(link, copy, length);
    }
    if (queued) {
        report(p, {ev::queued, length});
    } else {
        report(p, {ev::queue_full});
        std::free(copy);
    }
}

int read_port(void *ctx, uint8_t *buf, int n)
{
    return line_read(static_cast<line_port *>(ctx), buf, n);
}

// The driver's work: takes every message the step holds and, with read,
// reads the port until it has no more, taking the messages each read
// completes.  A driving caller reads no more once it has its own message
// (the rest of what it read goes to the queue); when_full wait stops at a
// full queue.  0, or the errno of a lost line.
int drive(pass *p, bool read)
{
    framelink_link *link = p->link;
    for (;;) {
        bool held = false;
        for (;;) {
            if (!room_for_next(p)) {
                held = true;
                break;
            }
            if (receive_step_take(&link->step) != step_result::message)
                break;
            deliver(p, receive_step_message(&link->step));
        }
        // Whole frames are never left in the ring behind a caller's own
        // message: no descriptor would say they are there.
        if (!read || held || p->got_mine)
            return 0;
        const int want = std::min(receive_step_room(&link->step), link_ring_size);
        errno = 0;
        const int n = receive_step_read(&link->step, link_ring_size, read_port, &link->port);
        if (n < 0)
            return errno != 0 && errno != EAGAIN ? errno : EIO;
        if (n == 0)
            return 0;
        if (n < want)
            read = false; // the port had no more: take what came, then stop
    }
}

// link_reset_input's work, by the step's driver: the bytes the line holds
// and the step holds go, and the message being taken, counting nothing.
void drop_input(framelink_link *link)
{
    {
        std::lock_guard lock(link->send_mutex);
        line_flush_input(&link->port);
    }
    const frame_sink sink = link->step.sink;
    link->step.sink = frame_sink{};
    receive_step_reset(&link->step);
    link->step.sink = sink;
}

// Answers the link_reset_input calls made since the last look; with drop
// (the caller drives the step) drops the input too.  True when there were
// any.
bool serve_resets(framelink_link *link, bool drop)
{
    const unsigned asked = link->resets_asked.load();
    {
        std::lock_guard lock(link->queue_mutex);
        if (asked == link->resets_done)
            return false;
    }
    if (drop)
        drop_input(link);
    {
        std::lock_guard lock(link->queue_mutex);
        link->resets_done = asked;
    }
    link->queue_cv->notify_all();
    return true;
}

} // namespace

void wake_for_buffered(framelink_link *link)
{
    if (line_buffered(&link->port) && link->wake_fd >= 0)
        eventfd_set(link->wake_fd);
}

namespace {

// Clears the wake descriptor a reset or a held queue set.  False when the
// link is being closed: the descriptor is set again, for everyone else.
bool take_wake(framelink_link *link)
{
    eventfd_clear(link->wake_fd);
    if (!link->stop_receiving.load())
        return true;
    eventfd_set(link->wake_fd);
    return false;
}

// The line is lost, found by the step's driver: the partial message goes,
// the port leaves the thread's set and is closed under both locks, so no
// sender writes to a descriptor that has been reused.
void lose_line(pass *p, int err)
{
    framelink_link *link = p->link;
    const bool reconnect = link->options.reconnect;
    link->lost_errno = err;
    link->line_generation.fetch_add(1);
    receive_step_reset(&link->step);
    report(p, {ev::line_lost, err, reconnect});
    {
        // Together, so a receiver told "lost" finds the descriptor readable.
        std::lock_guard lock(link->queue_mutex);
        std::lock_guard port_lock(link->send_mutex);
        link->held_full = false;
        link->state = link_state::reconnecting;
        unwatch_port_locked(link); // out of the thread's set before the close
        line_close(&link->port);
        if (!reconnect) {
            link->state = link_state::lost;
            eventfd_set(link->event_fd); // readable for good: the receiver learns of the loss
            console_close(&link->console);
        }
        update_baton_locked(link);
    }
    end_pass(p);
}

// Tries the path again every link_reconnect_interval_ms until it opens or
// the link is closed.  True when the line is back.
bool reconnect_line(pass *p)
{
    framelink_link *link = p->link;
    for (;;) {
        pollfd wake{link->wake_fd, POLLIN, 0};
        if (poll(&wake, 1, link_reconnect_interval_ms) > 0 && !take_wake(link))
            return false;
        serve_resets(link, false);
        if (link->stop_receiving.load())
            return false;
        line_port port;
        int err = 0;
        if (line_open(&port, link->device.c_str(), &link->options, link->wake_fd, &err) != link_ok)
            continue;
        link->lost_errno = 0;
        report(p, {ev::reconnected}); // counted before the link reads as open
        {
            std::lock_guard lock(link->queue_mutex);
            std::lock_guard port_lock(link->send_mutex);
            link->port = std::move(port);
            link->state = link_state::open;
            update_watch_locked(link);
            update_baton_locked(link);
        }
        wake_for_buffered(link);
        end_pass(p);
        return true;
    }
}

// The receive loop, run by link_open's thread until link_close.  It sleeps
// in epoll_wait on the wake descriptor and, while no caller waits, on the
// port (no timer, no fixed sleep); when the port has bytes and the step is
// free it drives it: reads all that is waiting, lets the step take every
// whole frame, queues each finished message, hands the pass's trace lines
// to the trace writer.  When the line is lost (here or by a driving
// caller) the partial message is dropped and the thread either rests
// (state lost) or reopens the path every link_reconnect_interval_ms.
void *receive_thread_main(void *arg)
{
    auto *link = static_cast<framelink_link *>(arg);
    pass p{link, link->options.trace, {}};
    using driver = framelink_link::driver_kind;

    while (!link->stop_receiving.load()) {
        epoll_event events[2];
        // While the step holds console bytes, a quiet line shows them (n 0).
        const int n = epoll_wait(link->thread_epfd, events, 2, console_wait_ms(&link->console));
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i)
            if (events[i].data.u32 == 0 && !take_wake(link))
                break;
        if (link->stop_receiving.load())
            break;
        if (link->state == link_state::reconnecting) {
            serve_resets(link, false);
            if (!reconnect_line(&p))
                break;
            continue;
        }
        {
            std::lock_guard lock(link->queue_mutex);
            // A caller drives or is about to, and serves any reset; a held
            // step waits for a message to be taken.
            if (link->driver != driver::none || link->callers_waiting > 0 || link->held_full ||
                link->state != link_state::open)
                continue;
            link->driver = driver::thread;
        }
        serve_resets(link, true);
        link->step.sink = frame_sink{on_event, &p};
        const int err = drive(&p, n != 0);
        console_settle(&link->console, &link->step, n == 0);
        if (err != 0)
            lose_line(&p, err);
        end_pass(&p);
        link->step.sink = frame_sink{};
        {
            std::lock_guard lock(link->queue_mutex);
            release_role_locked(link);
        }
        if (err != 0 && link->options.reconnect && !reconnect_line(&p))
            break;
    }
    end_pass(&p);
    return nullptr;
}

// A caller drives the step until it has a message of its own (link_ok),
// the wait ends (link_timeout, link_interrupted, link_closed), or it must
// look at the queue and the line again (link_busy: messages were queued
// for others, the line was lost or the step held).  Polls the port and the
// wake descriptor only: one wake-up per message, by the line itself.
link_status drive_as_caller(framelink_link *link, uint8_t **data, int *length, int timeout_ms,
                            bool return_on_signal)
{
    pass p{link, link->trace_on, {}, data, length};
    link->step.sink = frame_sink{on_event, &p};
    serve_resets(link, true);
    const auto deadline = steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    link_status result = link_busy;
    // Bytes the line holds that its descriptor doesn't show are read first.
    for (int err = drive(&p, line_buffered(&link->port)); result == link_busy;) {
        console_settle(&link->console, &link->step, false);
        if (err != 0) {
            lose_line(&p, err);
            if (link->options.reconnect)
                eventfd_set(link->wake_fd); // the thread reopens the line
            break;
        }
        if (p.got_mine) {
            result = link_ok;
            break;
        }
        {
            std::lock_guard lock(link->queue_mutex);
            if (!queue_empty_locked(link) || link->held_full)
                break; // taken from the queue, in order
        }
        int left = -1;
        if (timeout_ms >= 0) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (ms <= 0) {
                result = link_timeout;
                break;
            }
            left = static_cast<int>(std::min<long long>(ms, INT_MAX));
        }
        // While the step holds console bytes, a quiet line shows them.
        const int quiet = console_wait_ms(&link->console);
        const bool for_quiet = quiet >= 0 && (left < 0 || quiet < left);
        pollfd fds[2] = {{line_fd(&link->port), POLLIN, 0}, {link->wake_fd, POLLIN, 0}};
        const int ready = poll(fds, 2, for_quiet ? quiet : left);
        if (ready < 0) {
            if (errno == EINTR && return_on_signal)
                result = link_interrupted;
            continue;
        }
        if (ready == 0 && for_quiet) {
            console_settle(&link->console, &link->step, true);
            continue;
        }
        if (ready == 0) {
            result = link_timeout;
            break;
        }
        if (fds[1].revents != 0) {
            if (!take_wake(link)) {
                result = link_closed;
                break;
            }
            serve_resets(link, true);
        }
        if (fds[0].revents != 0)
            err = drive(&p, true);
    }
    end_pass(&p);
    link->step.sink = frame_sink{};
    if (console_wait_ms(&link->console) >= 0)
        eventfd_set(link->wake_fd); // the receive thread takes up the quiet wait for the bytes held
    return result;
}

} // namespace

int start_receive_thread(framelink_link *link)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int err = pthread_create(&link->receive_thread, nullptr, receive_thread_main, link);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    link->thread_running = err == 0;
    return err;
}

void stop_receive_thread(framelink_link *link)
{
    link->stop_receiving = true;
    if (link->wake_fd >= 0)
        eventfd_set(link->wake_fd);
    if (link->thread_running) {
        pthread_join(link->receive_thread, nullptr);
        link->thread_running = false;
    }
}

link_status driver_receive(framelink_link *link, uint8_t **data, int *length, int timeout_ms, bool return_on_signal)
{
    using driver = framelink_link::driver_kind;
    const auto deadline = steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    std::unique_lock lock(link->queue_mutex);
    if (link->stop_receiving.load() || link->state == link_state::closed)
        return link_closed;
    if (take_locked(link, data, length))
        return link_ok;
    if (link->state == link_state::lost)
        return link_lost;
    if (timeout_ms == 0)
        return link_timeout;

    ++link->callers_waiting; // the baton is looked at once this caller has chosen its part
    update_watch_locked(link);
    link_status result = link_timeout;
    for (;;) {
        if (link->stop_receiving.load() || link->state == link_state::closed) {
            result = link_closed;
            break;
        }
        if (take_locked(link, data, length)) {
            result = link_ok;
            break;
        }
        if (link->state == link_state::lost) {
            result = link_lost;
            break;
        }
        int left = -1;
        if (timeout_ms > 0) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (ms <= 0) {
                result = link_timeout;
                break;
            }
            left = static_cast<int>(std::min<long long>(ms, INT_MAX));
        }
        if (link->driver == driver::none && link->state == link_state::open && !link->held_full) {
            link->driver = driver::caller;
            update_baton_locked(link);
            lock.unlock();
            result = drive_as_caller(link, data, length, left, return_on_signal);
            lock.lock();
            release_role_locked(link);
            if (result != link_busy) // link_busy: nothing of its own yet, look again
                break;
            continue;
        }
        // Another drives the step: wait for the queue, or for the step.
        update_baton_locked(link);
        lock.unlock();
        pollfd fds[2] = {{link->event_fd, POLLIN, 0}, {link->baton_fd, POLLIN, 0}};
        const int ready = poll(fds, 2, left);
        const int cause = errno;
        lock.lock();
        if (ready < 0 && cause == EINTR && return_on_signal) {
            result = link_interrupted;
            break;
        }
    }
    --link->callers_waiting;
    update_watch_locked(link);
    update_baton_locked(link);
    return result;
}

void driver_reset_input(framelink_link *link)
{
    std::unique_lock lock(link->queue_mutex);
    drop_queue_locked(link);
    if (link->state != link_state::open && link->state != link_state::reconnecting)
        return;
    eventfd_clear(link->event_fd);
    // The bytes not yet taken are the step's: whoever drives it next drops
    // them before it reads, and this waits for that.
    const unsigned asked = link->resets_asked.fetch_add(1) + 1;
    link->held_full = false;
    update_watch_locked(link);
    update_baton_locked(link);
    eventfd_set(link->wake_fd);
    link->queue_cv->wait(lock, [&] {
        return static_cast<int>(link->resets_done - asked) >= 0 || link->stop_receiving.load() ||
               (link->state != link_state::open && link->state != link_state::reconnecting);
    });
}

} // namespace link_internal
