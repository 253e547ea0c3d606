// link_owner.h -- who drives the receive step: the receive thread, a caller
// waiting in link_receive, or nobody, and what follows from it: whether the
// port is in the receive thread's epoll set and whether the baton (the
// descriptor a waiting caller polls for its turn) is set.
//
// Invariant: the port is in the thread's epoll set exactly while no caller
// waits, the line is open and the step is not held at a full queue, so the
// thread sleeps while a caller reads the line; the baton is readable exactly
// while nobody drives the step, a caller waits, the line is open and the
// step is not held.  Every function here is called with queue_mutex held.
#ifndef FRAMELINK_LINK_OWNER_H
#define FRAMELINK_LINK_OWNER_H

#include "link_record.h"

namespace link_internal {

// Takes the port out of the receive thread's epoll set.
void unwatch_port_locked(framelink_link *link);

// Puts the port in the receive thread's epoll set, or takes it out, as the
// invariant says.
void update_watch_locked(framelink_link *link);

// Sets or clears the baton as the invariant says.
void update_baton_locked(framelink_link *link);

// The step held at a full queue may go on: a waiting caller takes it up, or
// else the receive thread is told to look.
void release_hold_locked(framelink_link *link);

// The driver lets go of the step.
void release_role_locked(framelink_link *link);

} // namespace link_internal

#endif // FRAMELINK_LINK_OWNER_H
