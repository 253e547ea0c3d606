// The link: receive thread, queue with its waiting receive and event
// descriptor, paced sender, counters, loss, reconnect and fork (see link.h).
#include "link.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "baud_rates.h"
#include "receive_step.h"
#include "transport.h"
#include "trace.h"

namespace {

// ------------------------------------------------------------------ the line
//
// Every byte the link reads or writes goes through these five, so what the
// line is (a device path today) is known here alone.

using line_port = framelink_transport;

// What transport_open's failures are to the link's callers.
link_status line_status(transport_status st, int err)
{
    switch (st) {
    case transport_ok: return link_ok;
    case transport_bad_url:
    case transport_unknown_scheme: return link_bad_url;
    case transport_unresolved: return link_unresolved;
    case transport_baudrate_fixed:
    case transport_bad_baudrate:
    case transport_line_fixed:
    case transport_bad_format: return link_bad_argument;
    case transport_busy: return link_busy;
    case transport_refused_option: return link_option_refused;
    case transport_no_answer: return link_no_answer;
    case transport_rate_refused: return link_rate_refused;
    case transport_format_refused: return link_format_refused;
    case transport_failed: break;
    }
    return err == EMFILE || err == ENFILE ? link_no_descriptor : link_no_port;
}

// Opens the device path or URL with the link's options: link_ok, or a
// failure with *err set as link_open tells and nothing left open.  A
// socket:// line's rate is the server's, so the link's is not passed on;
// wake_fd readable gives up a connection being made.
link_status line_open(line_port *port, const char *device, const link_options *options, int wake_fd, int *err)
{
    transport_url where;
    transport_options o;
    o.baudrate = transport_parse_url(device, &where) == transport_ok && where.kind == transport_kind::socket
                     ? 0
                     : options->baudrate;
    o.exclusive = options->exclusive;
    o.connect_timeout_ms = options->connect_timeout_ms;
    o.wake_fd = wake_fd;
    *err = 0;
    const transport_status st = transport_open(port, device, &o, err);
    if (st == transport_busy)
        *err = EBUSY;
    return line_status(st, *err);
}

// The descriptor poll() waits on for input and output; -1 when closed.
int line_fd(const line_port *port)
{
    return transport_fd(port);
}

// True when a read has bytes to give that the descriptor's poll won't show.
bool line_buffered(const line_port *port)
{
    return transport_buffered(port) > 0;
}

// What has arrived, without waiting: a count, 0, or -1 with errno set.
int line_read(line_port *port, uint8_t *buf, int n)
{
    return transport_read(port, buf, n);
}

// One write of what the line takes now: a count (0 when it takes nothing),
// or -1 with errno set.
int line_write_some(line_port *port, const uint8_t *buf, int n)
{
    return transport_write_some(port, buf, n);
}

// Drops what has arrived and not been read.
void line_flush_input(line_port *port)
{
    transport_flush_input(port);
}

void line_close(line_port *port)
{
    transport_close(port);
}

// ------------------------------------------------------------------ helpers

using steady = std::chrono::steady_clock;
using ev = frame_event_kind;

// Frames per write when frames go out back to back.
constexpr int send_batch_frames = 16;
// Longest a sender waits (for the send lock, for room on the line, between
// paced frames) before it looks at close and at its interrupt callback.
constexpr auto pace_slice = std::chrono::milliseconds(50);
// How often a sender waiting for its turn looks whether it has come.
constexpr int turn_wait_us = 5000;

void close_fd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

void eventfd_set(int fd)
{
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void eventfd_clear(int fd)
{
    uint64_t value;
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

void bump(std::atomic<uint64_t> &n, uint64_t by = 1)
{
    n.fetch_add(by, std::memory_order_relaxed);
}

// The receive thread is the one writer of the counters it counts, so a
// relaxed load and store do: readers see whole values, and no locked
// read-modify-write is paid per frame.
void bump_own(std::atomic<uint64_t> &n, uint64_t by = 1)
{
    n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

} // namespace

struct queue_entry {
    uint8_t *data; // heap copy of one message (malloc), NULL for an empty one
    int length;    // its size in bytes
};

struct framelink_link {
    // link_open and link_close, one at a time.
    std::mutex open_mutex;
    // Set by link_open; options_mutex guards them against a reader on
    // another thread (a send, link_get_options).
    std::mutex options_mutex;
    std::string device;
    link_options options{};
    unsigned fork_generation = 0;

    line_port port;
    int wake_fd = -1;  // eventfd: stop (close), or look again (a reset, room in a held queue)
    int event_fd = -1; // eventfd: non-zero exactly while a message waits
    receive_step step{};
    std::unique_ptr<uint8_t[]> output_data; // max_message bytes

    // The queue: slots from queue_head (inclusive) to queue_tail
    // (exclusive), modulo queue_slot_count, each own a heap copy of one
    // message; one slot stays free, so queue_size messages fit.
    std::unique_ptr<queue_entry[]> frame_queue;
    int queue_slot_count = 0;
    int queue_head = 0;
    int queue_tail = 0;
    std::mutex queue_mutex;
    // A reset was served, or a caller let go of the receive step.  On the
    // heap: in a forked child it is left, never destroyed (a parent's
    // waiter may be counted in it, and destroying it would wait for that
    // waiter for ever).
    std::condition_variable *queue_cv = new std::condition_variable;

    // Who drives the receive step, and who waits for it; all under
    // queue_mutex.  The port is in the receive thread's epoll set exactly
    // while no caller waits, the line is open and the step is not held at a
    // full queue, so the thread sleeps while a caller reads the line.
    enum class driver_kind : uint8_t { none, thread, caller } driver = driver_kind::none;
    int callers_waiting = 0; // callers in link_receive that found the queue empty
    bool held_full = false;  // when_full wait: the step stopped at a full queue
    bool port_watched = false;
    bool baton_set = false;
    int thread_epfd = -1; // the receive thread's epoll: wake_fd, and the port while watched
    int baton_fd = -1;    // eventfd: readable while the step is free and a caller waits for it
    // Copies of the options a driving caller needs, set before the state
    // turns open.
    bool trace_on = false;
    link_when_full when_full = link_when_full::drop;

    std::atomic<link_state> state{link_state::closed};
    // Bumped each time the line is lost: a send begun on a line that has
    // since been lost fails, though the link be open again on another.
    std::atomic<unsigned> line_generation{0};
    std::atomic<int> lost_errno{0};
    std::atomic<bool> stop_receiving{false}; // link_close has begun
    pthread_t receive_thread{};
    bool thread_running = false; // receive_thread is to be joined

    // The turn to send: one message at a time goes out whole.  Held by a
    // flag, not a lock, so a sender waiting or pacing holds no lock while
    // its interrupt callback runs.
    std::atomic<bool> sending{false};
    // The port's descriptor: held for each write() and for closing or
    // swapping the descriptor, never while waiting.
    std::mutex send_mutex;
    // link_reset_input: requests made, and done by the receive thread.
    std::atomic<unsigned> resets_asked{0};
    unsigned resets_done = 0; // under queue_mutex

    link_counters counters;
    framelink_link *next_open = nullptr; // the open links' registry, for fork
};

namespace {

// ------------------------------------------------------------------- fork

// Bumped in every forked child, so a link can tell it was opened by a parent.
std::atomic<unsigned> fork_generation{0};

// Every link whose port is open, so a forked child can close its copies.
std::mutex registry_mutex;
framelink_link *open_links = nullptr;
std::once_flag fork_hook_once;
int fork_hook_error = 0;

bool forked(const framelink_link *link)
{
    return link->fork_generation != fork_generation.load(std::memory_order_relaxed);
}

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
// descriptors.  No link lock is touched: a parent's thread may hold one.
void after_fork_in_child()
{
    fork_generation.fetch_add(1, std::memory_order_relaxed);
    for (framelink_link *link = open_links; link != nullptr; link = link->next_open) {
        line_close(&link->port);
        close_fd(&link->wake_fd);
        close_fd(&link->event_fd);
        close_fd(&link->thread_epfd);
        close_fd(&link->baton_fd);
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

// --------------------------------------------------------------- receiving

void reset_counters(link_counters *c)
{
    for (const link_counter_info &f : link_counter_table)
        (c->*f.counter).store(0, std::memory_order_relaxed);
}

// Every event counted in one place, on the receive thread.
void count_event(link_counters *c, const frame_event &e)
{
    switch (e.kind) {
    case ev::frame_taken:
    case ev::ignored:
    case ev::invalid_len:
        bump_own(c->frames_received);
        break;
    case ev::repeated_frame:
        bump_own(c->frames_received);
        bump_own(c->repeated_frames);
        break;
    case ev::stray_frame:
        bump_own(c->frames_received);
        bump_own(c->stray_frames);
        break;
    case ev::crc_mismatch:
        bump_own(c->crc_errors);
        break;
    case ev::message_dropped: // each drop counts its one cause
        bump_own(c->messages_dropped);
        switch (static_cast<frame_drop_cause>(e.a)) {
        case frame_drop_cause::sequence_break: bump_own(c->sequence_breaks); break;
        case frame_drop_cause::invalid_len: bump_own(c->invalid_lengths); break;
        case frame_drop_cause::too_long: bump_own(c->oversize_messages); break;
        case frame_drop_cause::message_crc: bump_own(c->message_crc_errors); break;
        case frame_drop_cause::other: break;
        }
        break;
    case ev::ambiguous_drop:
        bump_own(c->ambiguous_drops);
        break;
    case ev::skipped:
    case ev::room_made:
        bump_own(c->bytes_discarded, static_cast<uint64_t>(e.a));
        break;
    case ev::queue_full:
        bump_own(c->queue_overflows);
        bump_own(c->messages_dropped);
        break;
    case ev::out_of_memory:
        bump_own(c->messages_dropped);
        break;
    case ev::reconnected:
        bump_own(c->reconnects);
        break;
    case ev::queued: // counted by queue_message, under queue_mutex
    case ev::seq_break: // the drop it causes counts
    case ev::too_long:
    case ev::gap_break:
    case ev::header_pos:
    case ev::message_done:
    case ev::probe_frame:
    case ev::frame_continues:
    case ev::line_lost:
        break;
    }
}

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

// ------------------------------------------ the queue and the step's role
//
// The functions named _locked are called with queue_mutex held.

bool queue_empty_locked(const framelink_link *link)
{
    return link->queue_head == link->queue_tail;
}

bool queue_full_locked(const framelink_link *link)
{
    return (link->queue_tail + 1) % link->queue_slot_count == link->queue_head;
}

// Takes the port out of the receive thread's epoll set.
void unwatch_port_locked(framelink_link *link)
{
    const int fd = line_fd(&link->port);
    if (link->port_watched && link->thread_epfd >= 0 && fd >= 0)
        epoll_ctl(link->thread_epfd, EPOLL_CTL_DEL, fd, nullptr);
    link->port_watched = false;
}

// Puts the port in the receive thread's epoll set, or takes it out, as the
// rule at driver_kind says.
void update_watch_locked(framelink_link *link)
{
    const int fd = line_fd(&link->port);
    const bool want = link->thread_epfd >= 0 && fd >= 0 && link->callers_waiting == 0 && !link->held_full &&
                      link->state == link_state::open;
    if (want == link->port_watched)
        return;
    if (!want) {
        unwatch_port_locked(link);
        return;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = 1;
    link->port_watched = epoll_ctl(link->thread_epfd, EPOLL_CTL_ADD, fd, &e) == 0 || errno == EEXIST;
}

// The baton descriptor is readable exactly while a waiting caller may take
// the step: nobody drives it, the line is open and not held at a full queue.
void update_baton_locked(framelink_link *link)
{
    const bool want = link->driver == framelink_link::driver_kind::none && link->callers_waiting > 0 &&
                      link->state == link_state::open && !link->held_full;
    if (want == link->baton_set || link->baton_fd < 0)
        return;
    if (want)
        eventfd_set(link->baton_fd);
    else
        eventfd_clear(link->baton_fd);
    link->baton_set = want;
}

// The step held at a full queue may go on: a waiting caller takes it up, or
// else the receive thread is told to look.
void release_hold_locked(framelink_link *link)
{
    if (!link->held_full)
        return;
    link->held_full = false;
    update_watch_locked(link);
    update_baton_locked(link);
    if (link->callers_waiting == 0 && link->wake_fd >= 0)
        eventfd_set(link->wake_fd); // the ring may hold whole frames the port won't announce
}

// Takes the oldest message, if any.
bool take_locked(framelink_link *link, uint8_t **data, int *length)
{
    if (queue_empty_locked(link))
        return false;
    queue_entry &slot = link->frame_queue[link->queue_head];
    *data = slot.data;
    *length = slot.length;
    slot = {nullptr, 0};
    link->queue_head = (link->queue_head + 1) % link->queue_slot_count;
    if (queue_empty_locked(link) && link->state != link_state::lost && link->state != link_state::closed)
        eventfd_clear(link->event_fd);
    release_hold_locked(link);
    return true;
}

// Frees every queued copy and empties the queue.
void drop_queue_locked(framelink_link *link)
{
    for (int i = link->queue_head; i != link->queue_tail; i = (i + 1) % link->queue_slot_count) {
        std::free(link->frame_queue[i].data);
        link->frame_queue[i] = {nullptr, 0};
    }
    link->queue_head = 0;
    link->queue_tail = 0;
}

void drop_queue(framelink_link *link)
{
    std::lock_guard lock(link->queue_mutex);
    if (link->queue_slot_count > 0)
        drop_queue_locked(link);
}

// The driver lets go of the step.
void release_role_locked(framelink_link *link)
{
    link->driver = framelink_link::driver_kind::none;
    update_baton_locked(link);
    link->queue_cv->notify_all(); // a close waits for a driving caller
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
        if (!queue_full_locked(link)) {
            if (queue_empty_locked(link))
                eventfd_set(link->event_fd);
            link->frame_queue[link->queue_tail] = {copy, length};
            link->queue_tail = (link->queue_tail + 1) % link->queue_slot_count;
            bump_own(link->counters.messages_received);
            queued = true;
        }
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

// A line just opened may hold bytes its descriptor doesn't show (what came
// during a Telnet negotiation): the wake descriptor makes whoever waits for
// the port drive the step and read them.
void wake_for_buffered(framelink_link *link)
{
    if (line_buffered(&link->port) && link->wake_fd >= 0)
        eventfd_set(link->wake_fd);
}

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
        const int n = epoll_wait(link->thread_epfd, events, 2, -1);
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
        const int err = drive(&p, true);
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
        pollfd fds[2] = {{line_fd(&link->port), POLLIN, 0}, {link->wake_fd, POLLIN, 0}};
        const int ready = poll(fds, 2, left);
        if (ready < 0) {
            if (errno == EINTR && return_on_signal)
                result = link_interrupted;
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
    return result;
}

// Starts the receive thread with every signal blocked in it, so a signal
// is always taken by a thread of the program's own.  0 or an errno value.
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

// Stops and joins the receive thread, if one runs.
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

// Everything of an open or lost link but its queue and event descriptor.
void release_line(framelink_link *link)
{
    {
        std::lock_guard lock(link->queue_mutex);
        std::lock_guard port_lock(link->send_mutex); // a send in progress sees the close
        link->held_full = false;
        unwatch_port_locked(link);
        close_fd(&link->thread_epfd);
        line_close(&link->port);
    }
    unregister_open(link);
    receive_step_free(&link->step);
    link->output_data.reset();
}

// Gives the link a queue with room for size messages; one of a reopened
// lost link that holds messages stays as it is.  False when memory ran out.
bool make_queue(framelink_link *link, int size)
{
    std::lock_guard lock(link->queue_mutex);
    if (link->queue_slot_count == size + 1 || (link->frame_queue != nullptr && !queue_empty_locked(link)))
        return true;
    link->frame_queue.reset(new (std::nothrow) queue_entry[static_cast<size_t>(size) + 1]());
    link->queue_slot_count = link->frame_queue != nullptr ? size + 1 : 0;
    link->queue_head = link->queue_tail = 0;
    return link->frame_queue != nullptr;
}

// The receive thread's epoll descriptor, watching wake (tagged 0); the
// port (tagged 1) comes and goes.  -1 with errno set when it can't be had.
int thread_epoll(int wake)
{
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return -1;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = 0;
    if (epoll_ctl(fd, EPOLL_CTL_ADD, wake, &e) != 0) {
        const int cause = errno;
        close(fd);
        errno = cause;
        return -1;
    }
    return fd;
}

// Wires the fork handlers once.  0, or the errno pthread_atfork gave.
int hook_fork()
{
    std::call_once(fork_hook_once, [] {
        fork_hook_error = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
    return fork_hook_error;
}

link_status open_locked(framelink_link *link, const char *device, const link_options &opts, int *err)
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
    } else {
        close_fd(&link->event_fd);
    }
    link->fork_generation = fork_generation.load();

    line_port port;
    if (link_status st = line_open(&port, device, &opts, -1, err); st != link_ok) {
        // a lost link stays lost, its queue intact
        if (!reopening) {
            close_fd(&link->event_fd);
            link->state = link_state::closed;
        }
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
    } else if ((link->event_fd < 0 && (link->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) ||
               (link->wake_fd < 0 && (link->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) ||
               (link->baton_fd < 0 && (link->baton_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) ||
               (link->thread_epfd = thread_epoll(link->wake_fd)) < 0) {
        *err = errno != 0 ? errno : EMFILE;
        status = link_no_descriptor;
    } else if (receive_step_init(&link->step, receive_mode::link, link_ring_size,
                                 std::span<uint8_t>(link->output_data.get(), static_cast<size_t>(buffer_size)),
                                 frame_sink{}) != 0) {
        *err = ENOMEM;
        status = link_no_ring;
    } else {
        link->step.assembly.message_crc = opts.message_crc;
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
        wake_for_buffered(link);
        link->stop_receiving = false;
        {
            std::lock_guard lock(link->queue_mutex);
            link->state = link_state::open;
            link->driver = framelink_link::driver_kind::none;
            link->held_full = false;
            link->port_watched = false;
            link->baton_set = false;
            eventfd_clear(link->baton_fd);
            if (queue_empty_locked(link))
                eventfd_clear(link->event_fd); // readable for good no more
            update_watch_locked(link);
            update_baton_locked(link);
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
            // Never open, so no call is polling these: none is left behind.
            drop_queue(link);
            close_fd(&link->event_fd);
            close_fd(&link->wake_fd);
            close_fd(&link->baton_fd);
            link->state = link_state::closed;
        } else if (link->event_fd >= 0) {
            eventfd_set(link->event_fd);
        }
    }
    return status;
}

// ----------------------------------------------------------------- sending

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

framelink_link *link_create()
{
    return new (std::nothrow) framelink_link;
}

void link_destroy(framelink_link *link)
{
    if (link == nullptr)
        return;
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
    link_close(link);
    close_fd(&link->event_fd);
    close_fd(&link->wake_fd);
    close_fd(&link->baton_fd);
    delete link->queue_cv;
    delete link;
}

bool link_baudrate_supported(int baudrate)
{
    return standard_baud_rate(baudrate);
}

std::string link_open_failure_text(link_status status, int err, int baudrate)
{
    switch (status) {
    case link_bad_url:
        return "not a device path nor socket://HOST:PORT nor rfc2217://HOST:PORT";
    case link_unresolved:
        return std::string("the host name doesn't resolve: ") + gai_strerror(err);
    case link_option_refused:
        return std::string("the server refused the Telnet option ") +
               (err == telnet_option_binary ? "BINARY" : err == telnet_option_com_port ? "COM-PORT-OPTION"
                                                                                       : std::to_string(err));
    case link_no_answer:
        return "the server did not answer the RFC 2217 negotiation (is it a raw port? use socket://)";
    case link_rate_refused:
        return "the server set " + std::to_string(err) + " bits per second, not the " + std::to_string(baudrate) +
               " asked for";
    case link_format_refused: {
        static const char *const settings[] = {"", "", "8 data bits", "no parity", "1 stop bit", "no flow control"};
        return std::string("the server refused ") + (err >= 2 && err <= 5 ? settings[err] : "a line setting");
    }
    default:
        return "";
    }
}

link_status link_open(framelink_link *link, const char *device, const link_options *options, int *err)
{
    int ignored_err = 0;
    if (err == nullptr)
        err = &ignored_err;
    *err = 0;
    const link_options opts = options != nullptr ? *options : link_options{};
    if (forked(link) && link->state != link_state::closed)
        return link_forked;
    std::lock_guard lock(link->open_mutex);
    return open_locked(link, device, opts, err);
}

link_status link_send(framelink_link *link, std::span<const uint8_t> message, bool (*interrupted)(void *), void *ctx,
                      int *err)
{
    int ignored_err = 0;
    if (err == nullptr)
        err = &ignored_err;
    *err = 0;
    if (link->state == link_state::closed) {
        std::lock_guard lock(link->options_mutex);
        return link->device.empty() ? link_not_open : link_closed;
    }
    if (forked(link))
        return link_forked;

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

link_status link_receive(framelink_link *link, uint8_t **data, int *length, int timeout_ms, bool return_on_signal)
{
    if (link->state == link_state::closed) {
        std::lock_guard lock(link->options_mutex);
        return link->device.empty() ? link_not_open : link_closed;
    }
    if (forked(link))
        return link_forked;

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

void link_reset_input(framelink_link *link)
{
    if (link->state == link_state::closed || forked(link))
        return;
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

int link_event_fd(const framelink_link *link)
{
    return link->event_fd;
}

void link_read_stats(const framelink_link *link, link_stats *out)
{
    for (const link_counter_info &f : link_counter_table)
        out->*f.value = (link->counters.*f.counter).load(std::memory_order_relaxed);
}

int link_lost_errno(const framelink_link *link)
{
    return link->lost_errno.load();
}

link_state link_get_state(const framelink_link *link)
{
    return link->state.load();
}

int link_queue_depth(framelink_link *link)
{
    if (forked(link))
        return 0;
    std::lock_guard lock(link->queue_mutex);
    if (link->queue_slot_count == 0)
        return 0;
    return (link->queue_tail - link->queue_head + link->queue_slot_count) % link->queue_slot_count;
}

link_options link_get_options(const framelink_link *link)
{
    auto *l = const_cast<framelink_link *>(link);
    std::lock_guard lock(l->options_mutex);
    return l->options;
}

void link_close(framelink_link *link)
{
    if (forked(link)) {
        // The parent's threads and locks are not ours: only forget the link.
        link->state = link_state::closed;
        return;
    }
    std::lock_guard open_lock(link->open_mutex);
    if (link->state == link_state::closed)
        return;
    stop_receive_thread(link);
    {
        std::unique_lock lock(link->queue_mutex);
        link->state = link_state::closed;
        if (link->event_fd >= 0)
            eventfd_set(link->event_fd); // readable for good: waiters wake
        link->queue_cv->notify_all();
        // A caller driving the step sees the wake descriptor and lets go.
        link->queue_cv->wait(lock, [link] { return link->driver != framelink_link::driver_kind::caller; });
    }
    release_line(link);
    drop_queue(link);
}
