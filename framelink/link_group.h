// link_group.h -- one thread waiting on many links at once, with one
// wake-up per message: the waiting thread itself drives the receive step
// of every link whose step is free, in one epoll set over their ports, and
// watches the others (whose step another caller drives, or whose line is
// being reopened) through their event and baton descriptors.  The thread
// keeps its epoll set from wait to wait while the links and what it
// watches of each stay the same, so a message costs one epoll_wait however
// many links there are.
//
// Invariants: while the wait lasts the waiting thread is counted in each
// link's callers_waiting (so the receive thread stands aside), it holds the
// step of a link only between owner_arrive or owner_take and its letting go,
// and it has stopped waiting on every link and let go of every step before
// it returns.  A link is ready when its receive would not wait: its queue
// holds a message, or it is lost, closed or being closed.  Nothing is taken
// from any queue; the messages stay for the links' receives, in order.
//
// Thread rules: any thread, any number at once, beside receives on the same
// links; each link's queue lock is taken for one look or one change of its
// owner at a time, never two links' locks together, and never while
// polling or reading.  No interpreter lock is taken or needed (the Python
// layer releases it around the call).  A link forked from the opener, or
// closed, is ready at once and no lock of it is touched, as link_receive
// answers such a link without one.  A forked child makes an epoll set of
// its own; the thread's set is closed when the thread ends.
#ifndef FRAMELINK_LINK_GROUP_H
#define FRAMELINK_LINK_GROUP_H

#include <cstdint>
#include <span>

#include "link_types.h"

struct framelink_link;

namespace link_internal {

// Waits until at least one of links is ready, or timeout_ms passes (< 0:
// for ever; 0: only looks), or (return_on_signal) a signal interrupts the
// wait.  ready[i] is set to 1 for each ready link, 0 for the others; a link
// given twice is answered at each place.  link_ok when one or more are
// ready; link_timeout; link_interrupted; link_no_descriptor when the epoll
// set can't be made.  ready holds links.size() entries
// or more; links may be empty (then the wait is a plain sleep).
link_status group_wait(std::span<framelink_link *const> links, int timeout_ms, bool return_on_signal,
                       std::span<uint8_t> ready);

} // namespace link_internal

#endif // FRAMELINK_LINK_GROUP_H
