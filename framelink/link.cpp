// The link: receive thread, reassembly, message queue and paced sender.
//
// Received bytes go zu_serial_read -> ring_buffer -> parse_frame ->
// output_data; a completed message is copied to the heap and put into
// frame_queue, where link_receive takes it.  Sent messages go link_send ->
// send_buffer -> zu_serial_write, one frame per link_frame_interval_us.
#include "link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

void sleep_us(int us)
{
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Waits until the port has bytes to read, at most link_idle_wait_ms.  A
// port that can't be waited on (an error or hang-up on the line, or a
// descriptor poll does not take) gets the plain pass interval, so the loop
// never spins.
void wait_for_input(framelink_link *link)
{
    pollfd pfd{link->serial_port.fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, link_idle_wait_ms);
    if (ready < 0 || (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))))
        sleep_us(link_poll_interval_us);
}

// Hands the message that parse_frame has just completed to the queue.  The
// copy is made and every trace line written outside queue_mutex, which is
// held only to test for room and fill one slot.
void queue_message(framelink_link *link)
{
    const int length = link->assembly.length;
    link->assembly.length = 0;

    uint8_t *copy = nullptr; // an empty message is queued with no block
    if (length > 0) {
        copy = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(length)));
        if (copy == nullptr) {
            frame_trace("Out of memory, dropping message!\n");
            return;
        }
        std::memcpy(copy, link->output_data, static_cast<size_t>(length));
    }
    frame_trace("output_len2: %d\n", length);

    bool queued = false;
    {
        std::lock_guard lock(link->queue_mutex);
        if ((link->queue_tail + 1) % queue_slots != link->queue_head) {
            link->frame_queue[link->queue_tail] = {copy, length};
            link->queue_tail = (link->queue_tail + 1) % queue_slots;
            queued = true;
        }
    }
    if (!queued) {
        frame_trace("Queue is full, dropping frame!\n");
        std::free(copy);
    }
}

// Frees every queued copy and empties the queue.
void drop_queue(framelink_link *link)
{
    std::lock_guard lock(link->queue_mutex);
    for (int i = link->queue_head; i != link->queue_tail; i = (i + 1) % queue_slots) {
        std::free(link->frame_queue[i].data);
        link->frame_queue[i] = {nullptr, 0};
    }
    link->queue_head = 0;
    link->queue_tail = 0;
}

// Gives back what an earlier, failed link_open left taken.
void release_port_and_ring(framelink_link *link)
{
    if (link->serial_port.fd >= 0) {
        close(link->serial_port.fd);
        link->serial_port.fd = -1;
    }
    zu_ringbuf_free(&link->ring_buffer);
}

} // namespace

int link_open(framelink_link *link, const char *device)
{
    if (link->open)
        return link_already_open;
    release_port_and_ring(link);

    if (zu_serial_init(&link->serial_port, device) != 0)
        return link_no_port;
    if (zu_ringbuf_init(&link->ring_buffer, link_ring_size) != 0)
        return link_no_ring;

    link->assembly = frame_assembly{};
    link->assembly.buffer = std::span<uint8_t>(link->output_data);
    link->stop_receiving = false;
    try {
        link->receive_thread = std::thread(receive_thread_func, link);
    } catch (const std::system_error &) {
        return link_no_thread;
    }
    link->open = true;
    return link_ok;
}

void receive_thread_func(framelink_link *link)
{
    uint8_t chunk[link_read_chunk];
    while (!link->stop_receiving) {
        // Read no more than the ring can take, so no chunk is read and lost.
        const int room = frame_ring_make_room(&link->ring_buffer, link_read_chunk);
        const int want = std::min(room, link_read_chunk);
        int n = 0;
        if (want > 0) {
            n = zu_serial_read(&link->serial_port, chunk, want);
            if (n > 0)
                zu_ringbuf_append(&link->ring_buffer, chunk, n);
        }

        const int stored = zu_ringbuf_available_data(&link->ring_buffer);
        const int result = parse_frame(&link->ring_buffer, &link->assembly, frame_decoder::link);
        if (result == 1)
            queue_message(link);
        else if (result == 0)
            frame_trace("Parsed data length: %d\n", link->assembly.length);

        // Nothing read and nothing taken from the ring: nothing can change
        // until bytes arrive, so wait for them rather than poll.
        if (n > 0 || zu_ringbuf_available_data(&link->ring_buffer) != stored)
            sleep_us(link_poll_interval_us);
        else
            wait_for_input(link);
    }
}

int link_send(framelink_link *link, std::span<const uint8_t> message)
{
    if (!link->open)
        return link_not_open;

    std::lock_guard lock(link->send_mutex);
    const size_t frames = frame_count(message.size());
    for (size_t i = 0; i < frames; ++i) {
        // frame_counter runs 0, 1, ... with i, so it is the frame's seq.
        const int len = build_message_frame(link->send_buffer, message, i);
        link->data_len = static_cast<uint8_t>(len);
        if (zu_serial_write(&link->serial_port, link->send_buffer, frame_size) != 0) {
            link->frame_counter = 0;
            return link_failed;
        }
        ++link->frame_counter;
        sleep_us(link_frame_interval_us);
    }
    link->frame_counter = 0;
    return link_ok;
}

int link_receive(framelink_link *link, uint8_t **data, int *length)
{
    std::lock_guard lock(link->queue_mutex);
    if (link->queue_head == link->queue_tail)
        return -1;
    queue_entry &slot = link->frame_queue[link->queue_head];
    *data = slot.data;
    *length = slot.length;
    slot = {nullptr, 0};
    link->queue_head = (link->queue_head + 1) % queue_slots;
    return 0;
}

void link_close(framelink_link *link)
{
    link->stop_receiving = true;
    if (link->receive_thread.joinable())
        link->receive_thread.join();
    release_port_and_ring(link);
    drop_queue(link);
    link->assembly = frame_assembly{};
    link->frame_counter = 0;
    link->data_len = 0;
    link->open = false;
}
