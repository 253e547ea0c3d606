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
#include <optional>

#include "signals_blocked.h"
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
    int64_t *mine_arrived = nullptr; // and its arrival time, when asked
    bool got_mine = false;
    bool held = false; // the step stopped at a full queue
    // A driving caller nobody else waits with leaves the frames behind its
    // own message in the ring, for its next call (frames_left), instead of
    // copying them into the queue.
    bool leave_frames = false;
    bool frames_left = false;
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
        trace_submit_to(p->link->trace_to, p->lines);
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
    return !queue_full_locked(link);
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
        if (p->mine_arrived != nullptr)
            *p->mine_arrived = link->last_read_ns;
        p->got_mine = true;
        bump_own(link->counters.messages_received);
        report(p, {ev::queued, length});
        return;
    }
    bool queued = false;
    {
        std::lock_guard lock(link->queue_mutex);
        queued = queue_put_locked(link, copy, length, link->last_read_ns);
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

// The most reads one pass makes: a line that never runs dry (a flood)
// still lets its driver go back to its wait, where a reset asked meanwhile
// is served and a close is seen; what is left stays readable on the port.
constexpr int drive_reads_per_pass = 64;

// A read of this much or more is a burst: the line is running flat out, and
// the next read is likely to find bytes without a poll first (a pty gives
// at most about 4 KiB a read).
constexpr int read_burst_bytes = 2048;

// The driver's work: takes every message the step holds and, with read,
// reads the port until it has no more (or drive_reads_per_pass reads),
// taking the messages each read completes.  A driving caller reads no more
// once it has its own message (the rest of what it read goes to the queue);
// when_full wait stops at a full queue (p->held).  0, or the errno of a
// lost line.
int drive(pass *p, bool read)
{
    framelink_link *link = p->link;
    for (int reads = 0;; ++reads) {
        for (;;) {
            if (p->got_mine && p->leave_frames) {
                p->frames_left = true;
                break;
            }
            if (!room_for_next(p)) {
                p->held = true;
                break;
            }
            if (receive_step_take(&link->step) != step_result::message)
                break;
            deliver(p, receive_step_message(&link->step));
        }
        // Whole frames left in the ring behind a caller's own message are
        // the owner's frames_left: no descriptor says they are there.
        if (!read || p->held || p->got_mine || reads == drive_reads_per_pass)
            return 0;
        const int want = std::min(receive_step_room(&link->step), link_ring_size);
        errno = 0;
        const int n = receive_step_read(&link->step, link_ring_size, read_port, &link->port);
        if (n < 0)
            return errno != 0 && errno != EAGAIN ? errno : EIO;
        link->read_burst = n >= read_burst_bytes;
        if (n == 0)
            return 0;
        link->last_read_ns = wall_clock_ns(); // of every message this read completes
        if (n < want)
            read = false; // the port had no more: take what came, then stop
    }
}

// link_reset_input's work, by the step's driver: the bytes the line holds
// and the step holds go, and the message being taken, counting nothing.
void drop_input(framelink_link *link)
{
    // The driver is the port's one reader, as for every read: the send lock
    // is not taken, so a sender never waits for the drop, which the line
    // bounds to what had arrived when it began.
    line_flush_input(&link->port);
    const frame_sink sink = link->step.sink;
    link->step.sink = frame_sink{};
    receive_step_reset(&link->step);
    link->step.sink = sink;
}

// Answers the link_reset_input calls made so far, dropping the input: the
// step's driver calls it as it takes the step and when the caller's kick
// says a reset was asked.  The queue goes again with the line: a driver
// that was reading when the reset was asked queued messages since
// link_reset_input dropped it, and they came before the bytes dropped now.
void serve_resets(framelink_link *link)
{
    unsigned asked;
    {
        std::lock_guard lock(link->queue_mutex);
        asked = link->owner.resets_asked;
        if (owner_reset_done(&link->owner, asked))
            return;
    }
    drop_input(link);
    {
        std::lock_guard lock(link->queue_mutex);
        drop_queue_locked(link);
        lower_event_locked(link);
        owner_served(&link->owner, asked);
    }
    link->queue_cv->notify_all();
}

// The thread lets go of the step, as end says.
void leave_step(framelink_link *link, step_end end)
{
    {
        std::lock_guard lock(link->queue_mutex);
        owner_leave(&link->owner, end, queue_full_locked(link));
    }
    link->queue_cv->notify_all(); // a close or a reopen waits for the driver, a reset for the thread
}


// The line is lost, found by the step's driver: the partial message goes,
// the port leaves the thread's set and is closed under both locks, so no
// sender writes to a descriptor that has been reused.  How the driver
// leaves the step.
step_end lose_line(pass *p, int err)
{
    framelink_link *link = p->link;
    const bool reconnect = link->options.reconnect;
    link->lost_errno = err;
    link->line_generation.fetch_add(1);
    receive_step_reset(&link->step);
    report(p, {ev::line_lost, err, reconnect});
    {
        std::lock_guard line_lock(link->line_mutex); // no setting is under way on the port
        // Together, so a receiver told "lost" finds the descriptor readable.
        std::lock_guard lock(link->queue_mutex);
        std::lock_guard port_lock(link->send_mutex);
        link->state = link_state::reconnecting;
        owner_port_closing(&link->owner); // out of the thread's set before the close
        line_close(&link->port);
        if (!reconnect) {
            link->state = link_state::lost;
            eventfd_set(link->event_fd); // readable for good: the receiver learns of the loss
            console_close(&link->console);
        }
    }
    end_pass(p);
    return reconnect ? step_end::reconnecting : step_end::lost;
}

// Waits in the receive thread's epoll set (the stop descriptor, the kick,
// and the port while watched) for at most timeout_ms (-1: for ever).  False
// once the link is being stopped; *port_ready tells whether the port spoke,
// *quiet (when given) whether the time passed with nothing at all.
bool thread_wait(framelink_link *link, int timeout_ms, bool *port_ready, bool *quiet = nullptr)
{
    epoll_event events[3];
    const int n = epoll_wait(link->owner.epfd, events, 3, timeout_ms);
    *port_ready = false;
    if (quiet != nullptr)
        *quiet = n == 0;
    if (n < 0 && errno != EINTR)
        return false;
    for (int i = 0; i < n; ++i)
        *port_ready = *port_ready || events[i].data.u32 == owner_tag_port;
    return !link->stop_receiving.load();
}

// Tries the path again every link_reconnect_interval_ms until it opens or
// the link is closed, serving resets meanwhile.  True when the line is back.
bool reconnect_line(pass *p)
{
    framelink_link *link = p->link;
    const auto look = [link] {
        {
            std::lock_guard lock(link->queue_mutex);
            owner_look(&link->owner);
        }
        link->queue_cv->notify_all();
    };
    for (;;) {
        look();
        bool port_ready;
        if (!thread_wait(link, link_reconnect_interval_ms, &port_ready))
            return false;
        look(); // a reset asked during the wait ends it early
        line_port port;
        int err = 0;
        link_options options; // as the line last took them, settings made since included
        {
            std::lock_guard lock(link->options_mutex);
            options = link->options;
        }
        if (line_open(&port, link->device.c_str(), &options, link->wake_fd, &err) != link_ok) {
            link->reopen_errno = err != 0 ? err : EIO;
            continue;
        }
        link->lost_errno = 0;
        link->reopen_errno = 0;
        report(p, {ev::reconnected}); // counted before the link reads as open
        {
            std::lock_guard line_lock(link->line_mutex);
            std::lock_guard lock(link->queue_mutex);
            std::lock_guard port_lock(link->send_mutex);
            link->port = std::move(port);
            link->state = link_state::open;
            owner_line_open(&link->owner, line_fd(&link->port), line_buffered(&link->port));
        }
        end_pass(p);
        return true;
    }
}

// The receive loop, run by link_open's thread until link_close.  It sleeps
// in epoll_wait on the stop descriptor, its kick and, while no caller
// waits, the port (no timer, no fixed sleep); when it may take the step it
// drives it: serves the resets asked, reads all that is waiting, lets the
// step take every whole frame, queues each finished message, hands the
// pass's trace lines to the trace writer.  When the line is lost (here or
// by a driving caller) the partial message is dropped and the thread
// either rests (state lost) or reopens the path every
// link_reconnect_interval_ms.
void *receive_thread_main(void *arg)
{
    auto *link = static_cast<framelink_link *>(arg);
    pass p{link, link->options.trace, {}};

    for (;;) {
        // While the step holds console bytes the wait is the quiet time: a
        // quiet line shows them.  While callers keep the line, the owner's
        // timer says when to look whether they have stayed away.
        const int console_ms = console_wait_ms(&link->console);
        int grace_ms;
        {
            std::lock_guard lock(link->queue_mutex);
            grace_ms = owner_thread_timeout(&link->owner, monotonic_ns());
        }
        const bool console_first = console_ms >= 0 && (grace_ms < 0 || console_ms <= grace_ms);
        bool port_ready, quiet;
        if (!thread_wait(link, console_first ? console_ms : grace_ms, &port_ready, &quiet))
            break;
        quiet = quiet && console_first; // the console's quiet time passed
        bool reconnecting = false;
        bool grace_over = false;
        {
            std::lock_guard lock(link->queue_mutex);
            grace_over = owner_thread_woke(&link->owner, monotonic_ns());
            // A caller drives or is about to, and serves any reset; a held
            // step waits for a message to be taken.
            reconnecting = link->owner.state == step_state::reconnecting;
            if (!reconnecting && !owner_take(&link->owner, true))
                continue;
        }
        if (reconnecting) {
            if (!reconnect_line(&p))
                break;
            continue;
        }
        // Once callers have let go the port may hold what came meanwhile.
        leave_step(link, driver_pump_held(link, !quiet || port_ready || grace_over, quiet));
    }
    end_pass(&p);
    return nullptr;
}

// A caller drives the step until it has a message of its own (link_ok),
// the wait ends (link_timeout, link_interrupted, link_closed), or it must
// look at the queue and the line again (std::nullopt: messages were queued
// for others, the line was lost or the step held).  Polls the port, the
// stop descriptor and its kick only: one wake-up per message, by the line
// itself.  *end is how it leaves the step.  The message's arrival time goes
// to *arrived_ns when that is not NULL.
std::optional<link_status> drive_as_caller(framelink_link *link, uint8_t **data, int *length, int64_t *arrived_ns,
                                           int timeout_ms, bool return_on_signal, bool leave_frames, step_end *end,
                                           bool *frames_left)
{
    pass p{link, link->trace_on, {}, data, length, arrived_ns};
    p.leave_frames = leave_frames;
    link->step.sink = frame_sink{on_event, &p};
    serve_resets(link);
    const auto deadline = steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    std::optional<link_status> result;
    *end = step_end::done;
    // Bytes the line holds that its descriptor doesn't show are read first,
    // and so is a line running flat out, without a poll before the read.
    for (int err = drive(&p, line_buffered(&link->port) || link->read_burst); !result;) {
        console_settle(&link->console, &link->step, false);
        if (err != 0) {
            *end = lose_line(&p, err);
            break;
        }
        if (p.got_mine) {
            result = link_ok;
            break;
        }
        if (p.held)
            break;
        {
            std::lock_guard lock(link->queue_mutex);
            if (!queue_empty_locked(link))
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
        pollfd fds[3] = {{line_fd(&link->port), POLLIN, 0},
                         {link->wake_fd, POLLIN, 0},
                         {link->owner.caller_kick_fd, POLLIN, 0}};
        const int ready = poll(fds, 3, for_quiet ? quiet : left);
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
        if (fds[1].revents != 0 && link->stop_receiving.load()) {
            result = link_closed;
            break;
        }
        if (fds[2].revents != 0)
            serve_resets(link);
        if (fds[0].revents != 0)
            err = drive(&p, true);
    }
    if (p.held && *end == step_end::done)
        *end = step_end::held;
    *frames_left = p.frames_left;
    end_pass(&p);
    link->step.sink = frame_sink{};
    return result;
}

} // namespace

int start_receive_thread(framelink_link *link)
{
    int err;
    {
        const signals_blocked blocked; // inherited by the thread from its start
        err = pthread_create(&link->receive_thread, nullptr, receive_thread_main, link);
    }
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

link_status driver_receive(framelink_link *link, uint8_t **data, int *length, int64_t *arrived_ns, int timeout_ms,
                           bool return_on_signal)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    std::unique_lock lock(link->queue_mutex);
    if (link->stop_receiving.load() || link->state == link_state::closed)
        return link_closed;
    if (take_locked(link, data, length, arrived_ns))
        return link_ok;
    if (link->state == link_state::lost)
        return link_lost;
    if (timeout_ms == 0)
        return link_timeout;

    // The thread stands aside while a caller waits; a free step is taken
    // at once.
    bool took = owner_arrive(&link->owner, monotonic_ns());
    bool waiting = true;
    link_status result = link_timeout;
    for (;;) {
        if (!took) {
            if (link->stop_receiving.load() || link->state == link_state::closed) {
                result = link_closed;
                break;
            }
            if (take_locked(link, data, length, arrived_ns)) {
                result = link_ok;
                break;
            }
            if (link->state == link_state::lost) {
                result = link_lost;
                break;
            }
        }
        int left = -1;
        if (timeout_ms > 0) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (ms <= 0 && !took) {
                result = link_timeout;
                break;
            }
            left = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
        }
        if (took || owner_take(&link->owner, false)) {
            took = false;
            // Frames behind its message stay in the ring for its next call,
            // unless the queue is watched from outside.
            const bool leave_frames = !link->events_watched;
            lock.unlock();
            step_end end;
            bool frames_left = false;
            const std::optional<link_status> done =
                drive_as_caller(link, data, length, arrived_ns, left, return_on_signal, leave_frames, &end, &frames_left);
            lock.lock();
            // Done, it stops waiting as it lets go: the step is not handed
            // to it again.
            caller_leave_locked(link, end, done.has_value(), frames_left, monotonic_ns());
            if (done) {
                waiting = false;
                result = *done;
                break;
            }
            continue; // nothing of its own yet: look again
        }
        // Another drives the step: wait for the queue, or for the step.  The
        // descriptors are read under the lock that an open writes them under.
        pollfd fds[2] = {{link->event_fd, POLLIN, 0}, {link->owner.baton_fd, POLLIN, 0}};
        lock.unlock();
        const int ready = poll(fds, 2, left);
        const int cause = errno;
        lock.lock();
        if (ready < 0 && cause == EINTR && return_on_signal) {
            result = link_interrupted;
            break;
        }
    }
    if (waiting)
        owner_wait(&link->owner, -1, monotonic_ns());
    return result;
}

void caller_leave_locked(framelink_link *link, step_end end, bool done_waiting, bool frames_left, int64_t now_ns)
{
    // Console bytes a caller leaves held until the line is quiet are work
    // for whoever drives next: the receive thread, once no caller waits,
    // takes up the quiet wait (its own wait is the quiet time).
    if (end == step_end::done && console_wait_ms(&link->console) >= 0)
        link->owner.pending = true;
    owner_caller_leave(&link->owner, end, queue_full_locked(link), done_waiting, frames_left, now_ns);
    link->queue_cv->notify_all(); // a close or a reopen waits for the driver, a reset for the thread
}

step_end driver_pump_held(framelink_link *link, bool read, bool quiet)
{
    pass p{link, link->trace_on, {}};
    link->step.sink = frame_sink{on_event, &p};
    serve_resets(link);
    const int err = drive(&p, read || line_buffered(&link->port));
    console_settle(&link->console, &link->step, quiet);
    step_end end = p.held ? step_end::held : step_end::done;
    if (err != 0)
        end = lose_line(&p, err);
    end_pass(&p);
    link->step.sink = frame_sink{};
    return end;
}

void driver_pump(framelink_link *link, bool read, bool done_waiting)
{
    const step_end end = driver_pump_held(link, read, false);
    std::lock_guard lock(link->queue_mutex);
    caller_leave_locked(link, end, done_waiting, false, monotonic_ns());
}

void driver_reset_input(framelink_link *link)
{
    std::unique_lock lock(link->queue_mutex);
    drop_queue_locked(link);
    if (link->state != link_state::open && link->state != link_state::reconnecting)
        return;
    lower_event_locked(link);
    // The bytes not yet taken are the step's: whoever drives it next, or
    // drives it now, drops them, and this waits for that.
    const unsigned ticket = owner_reset(&link->owner);
    link->queue_cv->wait(lock, [&] {
        return owner_reset_done(&link->owner, ticket) || link->stop_receiving.load() ||
               (link->state != link_state::open && link->state != link_state::reconnecting);
    });
}

} // namespace link_internal
