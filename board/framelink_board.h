/* framelink_board.h -- framelink for a board's firmware: the receiver, the
 * sender and the CRC-32, in C99 with no heap, no threads and nothing from
 * the C library but memcpy and memset.
 *
 * The line carries messages in frames of 240 bytes:
 *   0   0x55  1   0xAA  (the header)
 *   2   seq   frame number within its message, 0 first, wrapping 255 -> 0
 *   3   len   valid payload bytes, 0 to 232
 *   4   232 payload bytes, zero after the first len
 *   236 CRC-32 (zlib's crc32 from 0) of bytes 0..235, least significant
 *       byte first
 * A frame with len 232 says the message continues, any shorter one ends it;
 * a message whose length is a positive multiple of 232 is closed by an
 * extra frame with len 0.
 *
 * Invariants.  All receiver state lives in the caller's struct flb_rx; the
 * message buffer and its size are the caller's too.  0 <= length <= size;
 * the receiver never writes past the buffer.  A message is handed over
 * whole or not at all: a fragment (a message whose start or end was lost,
 * or one that outgrew the buffer) is dropped and counted, never delivered.
 * The receiver follows the host's rules frame for frame (framelink's
 * reassembly.h states them): the same bytes in give the same messages and
 * the same counts.
 *
 * Threads and interrupts.  None are started.  One flb_rx belongs to one
 * context at a time: flb_rx_feed may be called from an interrupt handler
 * and flb_rx_message / flb_rx_release from the main loop, because while a
 * message waits feed takes no byte and touches nothing the main loop reads
 * (mask the receive interrupt while calling release, or call it with the
 * interrupt masked).  The sender keeps no state: any context may send, as
 * long as its put callback is safe there.
 *
 * Options, as macros when compiling framelink_board.c (and, for the counter
 * width, every file that includes this header):
 *   FLB_CRC_TABLE    1 (default): a 1 KB table in flash; 0: bitwise, no table
 *   FLB_COUNTER_T    the counters' type, default uint32_t; uint16_t saves
 *                    24 bytes of RAM and wraps after 65535 events
 */
#ifndef FRAMELINK_BOARD_H
#define FRAMELINK_BOARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLB_FRAME_SIZE 240
#define FLB_PAYLOAD_SIZE 232

#ifndef FLB_COUNTER_T
#define FLB_COUNTER_T uint32_t
#endif

/* What the receiver counted, with the names and meanings of the host
 * link's receive-side counters.  Counts wrap at the type's width. */
struct flb_counters {
    FLB_COUNTER_T messages_received;  /* messages completed and handed over */
    FLB_COUNTER_T frames_received;    /* frames that passed their CRC */
    FLB_COUNTER_T crc_errors;         /* candidate frames whose CRC failed */
    FLB_COUNTER_T sequence_breaks;    /* messages dropped: a frame out of sequence, or damage between two */
    FLB_COUNTER_T invalid_lengths;    /* messages dropped: a frame with len above 232 */
    FLB_COUNTER_T oversize_messages;  /* messages dropped: longer than the buffer */
    FLB_COUNTER_T message_crc_errors; /* messages dropped: their message CRC failed */
    FLB_COUNTER_T messages_dropped;   /* messages dropped, for any of those causes */
    FLB_COUNTER_T ambiguous_drops;    /* a seq 0 that may be a wrap, let go */
    FLB_COUNTER_T repeated_frames;    /* frames identical to the one before, skipped */
    FLB_COUNTER_T stray_frames;       /* good frames that neither start nor continue a message */
    FLB_COUNTER_T bytes_discarded;    /* bytes outside any good frame */
};

/* The receiver.  Fill it with flb_rx_init; read count and the fields the
 * comments name, write none of them. */
struct flb_rx {
    uint8_t *buf;              /* the caller's message buffer */
    uint32_t prev_sum;         /* a sum of the last good frame's len and payload, when no message was taken after it */
    uint16_t size;             /* its size (at most 65535 bytes used) */
    uint16_t length;           /* bytes of the current message in buf */
    struct flb_counters count;
    uint8_t have;              /* bytes of the frame being gathered, 0..239 */
    uint8_t state;             /* the mode, a message waits, the last good frame full or closing, message CRC */
    uint8_t next_seq;          /* seq the next frame of the message must carry */
    uint8_t prev_seq;          /* the seq of the last good frame */
    uint8_t gap;               /* bytes discarded since the last good frame, at most 240 */
    uint8_t frame[FLB_FRAME_SIZE - 2]; /* the frame's bytes after its header */
};

/* Options of both ends (an int of flags, 0 for none). */
#define FLB_MESSAGE_CRC 1
/* Every message carries its message CRC: zlib's crc32 of the message's
 * bytes, 4 bytes, least significant first, after them, as a Link with
 * message_crc sends and expects.  The sender appends it; the receiver checks
 * and strips it when the message completes, and drops a message that fails
 * (or is shorter than 4 bytes), counted in message_crc_errors.  Both ends
 * must agree: a peer without it sees 4 more bytes in every message. */

void flb_rx_init(struct flb_rx *rx, uint8_t *buf, size_t size, int options);
/* Makes rx a receiver on a fresh line, taking messages into buf, whose size
 * (a size above 65535 is taken as 65535) bounds a message, its message CRC
 * included: with FLB_MESSAGE_CRC messages of up to size - 4 bytes arrive.
 * Counters start at 0.  Call it again to start over (what was gathered is
 * forgotten, the counts too). */

size_t flb_rx_feed(struct flb_rx *rx, const uint8_t *bytes, size_t n);
/* Gives the receiver n bytes from the line, any number at a time: one from
 * a receive interrupt, a block from DMA.  Returns how many it took: n, or
 * fewer when a message was completed (it stops right after that message's
 * last byte) or was already waiting (then 0).  Give the rest again after
 * flb_rx_release.  Bytes are never lost inside the receiver: what it does
 * not take stays the caller's.  Never blocks, never calls out. */

const uint8_t *flb_rx_message(const struct flb_rx *rx, size_t *len);
/* The completed message, when one waits: returns buf and sets *len to its
 * length (0 for an empty message).  NULL when none waits (*len untouched).
 * The bytes stay put until flb_rx_release. */

void flb_rx_release(struct flb_rx *rx);
/* Hands the waiting message's buffer back to the receiver, which takes
 * bytes again.  Does nothing when no message waits. */

typedef int (*flb_put_fn)(void *ctx, const uint8_t *bytes, size_t n);
/* Writes n bytes to the line; returns 0, or non-zero to stop the send. */

size_t flb_frame_count(size_t n);
/* Frames the sender writes for a message of n bytes: one per 232 bytes or
 * part of them, plus a closing len 0 frame when n is a positive multiple of
 * 232.  0 for an empty message. */

int flb_send(const uint8_t *msg, size_t n, int options, flb_put_fn put, void *ctx);
/* Writes the message msg[0..n) (with FLB_MESSAGE_CRC, followed by its
 * message CRC), its frames back to back, the closing frame of a multiple of
 * 232 included; an empty message without the option writes nothing.
 * Returns 0, or put's non-zero result at the first failure. */

int flb_send_frame(const uint8_t *msg, size_t n, size_t index, int options, flb_put_fn put, void *ctx);
/* Writes frame number index (0-based, below flb_frame_count(n), or
 * flb_frame_count(n + 4) with FLB_MESSAGE_CRC) of that message through put,
 * in a few calls (header, payload, padding, CRC), with no 240-byte buffer:
 * for a caller that paces its frames.  Returns 0, -1 for an index out of
 * range (nothing written), or put's non-zero result (the frame may be cut
 * short). */

uint32_t flb_crc32(uint32_t crc, const uint8_t *bytes, size_t n);
/* zlib's crc32: continues crc (0 to start) over n bytes. */

#ifdef __cplusplus
}
#endif

#endif /* FRAMELINK_BOARD_H */
