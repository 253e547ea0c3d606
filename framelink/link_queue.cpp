// The queue of completed messages and its event descriptor (link_queue.h).
#include "link_queue.h"

#include <cstdlib>
#include <new>

namespace link_internal {

bool queue_empty_locked(const framelink_link *link)
{
    return link->queue_head == link->queue_tail;
}

bool queue_full_locked(const framelink_link *link)
{
    // With 4 slots, head 0 and tail 3, (3 + 1) % 4 is 0, so three messages fill the ring; a fourth
    // would make tail equal head, which reads as empty. queue_slot_count must be above 0 here.
    return (link->queue_tail + 1) % link->queue_slot_count == link->queue_head;
}

bool events_wanted_locked(const framelink_link *link)
{
    const step_owner &o = link->owner;
    // A driving caller is counted in callers_waiting too, so it is taken off: driving alone, 1 - 1
    // leaves 0 others.
    const int others = o.callers_waiting - (o.state == step_state::caller_driving ? 1 : 0);
    return link->events_watched || others > 0;
}

void raise_event_locked(framelink_link *link)
{
    if (!link->event_raised && !queue_empty_locked(link) && events_wanted_locked(link)) {
        eventfd_set(link->event_fd);
        link->event_raised = true;
    }
}

void lower_event_locked(framelink_link *link)
{
    if (link->event_raised) {
        eventfd_clear(link->event_fd);
        link->event_raised = false;
    }
}

bool queue_put_locked(framelink_link *link, uint8_t *data, int length, int64_t arrived_ns)
{
    // On false, data stays the caller's to free.
    if (queue_full_locked(link))
        return false;
    link->frame_queue[link->queue_tail] = {data, length, arrived_ns};
    link->queue_tail = (link->queue_tail + 1) % link->queue_slot_count;
    bump_own(link->counters.messages_received);
    // Comes after the tail moves, since raise_event_locked does nothing on an empty queue.
    raise_event_locked(link);
    return true;
}

bool take_locked(framelink_link *link, uint8_t **data, int *length, int64_t *arrived_ns)
{
    if (queue_empty_locked(link))
        return false;
    queue_entry &slot = link->frame_queue[link->queue_head];
    *data = slot.data;
    *length = slot.length;
    if (arrived_ns != nullptr)
        *arrived_ns = slot.arrived_ns;
    slot = {nullptr, 0, 0};
    link->queue_head = (link->queue_head + 1) % link->queue_slot_count;
    // A lost or closed link keeps its event set after the last message is taken, so whoever polls
    // it still wakes.
    if (queue_empty_locked(link) && link->state != link_state::lost && link->state != link_state::closed)
        lower_event_locked(link);
    owner_room(&link->owner);
    return true;
}

// Frees every queued copy and empties the queue.
void drop_queue_locked(framelink_link *link)
{
    for (int i = link->queue_head; i != link->queue_tail; i = (i + 1) % link->queue_slot_count) {
        std::free(link->frame_queue[i].data);
        link->frame_queue[i] = {nullptr, 0, 0};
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

bool make_queue(framelink_link *link, int size)
{
    std::lock_guard lock(link->queue_mutex);
    // A ring that holds messages is kept even when size differs, because replacing it would leak
    // the copies its slots own.
    if (link->queue_slot_count == size + 1 || (link->frame_queue != nullptr && !queue_empty_locked(link)))
        return true;
    link->frame_queue.reset(new (std::nothrow) queue_entry[static_cast<size_t>(size) + 1]());
    // After a failed allocation the count is 0, so drop_queue skips the ring and a later
    // make_queue tries again.
    link->queue_slot_count = link->frame_queue != nullptr ? size + 1 : 0;
    link->queue_head = link->queue_tail = 0;
    return link->frame_queue != nullptr;
}

} // namespace link_internal
