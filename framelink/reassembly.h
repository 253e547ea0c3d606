// reassembly.h -- the link's decoder: CRC check, seq order and message
// reassembly over a frame_assembly (frame_codec.h).
//
// The receiver's rules.  They are stated here so that another receiver (the
// board library) can follow them exactly; "full" means len 232 or more (the
// message goes on), "short" len below 232 (it ends the message).
//
// Bytes that are not part of a good frame are discarded: those before a
// header, the first byte of a header whose 240 bytes fail their CRC, and
// header-less bytes given up to make room (reassembly_discarded).  The GAP is
// the count of bytes discarded since the last frame that passed its CRC.
//
// For each frame that passes its CRC, in this order (docs/wire.md numbers
// them the same way, each with the smallest stream that shows it):
//  1. Repeat.  A frame identical to the last good frame is skipped
//     (repeated_frame) and changes nothing but the gap, which restarts.
//     a. A full frame (len 232 or more, so len above 232 too).  Two
//        consecutive frames of one message never carry the same seq (past
//        256 frames two of one message do, 256 apart, never side by side),
//        and a sender cut after a frame that sends the same message again
//        gives the same message either way.  While a message is being taken
//        the frames are compared byte for byte: the last good frame was
//        full, so its 232 payload bytes are the last 232 of the buffer, and
//        equal seq, len and payload make the CRC equal too.  While a message
//        is followed or dropped the buffer holds nothing, and a frame with
//        the same seq and the same sum of len and payload (prev_sum,
//        FNV-1a) as the last good frame is taken to be it.  The frame's CRC
//        field would not do: with message_crc a frame that holds a whole
//        message ends with the CRC-32 of the bytes before it, and CRC-32
//        being linear, every such frame of one length has the same CRC.
//     b. A short frame, by seq and the sum of len and payload, when the last good frame
//        closed a message it continued (prev_closing_seq) and that message
//        was followed, dropped or failed rather than delivered, or the
//        closing frame's seq is 0 (a buffer of more than 256 frames took the
//        message across its wrap).  Without it the repeat of a closing frame
//        with seq 0 would begin a one-frame message.  The cost: a one-frame
//        message taken in sequence as such a closing frame (the real one
//        lost) makes a copy of it that comes next a repeat.  Any other short frame
//        is no repeat: a one-frame message sent twice is two messages, a
//        delivered message's last frame sent again is a stray (4), and so is
//        the repeat of a seq 0 let go as ambiguous (it may have been a
//        one-frame message, and its twin the next one).
//  2. Continues.  In the modes taking, follow_to_end and drop_to_end the
//     frame continues the message when its seq is next_seq (after 255 comes
//     0) and the gap is below 240.  A gap of 240 or more, a whole frame's
//     worth of damage, breaks the message even when the seq runs on: a
//     sender puts nothing between the frames of one message, so frames were
//     lost there, and the frames after them may be another message's.  With
//     message_crc a message being taken ignores the gap: its CRC catches
//     what the gap guards against.  This comes before 4: a seq 0 in
//     sequence after a full 255 continues and is never ambiguous.
//  3. A message being taken that is not continued is dropped as a sequence
//     break (seq_break when the seq is wrong, gap_break when only the gap
//     is), a frame with len above 232 included, and the frame is judged as
//     a start (4).
//  4. Judged as a start (a frame in await_start, or one that does not
//     continue the message in any other mode):
//       - seq above 0, len up to 232: a stray (stray_frame): it neither
//         starts nor continues a message; its message's start was lost.  Its
//         frames that follow are dropped (drop_to_end) when it is full, up
//         to a break of their own (2), after which the next frame is judged
//         again.  In await_start it still writes its "Sequence break!"
//         trace line.
//       - seq 0 after a full last good frame with seq 128 or more, without
//         message_crc: ambiguous (ambiguous_drop), whatever the gap: it may
//         be the old message's seq wrap after frames lost, with a trace or
//         without one, so it is let go with the frames up to the next short
//         one.  The peer that sends a message of 232 * k bytes (k mod 256
//         from 129 to 255) without its closing frame loses its next message
//         here, counted.  With message_crc it begins a message, and the
//         message CRC decides (a wrap's tail fails it).
//       - any other seq 0: a new message begins.
//  5. A frame with len above 232 (invalid_len, its "Invalid frame length"
//     line) drops the message it continues, or begins and drops one when
//     judged as a start with seq 0 (cause invalid_len); with seq above 0 and
//     no message it counts nothing but the frame (it is no stray).  Either
//     way the frames up to the next short one are dropped.
//  6. A message that outgrows the buffer is dropped (too_long) and followed
//     by seq (follow_to_end), the wrap after a full 255 included, to its
//     short last frame.  It is counted once however often its seq wraps.
//  7. With message_crc set, a message that completes is checked: its last 4
//     bytes must be zlib's crc32 of the bytes before them, least
//     significant first.  They are stripped; a message that fails, or is
//     shorter than 4 bytes, is dropped (cause message_crc).
//
// Once per message: every message begun (a seq 0 frame taken as a start in
// 4 or 5) ends in exactly one of: message_done (delivered, unless the
// caller drops it), or message_dropped with one cause.  A seq 0 that is let
// go as ambiguous is counted once as an ambiguous_drop.  Nothing else counts
// a message: strays, repeats and the frames of a message being followed or
// dropped do not.  Every good frame is reported exactly once, as one of
// frame_taken, ignored, stray_frame, repeated_frame or invalid_len.
//
// What a single damage event can do (one run of lost frames, one repeat,
// one flipped bit, one cut frame, one burst of garbage): drop the messages
// it touches and, through a break, the next one when that is an ambiguous
// seq 0 (4); never deliver a fragment or a join, with one exception the
// format cannot see: the splice.  Message M loses its last frames and the
// next message N as many of its first frames as M kept, all vanished
// without a trace (no byte of them arrives, as when a USB packet is lost
// whole), so the seq runs on with no gap; M's head joined to N's tail is
// delivered as one message.
// Beyond single events, and beyond the 8-bit seq: a run of 128 or more
// frames lost in a row that ends at a frame 255 leaves a seq 0 after a full
// frame below 128, which begins a message, and a run of 256 looks like no
// loss at all; a seq 0 closing frame let go as ambiguous and then repeated
// begins a one-frame message.  A message of exactly 256 * 232 * j bytes
// with no closing frame joins its next message's seq 0 as its own wrap:
// that next message goes with it, counted by nobody.
// message_crc catches all of these (a false message gets through with odds
// of 2^-32), but not chosen content: a message that carries a valid frame
// image is a frame when the header before it is damaged (docs/promises.md).
//
// Thread rules: none; one thread owns a ring and its assembly.  The
// assembly holds no pointer but its buffer and may be copied or reset at
// any time between calls.
#ifndef FRAMELINK_REASSEMBLY_H
#define FRAMELINK_REASSEMBLY_H

#include "frame_codec.h"
#include "qo_ringbuffer.h"

// The last good full frame's seq from which a seq 0 that continues no
// message is ambiguous (without message_crc).
inline constexpr int reassembly_wrap_guard = 128;

int reassembly_parse_frame(zu_ringbuf *ring, frame_assembly *msg, frame_sink sink);
// Takes at most one frame from ring.  Returns
//   -1  no message grew: too few bytes, no header, an incomplete frame, a
//       frame that was dropped, skipped or stray, or a last frame whose
//       message failed its message CRC;
//    0  a full frame was appended; the message continues;
//    1  the last frame was appended; buffer holds msg->length bytes of the
//       whole message (its message CRC stripped).  The caller sets
//       msg->length to 0 before the next.
// Bytes before a header are discarded (skipped).  After a CRC failure only
// the false header's first byte is discarded (skipped 1), so a real frame
// behind a stray 0x55 0xAA is still found.  Every step's events go to sink
// in the order they happen: skipped, crc_mismatch, repeated_frame,
// seq_break or gap_break, message_dropped (for the message broken),
// invalid_len, too_long, frame_taken, message_done, ambiguous_drop,
// stray_frame, ignored, message_dropped (for the message begun and given up).

void reassembly_discarded(frame_assembly *msg, int bytes);
// Tells the assembly that bytes were discarded outside reassembly_parse_frame
// (room made in a full ring): they count in the gap.

void reassembly_reset(frame_assembly *msg);
// Drops the partial message and waits for a start, as on a fresh line.
// Keeps buffer and message_crc.  The caller counts the partial message.

#endif // FRAMELINK_REASSEMBLY_H
