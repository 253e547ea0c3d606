// A link's life: open, close, destroy and the fork registry
// (link_lifecycle.h).
#include "link_lifecycle.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace link_internal {

// How long a close waits for the calls it woke to leave before it lets go
// of the wake and baton descriptors.
constexpr std::chrono::milliseconds calls_drain_limit{100};

namespace {

// Bumped in every forked child, so a link can tell it was opened by a parent.
std::atomic<unsigned> fork_generation{0};

// Every link whose port is open, so a forked child can close its copies.
std::mutex registry_mutex;
framelink_link *open_links = nullptr;
std::once_flag fork_hook_once;
int fork_hook_error = 0;

} // namespace

bool forked(const framelink_link *link)
{
    return link->fork_generation.load(std::memory_order_relaxed) != fork_generation.load(std::memory_order_relaxed);
}

unsigned process_fork_generation()
{
    return fork_generation.load(std::memory_order_relaxed);
}


namespace {

void before_fork()
{
    registry_mutex.lock();
}

void after_fork_in_parent()
{
    registry_mutex.unlock();
}

// The child's copies of every open link's descriptors go at once: the port
// (so its exclusive lock goes with the parent's close), the wake and event
// descriptors and the step owner's.  No link lock is touched: a parent's thread may hold one.
void after_fork_in_child()
{
    fork_generation.fetch_add(1, std::memory_order_relaxed);
    for (framelink_link *link = open_links; link != nullptr; link = link->next_open) {
        line_close(&link->port);
        close_fd(&link->wake_fd);
        close_fd(&link->event_fd);
        owner_close_fds(&link->owner);
        close_fd(&link->console.event_fd);
    }
    registry_mutex.unlock();
}

void register_open(framelink_link *link)
{
    std::lock_guard lock(registry_mutex);
    link->next_open = open_links;
    open_links = link;
}

void unregister_open(framelink_link *link)
{
    std::lock_guard lock(registry_mutex);
    for (framelink_link **p = &open_links; *p != nullptr; p = &(*p)->next_open) {
        if (*p == link) {
            *p = link->next_open;
            break;
        }
    }
    link->next_open = nullptr;
}

// Everything of an open or lost link but its queue and descriptors, once
// nobody drives the step: the receive thread is stopped, and a driving
// caller, woken by the stop descriptor, lets go.
void release_line(framelink_link *link)
{
    {
        std::unique_lock lock(link->queue_mutex);
        owner_quiesce(&link->owner, lock, *link->queue_cv);
    }
    {
        // Nobody drives the step now; a setting under way ends first (the
        // line lock comes before the queue lock, and a driver losing the
        // line takes it too, so it is not held while the driver is waited for).
        std::lock_guard line_lock(link->line_mutex);
        std::lock_guard lock(link->queue_mutex);
        std::lock_guard port_lock(link->send_mutex); // a send in progress sees the close
        line_close(&link->port);
    }
    unregister_open(link);
    receive_step_free(&link->step);
    link->output_data.reset();
    console_close(&link->console); // what it keeps can still be read
}

// A non-blocking eventfd of the link's, never on 0, 1 or 2.
int link_eventfd()
{
    return transport_above_standard_streams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// Wires the fork handlers once.  0, or the errno pthread_atfork gave.
int hook_fork()
{
    std::call_once(fork_hook_once, [] {
        fork_hook_error = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
    return fork_hook_error;
}

} // namespace

link_status open_locked(framelink_link *link, const char *device, const link_options &opts,
                        const link_open_interrupt *interrupt, int *err)
{
    if (link->state != link_state::closed && forked(link))
        return link_forked;
    if (link->state == link_state::open || link->state == link_state::reconnecting)
        return link_already_open;
    if (device == nullptr || link_options_check(&opts) != link_ok) {
        *err = EINVAL;
        return link_bad_argument;
    }
    if (int e = hook_fork(); e != 0) {
        *err = e;
        return link_no_thread;
    }

    // A lost line's ended thread and leftovers go; its queue stays, so the
    // messages that came before the loss are still taken after the reopen.
    const bool reopening = link->state == link_state::lost;
    if (reopening) {
        stop_receive_thread(link);
        release_line(link);
    }
    // The event descriptor, once made, is the link's until its end: a call
    // that began before the last close may still be about to poll it, and a
    // selector may wait on it.  One made here is given back if this open
    // fails, as no call has seen it yet.
    const bool had_event_fd = link->event_fd >= 0;
    link->fork_generation.store(fork_generation.load(std::memory_order_relaxed), std::memory_order_relaxed);
    static std::atomic<uint64_t> open_serials{0};
    link->open_serial.store(open_serials.fetch_add(1) + 1);

    line_port port;
    if (link_status st = line_open(&port, device, &opts, -1, err, interrupt); st != link_ok) {
        // a lost link stays lost, its queue intact
        if (!reopening)
            link->state = link_state::closed;
        return st;
    }

    link_status status = link_ok;
    errno = 0;
    const int buffer_size = opts.max_message + (opts.message_crc ? message_crc_size : 0);
    link->output_data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(std::max(buffer_size, 1))]);
    if (link->output_data == nullptr) {
        *err = ENOMEM;
        status = link_no_ring;
    } else if (!make_queue(link, opts.queue_size)) {
        *err = ENOMEM;
        status = link_no_ring;
    } else if ((link->event_fd < 0 && (link->event_fd = link_eventfd()) < 0) ||
               (link->wake_fd < 0 && (link->wake_fd = link_eventfd()) < 0) ||
               (link->owner.epfd < 0 && (errno = owner_init(&link->owner, link->wake_fd)) != 0)) {
        *err = errno != 0 ? errno : EMFILE;
        status = link_no_descriptor;
    } else if (receive_step_init(&link->step, receive_mode::link, link_ring_size,
                                 std::span<uint8_t>(link->output_data.get(), static_cast<size_t>(buffer_size)),
                                 frame_sink{}) != 0) {
        *err = ENOMEM;
        status = link_no_ring;
    } else if (opts.console && console_open(&link->console, opts.console_size) != 0) {
        *err = errno != 0 ? errno : ENOMEM;
        status = errno == EMFILE || errno == ENFILE ? link_no_descriptor : link_no_ring;
    } else {
        link->step.assembly.message_crc = opts.message_crc;
        if (opts.console)
            receive_step_set_console(&link->step, console_step_sink(&link->console, &link->counters.console_bytes,
                                                                    &link->counters.console_overflows,
                                                                    opts.baudrate));
    }

    {
        std::lock_guard lock(link->send_mutex);
        link->port = std::move(port);
    }
    register_open(link);
    if (status == link_ok) {
        {
            std::lock_guard lock(link->options_mutex);
            link->options = opts;
            link->device = device;
        }
        if (!reopening)
            reset_counters(&link->counters);
        link->lost_errno = 0;
        link->trace_on = opts.trace;
        link->when_full = opts.when_full;
        eventfd_clear(link->wake_fd); // set by the last close
        link->stop_receiving = false;
        {
            std::lock_guard lock(link->queue_mutex);
            link->state = link_state::open;
            if (queue_empty_locked(link)) {
                eventfd_clear(link->event_fd); // readable for good no more
                link->event_raised = false;
            }
            // With when_full wait the reader sets the line's pace, and a
            // caller that keeps up keeps the line; with drop the line is
            // read as it comes, whoever takes the messages.
            const bool callers_keep_line = opts.when_full == link_when_full::wait && !link->events_watched;
            owner_set_grace(&link->owner, callers_keep_line ? owner_grace_for_rate(opts.baudrate) : 0);
            // A line just opened may hold bytes its descriptor doesn't show
            // (what came during a Telnet negotiation): whoever drives next
            // reads them.
            owner_line_open(&link->owner, line_fd(&link->port), line_buffered(&link->port));
        }
        if (int e = start_receive_thread(link); e != 0) {
            *err = e;
            status = link_no_thread;
        }
    }
    if (status != link_ok) { // the one error exit: give back all that was taken
        link->state = link_state::lost;
        release_line(link);
        if (!reopening) {
            // Not opened: the state is closed again under the queue lock, so a
            // call still in from before the last close sees it.  What that
            // close kept for such a call stays, as the close would keep it.
            drop_queue(link);
            {
                std::lock_guard lock(link->queue_mutex);
                link->state = link_state::closed;
            }
            if (!had_event_fd)
                close_fd(&link->event_fd);
            else
                eventfd_set(link->event_fd); // readable for good, as a close leaves it
            if (link->calls_in.load() == 0) {
                close_fd(&link->wake_fd);
                owner_close_fds(&link->owner);
            }
        } else if (link->event_fd >= 0) {
            eventfd_set(link->event_fd);
        }
    }
    return status;
}

void close_link(framelink_link *link)
{
    if (forked(link)) {
        // The parent's threads and locks are not ours: only forget the link.
        link->state = link_state::closed;
        return;
    }
    link->closes_waiting.fetch_add(1);
    std::lock_guard open_lock(link->open_mutex);
    struct counted_out {
        std::atomic<int> &n;
        ~counted_out() { n.fetch_sub(1); } // before open_mutex is let go
    } closing{link->closes_waiting};
    if (link->state == link_state::closed)
        return;
    stop_receive_thread(link);
    {
        std::unique_lock lock(link->queue_mutex);
        link->state = link_state::closed;
        if (link->event_fd >= 0)
            eventfd_set(link->event_fd); // readable for good: waiters wake
        link->queue_cv->notify_all();
    }
    release_line(link); // a caller driving the step sees the wake descriptor and lets go
    drop_queue(link);
    // Every call in the link has been woken (the wake descriptor, the event
    // descriptor readable for good, the queue's condition).  Once none is
    // left the wake descriptor and the step owner's go too, so a closed
    // link keeps only its event descriptor, which stays readable for
    // selectors.  The wait is bounded, since the close may come from a
    // call's own callback (a signal handler that closes the link during its
    // send): then they stay until the next open or the record's end.
    const auto give_up = std::chrono::steady_clock::now() + calls_drain_limit;
    while (link->calls_in.load() > 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (link->calls_in.load() == 0) {
        close_fd(&link->wake_fd);
        owner_close_fds(&link->owner);
    }
}

void destroy_link(framelink_link *link)
{
    if (forked(link)) {
        // A parent's link: its thread is not here and its locks may be held
        // by threads that are not here either.  What is the child's own
        // (memory, and descriptors already closed at the fork) goes.
        for (int i = link->queue_head; i != link->queue_tail; i = (i + 1) % link->queue_slot_count)
            std::free(link->frame_queue[i].data);
        receive_step_free(&link->step);
        link->queue_cv = nullptr; // left: see queue_cv
        link->state = link_state::closed;
        // The mutexes and the rest are plain to destroy.
        delete link;
        return;
    }
    close_link(link);
    close_fd(&link->event_fd);
    close_fd(&link->wake_fd);
    owner_close_fds(&link->owner);
    console_free(&link->console);
    delete link->queue_cv;
    delete link;
}

} // namespace link_internal
