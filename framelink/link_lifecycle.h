// link_lifecycle.h -- a link's life: opening (the line, the ring, the
// queue, the descriptors, the receive thread), closing, destroying, and the
// registry of open links that a forked child uses to close its copies.
//
// Invariant: a link is in the registry exactly while its port is open; its
// fork_generation is the process's at its last open, so a link whose
// generation differs was opened by a parent.  open_locked and close_link run
// under open_mutex; after_fork_in_child touches no link lock.
#ifndef FRAMELINK_LINK_LIFECYCLE_H
#define FRAMELINK_LINK_LIFECYCLE_H

#include "link_driver.h"

namespace link_internal {

// True when the link was opened by the process this one was forked from.
bool forked(const framelink_link *link);

// The process's fork generation: bumped in every forked child once any
// link has been opened, so whoever keeps descriptors of open links can tell
// that it now holds a parent's copies.
unsigned process_fork_generation();

// link_open's work, under open_mutex; interrupt may be NULL.
link_status open_locked(framelink_link *link, const char *device, const link_options &opts,
                        const link_open_interrupt *interrupt, int *err);

// link_close's work.
void close_link(framelink_link *link);

// link_destroy's work on a record that is not NULL.
void destroy_link(framelink_link *link);

} // namespace link_internal

#endif // FRAMELINK_LINK_LIFECYCLE_H
