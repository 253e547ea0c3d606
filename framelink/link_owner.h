// link_owner.h -- who drives a link's receive step, as one record: its
// state, the callers waiting for a message, the work no descriptor
// announces, and the descriptors that follow from them.
//
// States:
//   idle            the line is open and nobody drives the step
//   thread_driving  the receive thread reads the port and decodes
//   caller_driving  a caller waiting in link_receive does
//   held_full       the step stopped at a full queue (when_full wait): the
//                   line is not read until a message is taken
//   lost            the line is gone and nobody drives (the initial state)
//   reconnecting    the receive thread reopens the line; nobody drives
//
// The step has work when a reset was asked and not yet served, or when
// something is pending that no descriptor announces: whole frames in the
// ring behind a freed held queue or left by a Telnet negotiation, console
// bytes waiting for a quiet line, or a line a caller lost that the receive
// thread is to reopen.  Whole frames a caller left in the ring behind its
// own message (frames_left) are work too, but not urgent: the next caller
// takes them without a system call, and the thread only once callers have
// stayed away.
//
// Callers keep the line (grace_ms > 0): from a caller's first wait until
// callers have stayed away for grace_ms (callers_near), the receive thread
// neither watches the port nor takes the step for frames_left, so it never
// takes what a caller that keeps up is about to read, and the port is not
// put in and out of the epoll set for every message.  The thread learns of
// the grace's end by its own timer (owner_thread_timeout) and, while it
// sleeps untimed with callers near, by a kick when the last caller leaves
// (leave_kick).  grace_ms 0 (someone watches the event descriptor, which
// wants every message queued at once, or full queues drop, so the line is
// to be read as it comes) gives the thread the line as soon as no caller
// waits.  Invariant, kept by owner_apply after every change and
// asserted in debug builds:
//
//   urgent        == resets_asked != resets_served || pending
//   port_watched  == port_fd >= 0 && callers_waiting == 0 && !callers_near &&
//                    (state == idle || state == thread_driving)
//   baton_set     == state == idle && callers_waiting > 0
//   thread_kicked == (urgent && (state == reconnecting ||
//                               (state == idle && callers_waiting == 0))) ||
//                    (frames_left && !callers_near && state == idle &&
//                     callers_waiting == 0) ||
//                    (leave_kick && callers_waiting == 0)
//   caller_kicked == urgent && state == caller_driving
//   state == caller_driving implies callers_waiting > 0
//   callers_near implies grace_ms > 0
//
// So the receive thread sleeps while a caller waits, a waiting caller is
// woken for its turn only when the step is free, and work always reaches
// whoever will drive next: the driving caller, a waiting caller (the
// baton), or the thread.  Whoever takes the step does the work: it serves
// the resets asked so far (owner_served) and takes every whole frame.
//
// Descriptors: epfd is the receive thread's epoll set; it holds the link's
// stop descriptor (tag owner_tag_stop, added by owner_init), thread_kick_fd
// (owner_tag_kick) and the port (owner_tag_port) while watched.  baton_fd is
// polled by waiting callers, caller_kick_fd by the driving caller.  Each
// eventfd is readable exactly while its flag says so; nobody but
// owner_apply reads or writes them.
//
// Thread rules: every function here is called with the link's queue lock
// held (the record alone has no lock); none blocks but owner_quiesce, which
// waits on the given condition.  In a forked child owner_close_fds closes
// the child's copies without touching a lock.
#ifndef FRAMELINK_LINK_OWNER_H
#define FRAMELINK_LINK_OWNER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

enum class step_state : uint8_t { idle, thread_driving, caller_driving, held_full, lost, reconnecting };

// How a driver leaves the step.
enum class step_end : uint8_t {
    done,         // nothing more to read now
    held,         // stopped at a full queue
    lost,         // the line is gone, for good
    reconnecting, // the line is gone, the receive thread reopens it
};

// The tags of the receive thread's epoll set.
inline constexpr uint32_t owner_tag_stop = 0;
inline constexpr uint32_t owner_tag_port = 1;
inline constexpr uint32_t owner_tag_kick = 2;

struct step_owner {
    step_state state = step_state::lost;
    int callers_waiting = 0;     // callers in link_receive that found the queue empty
    bool pending = false;        // work no descriptor announces (above)
    unsigned resets_asked = 0;
    unsigned resets_served = 0;
    int port_fd = -1; // the open line's descriptor, -1 while there is none

    bool frames_left = false;  // whole frames a caller left in the ring (above)
    int grace_ms = 0;          // how long callers keep the line once away (above)
    bool callers_near = false; // a caller waited within grace_ms
    bool leave_kick = false;   // the thread sleeps untimed: kick it when callers leave
    int64_t caller_left_ns = 0; // when the last caller left (CLOCK_MONOTONIC)
    unsigned caller_turns = 0; // messages callers took by driving the step
    unsigned turns_seen = 0;   // caller_turns at the thread's last look

    int epfd = -1;
    int baton_fd = -1;
    int thread_kick_fd = -1;
    int caller_kick_fd = -1;

    // What the descriptors show now.
    bool port_watched = false;
    bool baton_set = false;
    bool thread_kicked = false;
    bool caller_kicked = false;
};

// The descriptors, with stop_fd in the epoll set; the owner is lost, with no
// port.  0, or an errno value with nothing left open.
int owner_init(step_owner *o, int stop_fd);

// Closes the descriptors (the port is not the owner's).  Idempotent; the
// one function a forked child calls.
void owner_close_fds(step_owner *o);

// True while a reset was asked and not served, or something is pending.
bool owner_has_work(const step_owner *o);

// The one function that derives the descriptors from the state: puts the
// port in the epoll set or takes it out, sets or clears the baton and the
// kicks.  Every function below ends with it.
void owner_apply(step_owner *o);

// The line is open on port_fd (after an open or a reconnect): idle.  With
// buffered, the line holds bytes its descriptor doesn't show.
void owner_line_open(step_owner *o, int port_fd, bool buffered);

// The port is about to be closed (by a driver that lost the line, or by a
// close): out of the epoll set first.
void owner_port_closing(step_owner *o);

// A caller begins (+1) or ends (-1) waiting for a message; now_ns is the
// time (CLOCK_MONOTONIC), for the grace of a caller that leaves.
void owner_wait(step_owner *o, int delta, int64_t now_ns = 0);

// A caller begins waiting and, when the step is free, takes it, in one
// step (so no baton is set for it on the way): true when it took it.
bool owner_arrive(step_owner *o, int64_t now_ns);

// Takes the step, for the thread or for a caller.  Only an idle step is
// taken, and the thread takes it only while no caller waits and, while
// callers are near, only for urgent work.  The taker
// does the work: pending is cleared, and it serves the resets asked
// (owner_served) before it reads.
bool owner_take(step_owner *o, bool by_thread);

// The driver lets go.  held is taken only while queue_full (under the same
// lock) and no reset waits: a queue freed meanwhile, or a reset, leaves the
// step idle, with its frames as work.  A line lost for good serves the
// resets asked (there is nothing left to drop).
void owner_leave(step_owner *o, step_end end, bool queue_full);

// A driving caller lets go of the step as owner_leave does and, with
// done_waiting, stops waiting in the same step, so no baton is set for it.
// frames_left: whole frames may be left in the ring behind its message.
void owner_caller_leave(step_owner *o, step_end end, bool queue_full, bool done_waiting, bool frames_left,
                        int64_t now_ns);

// How long callers keep the line once away, for a line at baudrate: the
// time 16 KiB (a quarter of what a tty keeps for its reader) take to
// arrive, within 20 ms and 1 s, so bytes that come meanwhile wait in the
// kernel and none is lost on a line without flow control.
constexpr int owner_grace_for_rate(int baudrate)
{
    constexpr long long budget_bits = 16384LL * 10;
    const long long ms = baudrate > 0 ? budget_bits * 1000 / baudrate : 1000;
    return static_cast<int>(ms < 20 ? 20 : ms > 1000 ? 1000 : ms);
}

// Sets how long callers keep the line once away (0: not at all; callers
// near now are let go at once when 0).
void owner_set_grace(step_owner *o, int grace_ms);

// The receive thread's timer, asked before it sleeps: -1 (sleep untimed;
// leave_kick is set when callers are near) or the milliseconds after which
// it is to look again (owner_thread_woke) to end the grace.  While callers
// take messages the look comes every grace_ms; a caller that waits with
// nothing arriving lets the thread sleep untimed until it leaves.
int owner_thread_timeout(step_owner *o, int64_t now_ns);

// The receive thread woke: the leave kick is taken, and the grace ends
// once no caller waits and the last left grace_ms ago or more.  True when
// it ended now (the port is watched again; it may hold bytes).
bool owner_thread_woke(step_owner *o, int64_t now_ns);

// A message was taken from a full queue: a held step goes on.
void owner_room(step_owner *o);

// A reset is asked: its ticket, served once resets_served reaches it.  A
// held step goes on (the queue is dropped).
unsigned owner_reset(step_owner *o);

// The resets up to asked are served.
void owner_served(step_owner *o, unsigned asked);

// The receive thread looks while reconnecting: the resets asked so far are
// served (there is no input to drop) and what was pending is taken.
void owner_look(step_owner *o);

// True once the reset with this ticket is served.
bool owner_reset_done(const step_owner *o, unsigned ticket);

// Waits until nobody drives the step, then leaves it lost with no port in
// the epoll set and every reset served: before a close or a reopen frees
// the step.  lock holds the
// queue lock; cv is notified whenever a driver leaves.
void owner_quiesce(step_owner *o, std::unique_lock<std::mutex> &lock, std::condition_variable &cv);

#endif // FRAMELINK_LINK_OWNER_H
