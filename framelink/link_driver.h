// link_driver.h -- driving the receive step: the receive thread's loop, a
// waiting caller's drive, the hand-over of each completed message (to the
// caller that drives, else to the queue), loss and reconnect, and the
// serving of link_reset_input.
//
// One thread at a time drives the step (link_owner.h says who and when);
// the driver alone reads the port, touches the ring and writes the receive
// side's counters.  A waiting caller is woken once per message, by the line
// itself.  The receive thread blocks every signal.
#ifndef FRAMELINK_LINK_DRIVER_H
#define FRAMELINK_LINK_DRIVER_H

#include "link_queue.h"

namespace link_internal {

// Starts the receive thread with every signal blocked in it, so a signal
// is always taken by a thread of the program's own.  0 or an errno value.
int start_receive_thread(framelink_link *link);

// Stops and joins the receive thread, if one runs.
void stop_receive_thread(framelink_link *link);

// link_receive on an open link, not forked: takes a queued message, or
// waits for one, driving the step while nobody else does; its arrival time
// in *arrived_ns when that is not NULL.
link_status driver_receive(framelink_link *link, uint8_t **data, int *length, int64_t *arrived_ns,
                           int timeout_ms, bool return_on_signal);

// A caller that drives the step lets go of it as end says, and with
// done_waiting stops waiting in the same owner step (no baton is set for
// it); frames_left: whole frames may be left in the ring behind its
// message.  Console bytes it leaves held are the next driver's work.
// now_ns is the time (monotonic_ns), which a caller leaving many links
// takes once.  Called with queue_mutex held.
void caller_leave_locked(framelink_link *link, step_end end, bool done_waiting, bool frames_left, int64_t now_ns);

// For a caller waiting on many links at once (link_group.h) that holds this
// link's step (owner_arrive or owner_take by a caller): serves the resets
// asked, takes every whole frame in the ring and, with read (its port spoke,
// or line_buffered), reads what the port holds -- at most
// drive_reads_per_pass reads -- queueing every message; then lets go of the
// step, and with done_waiting stops waiting in the same owner step.  A lost
// line is lost here as by any driver.  Called without queue_mutex.
void driver_pump(framelink_link *link, bool read, bool done_waiting);

// driver_pump's work without the letting go: the step stays the caller's
// while the answer is step_end::done, and the caller lets go later
// (caller_leave_locked) with the answer; quiet says the line was quiet for
// the console's quiet time (console bytes held show now).  Called without
// queue_mutex.
step_end driver_pump_held(framelink_link *link, bool read, bool quiet);

// link_reset_input on a link that is not closed nor forked.
void driver_reset_input(framelink_link *link);

} // namespace link_internal

#endif // FRAMELINK_LINK_DRIVER_H
