// receive_step.h -- bytes in, events and finished messages out: the one
// piece on the host that turns a line's bytes into messages.
//
// A receive_step owns a ring of received bytes, the frame_assembly of the
// message being taken, the room making before each read and the loop that
// takes every whole frame the ring holds.  The link's receive thread, a
// caller that waits in link_receive, msgprobe, the decoder fuzzer and the
// decoder benchmark all drive this same step; none has a loop of its own.
//
// Two modes:
//   receive_mode::link   the link's decoder (reassembly.h): CRC, seq order,
//                        the modes; reports frame_continues after a full
//                        frame and room_made when room is made;
//   receive_mode::probe  msgprobe's decoder (probe_parse_frame): no CRC and
//                        no seq check, a header_pos event after each search.
//
// The console: with a console_sink set, the step shows, in arrival order
// and each byte once, every byte of the line that it does not take as a
// frame that passed its CRC: the bytes before a header, the first byte of a
// false header (the rest are searched again and shown as they go), the bytes
// given up to make room, and the bytes held in the ring after the last frame
// once the owner calls receive_step_console_flush.  A byte is shown as soon
// as it can no longer begin a frame; only the bytes from a 0x55 that may
// start a header on wait, until the receiver decides or the owner flushes.
// Which bytes are frames is decided by the decoder alone, as without a
// console; a flush that shows held bytes of a frame still to come (a sender
// stalled inside a frame for longer than the owner's idle time) is the one
// way a frame's bytes reach the console.  Bytes dropped by
// receive_step_reset or receive_step_drop_stored are not shown.
// Without a console sink the step does what it does without one, and the
// only cost is one test per decoder call.
//
// Invariants: 0 <= assembly.length <= assembly.buffer.size(); the ring
// never holds more than its size; a message reported by step_result::message
// stays in the buffer (receive_step_message) until the next call that
// decodes, which starts the next message afresh.  0 <= console_shown <=
// stored bytes: the first console_shown stored bytes have been shown.
//
// Thread rules: none.  One thread at a time drives a step; the link hands
// it between threads under its own lock.  No locks, no I/O but the read
// callback, no allocation after receive_step_init.
#ifndef FRAMELINK_RECEIVE_STEP_H
#define FRAMELINK_RECEIVE_STEP_H

#include <cstdint>
#include <span>

#include "frame_codec.h"
#include "qo_ringbuffer.h"

enum class receive_mode : uint8_t { link, probe };

// What a call did.  receive_step_take answers only need_more or message;
// receive_step_one, one decoder call, any of the four.
enum class step_result : uint8_t {
    need_more,  // the stored bytes hold no further whole frame: read more
    message,    // a message is complete: receive_step_message() holds it
    frame,      // a frame was added; its message goes on
    progressed, // bytes were taken (garbage, a false header, a dropped frame), no frame added
};

// Where the step shows the bytes it does not take as frames: fn(ctx, bytes)
// for each run of them, in arrival order.  bytes is valid during the call
// only.  fn NULL: no console.
struct console_sink {
    void (*fn)(void *ctx, std::span<const uint8_t> bytes) = nullptr;
    void *ctx = nullptr;
};

struct receive_step {
    receive_mode mode = receive_mode::link;
    zu_ringbuf ring{};
    frame_assembly assembly{};
    frame_sink sink{};
    bool delivered = false; // the last call gave a message; the next starts afresh
    console_sink console{};
    int console_shown = 0;        // stored bytes at the front already shown
    bool console_flushed = false; // a flush showed bytes from a possible header on
};

int receive_step_init(receive_step *step, receive_mode mode, int ring_size, std::span<uint8_t> buffer,
                      frame_sink sink);
// Sets the step up with a ring of ring_size bytes (allocated here) and
// buffer, the caller's reassembly buffer, whose size is the longest message
// taken.  Events go to sink.  Returns 0, or -1 when the ring can't be
// allocated (errno ENOMEM; the step is left empty and may be freed).

void receive_step_free(receive_step *step);
// Frees the ring.  The step may be set up again.  Idempotent.

int receive_step_room(receive_step *step);
// Makes room for a frame's worth of bytes when the ring is full of bytes
// that can never become a frame (frame_ring_make_room), and returns the
// free space.  In link mode a discard is reported as room_made.

int receive_step_feed(receive_step *step, std::span<const uint8_t> bytes);
// Appends as many of bytes as the ring has room for (call receive_step_room
// first) and returns how many.  Decodes nothing.

int receive_step_read(receive_step *step, int max, int (*read)(void *ctx, uint8_t *buf, int n), void *ctx);
// Makes room, then reads at most max bytes (and no more than the room)
// straight into the ring: read is called for the ring's free run after its
// head and, only when that run was filled and room and max are left, once
// more for the run at its start.  Returns the count (0 when there was no
// room or nothing came), or read's negative result when its first call
// failed, with read's errno left as it was.  Decodes nothing.

step_result receive_step_one(receive_step *step);
// One decoder call: takes at most one frame.  Returns message, frame,
// progressed, or need_more when nothing was taken.

step_result receive_step_take(receive_step *step);
// Takes frames until a message is complete (message) or the stored bytes
// hold no further whole frame (need_more).  Call it again after a message:
// more may be stored.

std::span<const uint8_t> receive_step_message(const receive_step *step);
// The message the last call completed; empty when it completed none.

int receive_step_stored(const receive_step *step);
// Bytes in the ring not yet taken.

void receive_step_reset(receive_step *step);
// The line was lost or cleared: the bytes stored are dropped, and the
// message being taken with them (reported as message_dropped in link mode
// when one was begun), so the next bytes start as a fresh line.

void receive_step_drop_stored(receive_step *step);
// Drops the bytes stored, keeping the assembly: msgprobe between messages.

void receive_step_set_console(receive_step *step, console_sink console);
// Shows the bytes not taken as frames to console from now on (fn NULL: no
// longer).  Bytes already stored are shown as if they had just come.

int receive_step_console_held(const receive_step *step);
// Stored bytes not yet shown: those from a possible header on, waiting for
// the receiver to decide.  0 without a console.

int receive_step_console_flush(receive_step *step);
// The line has been quiet: shows every held byte now, and returns how many.
// The bytes stay in the ring for the decoder, which still takes a frame
// that completes from them.

#endif // FRAMELINK_RECEIVE_STEP_H
