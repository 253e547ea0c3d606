// link_queue.h -- the queue of completed messages and its event descriptor.
//
// The queue is a ring of slots from queue_head (inclusive) to queue_tail
// (exclusive), modulo queue_slot_count; each slot between them owns a heap
// copy of one message (NULL for an empty one).  One slot stays free, so
// queue_size messages fit.
//
// Invariant: the queued messages are in arrival order, at most
// options.queue_size of them.  While somebody looks at the event
// descriptor (events_wanted_locked) its counter is non-zero exactly while
// the queue is not empty (it is set and cleared under the queue lock as the
// queue fills and empties); while nobody does it is left alone, so a
// message costs no write or read of it.  It is non-zero for good once the
// link is closed or lost.  Every function named _locked is called with queue_mutex
// held; the others take it.
#ifndef FRAMELINK_LINK_QUEUE_H
#define FRAMELINK_LINK_QUEUE_H

#include "link_record.h"

namespace link_internal {

bool queue_empty_locked(const framelink_link *link);

// True while somebody looks at the event descriptor: a selector or event
// loop (link_event_fd was asked), or a caller waiting while another drives.
bool events_wanted_locked(const framelink_link *link);

// Brings the event descriptor up to the queue when somebody has come to
// look at it (raise), or as the queue empties (lower).
void raise_event_locked(framelink_link *link);
void lower_event_locked(framelink_link *link);

bool queue_full_locked(const framelink_link *link);

// Adds a message at the tail, counted in messages_received before it can be
// taken, and sets the event descriptor when somebody looks at it.  False,
// with nothing changed, when the queue is full.
// arrived_ns is when its last frame was read.
bool queue_put_locked(framelink_link *link, uint8_t *data, int length, int64_t arrived_ns);

// Takes the oldest message, if any, with its arrival time when arrived_ns
// is not NULL; a step held at a full queue may go on.
bool take_locked(framelink_link *link, uint8_t **data, int *length, int64_t *arrived_ns = nullptr);

// Frees every queued copy and empties the queue.
void drop_queue_locked(framelink_link *link);
void drop_queue(framelink_link *link);

// Gives the link a queue with room for size messages; one of a reopened
// lost link that holds messages stays as it is.  False when memory ran out.
bool make_queue(framelink_link *link, int size);

} // namespace link_internal

#endif // FRAMELINK_LINK_QUEUE_H
