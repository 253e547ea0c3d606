// reassembly.h -- the link's decoder: CRC check, seq order and message
// reassembly over a frame_assembly (frame_codec.h).
//
// Modes of the assembly and the moves between them, for each frame that
// passes its CRC with len 0..232 ("short": len below 232, it ends a message):
//   await_start   the last good frame ended a message (or none came yet).
//                 seq 0 starts a message (-> taking, or -> await_start when
//                 short).  Any other seq is a break: its message's start
//                 was lost (-> drop_to_end, or stay when short).
//   taking        a message is being taken, next_seq is due.  In sequence:
//                 append (a short frame completes it -> await_start); a
//                 message that outgrows the buffer is dropped (too long ->
//                 follow_to_end, or await_start when that frame was short).
//                 Out of sequence: a break, the partial message is dropped,
//                 and the frame is judged as a start (see below).
//   follow_to_end a message too long for the buffer is followed by seq, the
//                 wrap after a full seq 255 included, to its short last frame
//                 (-> await_start).  A gap drops the following: the frame is
//                 judged as a start.
//   drop_to_end   frames are dropped up to and including the next short one
//                 (-> await_start), or a seq 0 judged a start.
// A frame with len above 232 (CRC good) drops the message (-> drop_to_end).
// Judged as a start: a seq 0 frame that breaks a sequence starts a new
// message, unless the last good frame was full with seq 128 or more; then it
// could be the seq wrap of the old message after a run of lost frames, so it
// is dropped with the frames up to the next end of a message (an ambiguous
// drop).  So the tail of a long message is never delivered as a message of
// its own unless 128 or more of its frames in a row are lost, a loss that
// an 8-bit seq cannot see past anyway (a run of 256 looks like no loss).
// With a buffer of at most link_max_message_limit bytes no message being
// taken reaches a full seq 255, so a wrap is only ever seen when following.
//
// Thread rules: none; one thread owns a ring and its assembly.
#ifndef FRAMELINK_REASSEMBLY_H
#define FRAMELINK_REASSEMBLY_H

#include "frame_codec.h"
#include "qo_ringbuffer.h"

// The last good full frame's seq from which a seq 0 is ambiguous.
inline constexpr int reassembly_wrap_guard = 128;

int reassembly_parse_frame(zu_ringbuf *ring, frame_assembly *msg, frame_sink sink);
// Takes at most one frame from ring.  Returns
//   -1  no frame was added to the message: too few bytes, no header, an
//       incomplete frame, or a frame that was dropped;
//    0  a full frame was appended; the message continues;
//    1  the last frame was appended; buffer holds msg->length bytes of the
//       whole message.  The caller sets msg->length to 0 before the next.
// Bytes before a header are discarded (skipped).  After a CRC failure only
// the false header's first byte is discarded (skipped 1), so a real frame
// behind a stray 0x55 0xAA is still found.  Every step's events go to sink
// in the order they happen: crc_mismatch, seq_break, invalid_len, too_long,
// frame_taken, message_done, ignored, message_dropped (once for each
// message given up), ambiguous_drop.

void reassembly_reset(frame_assembly *msg);
// Drops the partial message and waits for a start, as on a fresh line.

#endif // FRAMELINK_REASSEMBLY_H
