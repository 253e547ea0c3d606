// Who drives the receive step, and the descriptors that follow from it
// (link_owner.h).
#include "link_owner.h"
#include "transport.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace {

// The flag remembers what the eventfd shows, so a system call is made only on a change. Writes of
// 1 and reads therefore alternate and the counter stays at 0 or 1. With no descriptor the flag
// stays false, as check() expects.
void set_flag_fd(int fd, bool *shown, bool want)
{
    if (*shown == want || fd < 0)
        return;
    if (want) {
        const uint64_t one = 1;
        while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    } else {
        uint64_t value;
        // One read takes the whole counter and sets it to 0, which ends the readable state.
        while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
        }
    }
    *shown = want;
}

// Level-triggered, as EPOLLET is not set: a port put back with unread bytes reports them at the
// next wait. EEXIST counts as success because the descriptor is in the set either way.
bool epoll_add(int epfd, int fd, uint32_t tag)
{
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = tag;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &e) == 0 || errno == EEXIST;
}

void close_one(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The port stays in the set while the thread drives, so a turn of the thread costs no epoll_ctl on
// either side.
bool thread_may_run(step_state s)
{
    return s == step_state::idle || s == step_state::thread_driving;
}

// Work on an idle step with callers waiting is left to the baton. While reconnecting, the kick
// ignores the waiting callers, since they cannot take a step that is not idle.
bool thread_kick_wanted(const step_owner *o, bool urgent)
{
    const bool free_of_callers = o->state == step_state::idle && o->callers_waiting == 0;
    return (urgent && (o->state == step_state::reconnecting || free_of_callers)) ||
           (o->frames_left && !o->callers_near && free_of_callers) || (o->leave_kick && o->callers_waiting == 0);
}

bool port_watch_wanted(const step_owner *o)
{
    return o->port_fd >= 0 && o->epfd >= 0 && o->callers_waiting == 0 && !o->callers_near &&
           thread_may_run(o->state);
}

constexpr int64_t ns_per_ms = 1000000;

// The invariant of link_owner.h, checked in debug builds.
void check(const step_owner *o)
{
    // Computed outside the asserts, which vanish under NDEBUG; the casts to void then keep the
    // unused names quiet.
    const bool work = owner_has_work(o);
    assert(o->port_watched == port_watch_wanted(o));
    assert(!o->callers_near || o->grace_ms > 0);
    assert(o->baton_set == (o->baton_fd >= 0 && o->state == step_state::idle && o->callers_waiting > 0));
    assert(o->thread_kicked == (o->thread_kick_fd >= 0 && thread_kick_wanted(o, work)));
    assert(o->caller_kicked == (o->caller_kick_fd >= 0 && work && o->state == step_state::caller_driving));
    assert(o->state != step_state::caller_driving || o->callers_waiting > 0);
    assert(o->callers_waiting >= 0);
    (void)o;
    (void)work;
}

} // namespace

int owner_init(step_owner *o, int stop_fd)
{
    *o = step_owner{};
    // None on 0, 1 or 2, where a program started with one closed would
    // write its own output into it.
    o->epfd = transport_above_standard_streams(epoll_create1(EPOLL_CLOEXEC));
    o->baton_fd = transport_above_standard_streams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    o->thread_kick_fd = transport_above_standard_streams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    o->caller_kick_fd = transport_above_standard_streams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (o->epfd < 0 || o->baton_fd < 0 || o->thread_kick_fd < 0 || o->caller_kick_fd < 0 ||
        !epoll_add(o->epfd, stop_fd, owner_tag_stop) || !epoll_add(o->epfd, o->thread_kick_fd, owner_tag_kick)) {
        // errno is saved before owner_close_fds, whose close calls may change it. The fallback
        // keeps a failure from returning 0, which means success.
        const int cause = errno != 0 ? errno : EMFILE;
        owner_close_fds(o);
        return cause;
    }
    return 0;
}

void owner_close_fds(step_owner *o)
{
    close_one(&o->epfd);
    close_one(&o->baton_fd);
    close_one(&o->thread_kick_fd);
    close_one(&o->caller_kick_fd);
    // Cleared with the descriptors, so a later owner_apply finds flags and descriptors in
    // agreement and touches nothing.
    o->port_watched = o->baton_set = o->thread_kicked = o->caller_kicked = false;
}

bool owner_has_work(const step_owner *o)
{
    return o->pending || o->resets_asked != o->resets_served;
}

// Each target is worked out afresh from the record and compared with what is shown, so a second
// call without a change makes no system call. Callers change all their fields first and apply
// once, which keeps states in between from reaching the descriptors.
void owner_apply(step_owner *o)
{
    const bool work = owner_has_work(o);

    const bool watch = port_watch_wanted(o);
    if (watch != o->port_watched) {
        if (watch)
            o->port_watched = epoll_add(o->epfd, o->port_fd, owner_tag_port);
        else {
            epoll_ctl(o->epfd, EPOLL_CTL_DEL, o->port_fd, nullptr);
            o->port_watched = false;
        }
    }
    set_flag_fd(o->baton_fd, &o->baton_set, o->state == step_state::idle && o->callers_waiting > 0);
    set_flag_fd(o->thread_kick_fd, &o->thread_kicked, thread_kick_wanted(o, work));
    set_flag_fd(o->caller_kick_fd, &o->caller_kicked, work && o->state == step_state::caller_driving);
    check(o);
}

// Resets still unserved are kept and count as work on the new line, while frames_left spoke of the
// old one.
void owner_line_open(step_owner *o, int port_fd, bool buffered)
{
    o->port_fd = port_fd;
    o->state = step_state::idle;
    o->pending = buffered;
    o->frames_left = false;
    owner_apply(o);
}

void owner_port_closing(step_owner *o)
{
    // The removal needs the descriptor still open: once closed, its number may be given to another
    // file.
    if (o->port_watched)
        epoll_ctl(o->epfd, EPOLL_CTL_DEL, o->port_fd, nullptr);
    o->port_watched = false;
    o->port_fd = -1;
    owner_apply(o);
}

namespace {

// Leaves owner_apply to its callers, so that they can change the state in the same step.
void count_caller(step_owner *o, int delta, int64_t now_ns)
{
    o->callers_waiting += delta;
    if (delta > 0 && o->grace_ms > 0 && !o->callers_near) {
        // The thread may be asleep untimed: it is to hear when callers leave.
        o->callers_near = true;
        // No kick shows while the caller is counted. When the count falls to 0 the eventfd turns
        // readable, the thread wakes, and owner_thread_timeout can then time the grace.
        o->leave_kick = true;
    }
    if (delta < 0)
        o->caller_left_ns = now_ns;
}

void take_for(step_owner *o, bool by_thread)
{
    o->state = by_thread ? step_state::thread_driving : step_state::caller_driving;
    // Resets are not cleared here: they stay work until owner_served, so a driving caller's kick
    // stays readable until then.
    o->pending = false;
    o->frames_left = false;
}

} // namespace

void owner_wait(step_owner *o, int delta, int64_t now_ns)
{
    count_caller(o, delta, now_ns);
    owner_apply(o);
}

// The caller stays counted even when the result is false, so its wait must still be ended later.
bool owner_arrive(step_owner *o, int64_t now_ns)
{
    count_caller(o, 1, now_ns);
    const bool took = o->state == step_state::idle;
    if (took)
        take_for(o, false);
    owner_apply(o);
    return took;
}

bool owner_take(step_owner *o, bool by_thread)
{
    if (o->state != step_state::idle)
        return false;
    // A caller must be counted as waiting before it takes the step, because caller_driving
    // requires callers_waiting above 0.
    if (by_thread && (o->callers_waiting > 0 || (o->callers_near && !owner_has_work(o))))
        return false;
    take_for(o, by_thread);
    owner_apply(o);
    return true;
}

void owner_leave(step_owner *o, step_end end, bool queue_full)
{
    switch (end) {
    case step_end::done: o->state = step_state::idle; break;
    case step_end::held: {
        // A queue freed meanwhile, or a reset to serve, and the step goes on.
        const bool hold = queue_full && o->resets_asked == o->resets_served;
        o->state = hold ? step_state::held_full : step_state::idle;
        // A step that is not held has no descriptor to announce the frames it stopped at, so
        // pending brings the next driver to them.
        o->pending = o->pending || !hold;
        break;
    }
    case step_end::lost:
        o->state = step_state::lost;
        o->resets_served = o->resets_asked; // a reset on a lost line returns at once
        break;
    case step_end::reconnecting: o->state = step_state::reconnecting; break;
    }
    if (end == step_end::lost || end == step_end::reconnecting) {
        // The step was reset with the line; a caller that lost it hands the
        // reopening to the thread.
        o->pending = end == step_end::reconnecting;
        o->frames_left = false;
        if (o->port_fd >= 0)
            owner_port_closing(o);
    }
    owner_apply(o);
}

void owner_caller_leave(step_owner *o, step_end end, bool queue_full, bool done_waiting, bool frames_left,
                        int64_t now_ns)
{
    ++o->caller_turns;
    o->caller_left_ns = now_ns;
    // The count may reach 0 while the state is still caller_driving; owner_leave changes the state
    // before anything is applied.
    if (done_waiting)
        --o->callers_waiting;
    o->frames_left = frames_left && end == step_end::done;
    owner_leave(o, end, queue_full);
}

void owner_set_grace(step_owner *o, int grace_ms)
{
    o->grace_ms = grace_ms > 0 ? grace_ms : 0;
    // A later rise from 0 does not bring callers_near back; the next caller to begin waiting does.
    if (o->grace_ms == 0)
        o->callers_near = o->leave_kick = false;
    owner_apply(o);
}

int owner_thread_timeout(step_owner *o, int64_t now_ns)
{
    if (!o->callers_near)
        return -1;
    if (o->callers_waiting > 0) {
        if (o->caller_turns != o->turns_seen) {
            o->turns_seen = o->caller_turns; // messages flow: look again a grace later
            return o->grace_ms;
        }
        o->leave_kick = true; // a wait with nothing arriving: sleep until the caller leaves
        owner_apply(o);
        return -1;
    }
    // Rounded up, so the thread does not wake just short of the end and ask again with 0 ms left.
    // With a grace of 20 ms and 5.2 ms gone, 14.8 ms becomes 15; with 30 ms gone the result is
    // negative and the timeout 0.
    const int64_t left_ms = (o->grace_ms * ns_per_ms - (now_ns - o->caller_left_ns) + ns_per_ms - 1) / ns_per_ms;
    return left_ms > 0 ? static_cast<int>(left_ms) : 0;
}

bool owner_thread_woke(step_owner *o, int64_t now_ns)
{
    o->leave_kick = false;
    // A wake for another reason before the grace is over leaves callers_near set, and the thread
    // asks for its timeout again.
    const bool over =
        o->callers_near && o->callers_waiting == 0 && now_ns - o->caller_left_ns >= o->grace_ms * ns_per_ms;
    if (over)
        o->callers_near = false;
    owner_apply(o);
    return over;
}

void owner_room(step_owner *o)
{
    if (o->state != step_state::held_full)
        return;
    o->state = step_state::idle;
    o->pending = true; // the ring holds what the full queue stopped
    owner_apply(o);
}

unsigned owner_reset(step_owner *o)
{
    if (o->state == step_state::held_full)
        o->state = step_state::idle; // the queue is dropped: the step goes on, and drops its frames
    // With 4 resets asked so far the ticket is 5, and it is done once resets_served reaches 5.
    const unsigned ticket = ++o->resets_asked;
    owner_apply(o);
    return ticket;
}

void owner_served(step_owner *o, unsigned asked)
{
    // The signed difference keeps the order when the counters wrap: asked 2 against served
    // 4294967295 gives 3, so it is newer. An older count is ignored, so resets_served does not go
    // back.
    if (static_cast<int>(asked - o->resets_served) > 0)
        o->resets_served = asked;
    owner_apply(o);
}

void owner_look(step_owner *o)
{
    // The state stays reconnecting; with no work left, owner_apply clears the kick, which would
    // otherwise wake the thread again at once.
    o->pending = false;
    o->resets_served = o->resets_asked;
    owner_apply(o);
}

bool owner_reset_done(const step_owner *o, unsigned ticket)
{
    return static_cast<int>(o->resets_served - ticket) >= 0;
}

void owner_quiesce(step_owner *o, std::unique_lock<std::mutex> &lock, std::condition_variable &cv)
{
    // The wait gives up the lock, which lets the driver in to leave the step. Once it returns, the
    // lock is held until the state is lost, so nobody can take the step in between.
    cv.wait(lock, [o] { return o->state != step_state::thread_driving && o->state != step_state::caller_driving; });
    o->state = step_state::lost;
    o->pending = false;
    o->frames_left = false;
    o->resets_served = o->resets_asked; // the line they were asked of is gone
    // Ends in owner_apply, which also clears the baton: callers still counted are not offered a
    // lost step.
    owner_port_closing(o);
}
