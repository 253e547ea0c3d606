// link.h -- one framed link over one serial port: the receive thread, the
// reassembly state, the queue of completed messages and the paced sender.
//
// A framelink_link is a plain record; link_open takes its resources and
// starts its receive thread, link_close (used by tests, never by the Python
// module, whose link lasts for the life of the process) gives them back.
//
// Data path: zu_serial_read -> ring_buffer -> parse_frame -> output_data ->
// frame_queue -> link_receive.  And: link_send -> send_buffer ->
// zu_serial_write, one frame per frame_interval_us.
//
// Thread rules:
//   - the receive thread alone touches ring_buffer, output_data and
//     assembly once link_open has started it;
//   - frame_queue, queue_head and queue_tail are shared between the receive
//     thread and link_receive under queue_mutex, which is held only to
//     insert or take one slot: never during serial I/O, allocation or
//     tracing;
//   - send_buffer, frame_counter and data_len belong to link_send under
//     send_mutex, so concurrent sends go out whole, one after another;
//   - serial_port is read by the receive thread while link_send writes
//     through it, without a lock;
//   - link_open and link_close are not to race with each other or with
//     the other calls.
// Queue invariant: slots from queue_head (inclusive) to queue_tail
// (exclusive), modulo queue_slots, each own a heap copy of one message;
// empty when queue_head == queue_tail, full when (queue_tail + 1) %
// queue_slots == queue_head, so at most queue_slots - 1 messages wait.
#ifndef FRAMELINK_LINK_H
#define FRAMELINK_LINK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "frame_codec.h"
#include "qo_ringbuffer.h"
#include "qo_serial.h"

inline constexpr int link_ring_size = 10240;
inline constexpr int link_message_capacity = 8192;
inline constexpr int link_read_chunk = 240;
inline constexpr int queue_slots = 1024;
inline constexpr int link_frame_interval_us = 80000;
inline constexpr int link_poll_interval_us = 1000;
// Longest wait of an idle receive thread for the port to have bytes; it
// wakes as soon as bytes arrive, and sees stop_receiving within this time.
inline constexpr int link_idle_wait_ms = 50;

// link_open's failures, each distinct so the Python layer can name it.
enum link_status {
    link_ok = 0,
    link_failed = -1,       // a write failed
    link_no_port = -2,      // the port can't be opened
    link_no_ring = -3,      // the ring buffer can't be allocated
    link_no_thread = -4,    // the receive thread can't be started
    link_already_open = -5, // link_open on an open link
    link_not_open = -6,     // link_send on a link that is not open
};

struct queue_entry {
    uint8_t *data; // heap copy of one message (malloc), NULL for none
    int length;    // its size in bytes
};

struct framelink_link {
    zu_serial_port serial_port{-1};
    zu_ringbuf ring_buffer{};
    uint8_t output_data[link_message_capacity]{};
    frame_assembly assembly{};

    queue_entry frame_queue[queue_slots]{};
    int queue_head = 0;
    int queue_tail = 0;
    std::mutex queue_mutex;

    std::atomic<bool> stop_receiving{false};
    std::atomic<bool> open{false};
    std::thread receive_thread;

    std::mutex send_mutex;
    uint8_t send_buffer[frame_size]{};
    uint8_t frame_counter = 0;
    uint8_t data_len = 0;
};

int link_open(framelink_link *link, const char *device);
// Opens device with zu_serial_init, creates the 10240-byte ring and starts
// the receive thread.  Returns link_ok, or link_no_port, link_no_ring,
// link_no_thread (whatever was taken before the failure stays taken, as
// the caller may report it and go on; the next link_open gives it back
// before trying again), or link_already_open, which changes nothing.

int link_send(framelink_link *link, std::span<const uint8_t> message);
// Writes message as frames by the sender's rule, sleeping
// link_frame_interval_us after each frame, the last included; an empty
// message writes nothing.  Blocks the calling thread for about 80 ms per
// frame and holds send_mutex throughout.  Returns link_ok, link_failed
// when a write fails (frames already written stay sent, the rest are not
// sent, and the next message starts at seq 0 all the same), or
// link_not_open.

int link_receive(framelink_link *link, uint8_t **data, int *length);
// Takes the oldest queued message: *data (malloc'ed, the caller frees it;
// NULL for an empty message is allowed) and *length.  Returns 0, or -1
// when the queue is empty.  Never waits for a message, only for
// queue_mutex.

void link_close(framelink_link *link);
// Stops and joins the receive thread, closes the port, frees the ring and
// every queued message.  The link can be opened again afterwards.  Safe on
// a link that is not open.

void receive_thread_func(framelink_link *link);
// The receive loop, run by link_open's thread until stop_receiving: read
// up to 240 bytes, append them to the ring, call parse_frame once, queue a
// completed message, sleep link_poll_interval_us.  A pass that read nothing
// and left the ring as it was waits instead for the port to have bytes (at
// most link_idle_wait_ms), so an idle link costs no CPU and a frame that
// arrives is taken at once.

#endif // FRAMELINK_LINK_H
