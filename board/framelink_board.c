/* framelink_board.c -- the receiver, the sender and the CRC-32 of
 * framelink_board.h.
 *
 * The receiver follows the host's rules as framelink/reassembly.h states
 * and numbers them; in short, for each frame that passes its CRC ("full":
 * len 232 or more, the message goes on; "short": it ends):
 *   1 a full frame identical to the last good frame is skipped (while a
 *     message is taken its payload is compared with the buffer's last 232
 *     bytes; otherwise seq and a sum of len and payload stand for it); so is a short one
 *     when the last good frame closed a message given up, or closed with
 *     seq 0 one taken across the wrap (PREV_CLOSING);
 *   2 it continues the message when its seq is next_seq and fewer than 240
 *     bytes were discarded since the last good frame (the gap), or, with
 *     the message CRC, whatever the gap while a message is taken;
 *   3 a message being taken that it does not continue is dropped as a
 *     sequence break;
 *   4 judged as a start: seq above 0 is a stray; seq 0 after a full frame
 *     with seq 128 or more is ambiguous without the message CRC (it may be
 *     the old message's wrap) and let go with its frames; any other seq 0
 *     begins a message;
 *   5 len above 232 drops the message with the frames up to the next short;
 *   6 a message that outgrows the buffer is dropped and followed by seq to
 *     its end;
 *   7 with the message CRC, a completed message's last 4 bytes are checked
 *     and stripped.
 * Modes: AWAIT_START (the last good frame ended a message), TAKING,
 * FOLLOW_TO_END (an oversize message), DROP_TO_END (frames up to and
 * including the next short one go).
 */
#include "framelink_board.h"

#include <string.h>

#ifndef FLB_CRC_TABLE
#define FLB_CRC_TABLE 1
#endif

/* rx->state: the mode in bits 0-1, then the flags. */
enum { AWAIT_START, TAKING, FOLLOW_TO_END, DROP_TO_END, MODE_MASK = 3 };
enum { WAITING = 4, PREV_FULL = 8, MESSAGE_CRC = 16, PREV_CLOSING = 32 };
enum { HEADER0 = 0x55, HEADER1 = 0xAA, WRAP_GUARD = 128 };
#define HEADER_CRC 0xB016F118UL /* flb_crc32 of 0x55 0xAA: the CRC is continued over the rest */

/* Offsets in rx->frame, which holds a frame's bytes from offset 2 on. */
enum { F_SEQ = 0, F_LEN = 1, F_PAYLOAD = 2, F_CRC = 234 };

/* ------------------------------------------------------------- CRC-32 */

#if FLB_CRC_TABLE
static const uint32_t crc_table[256] = {
    0x00000000UL, 0x77073096UL, 0xee0e612cUL, 0x990951baUL, 0x076dc419UL, 0x706af48fUL,
    0xe963a535UL, 0x9e6495a3UL, 0x0edb8832UL, 0x79dcb8a4UL, 0xe0d5e91eUL, 0x97d2d988UL,
    0x09b64c2bUL, 0x7eb17cbdUL, 0xe7b82d07UL, 0x90bf1d91UL, 0x1db71064UL, 0x6ab020f2UL,
    0xf3b97148UL, 0x84be41deUL, 0x1adad47dUL, 0x6ddde4ebUL, 0xf4d4b551UL, 0x83d385c7UL,
    0x136c9856UL, 0x646ba8c0UL, 0xfd62f97aUL, 0x8a65c9ecUL, 0x14015c4fUL, 0x63066cd9UL,
    0xfa0f3d63UL, 0x8d080df5UL, 0x3b6e20c8UL, 0x4c69105eUL, 0xd56041e4UL, 0xa2677172UL,
    0x3c03e4d1UL, 0x4b04d447UL, 0xd20d85fdUL, 0xa50ab56bUL, 0x35b5a8faUL, 0x42b2986cUL,
    0xdbbbc9d6UL, 0xacbcf940UL, 0x32d86ce3UL, 0x45df5c75UL, 0xdcd60dcfUL, 0xabd13d59UL,
    0x26d930acUL, 0x51de003aUL, 0xc8d75180UL, 0xbfd06116UL, 0x21b4f4b5UL, 0x56b3c423UL,
    0xcfba9599UL, 0xb8bda50fUL, 0x2802b89eUL, 0x5f058808UL, 0xc60cd9b2UL, 0xb10be924UL,
    0x2f6f7c87UL, 0x58684c11UL, 0xc1611dabUL, 0xb6662d3dUL, 0x76dc4190UL, 0x01db7106UL,
    0x98d220bcUL, 0xefd5102aUL, 0x71b18589UL, 0x06b6b51fUL, 0x9fbfe4a5UL, 0xe8b8d433UL,
    0x7807c9a2UL, 0x0f00f934UL, 0x9609a88eUL, 0xe10e9818UL, 0x7f6a0dbbUL, 0x086d3d2dUL,
    0x91646c97UL, 0xe6635c01UL, 0x6b6b51f4UL, 0x1c6c6162UL, 0x856530d8UL, 0xf262004eUL,
    0x6c0695edUL, 0x1b01a57bUL, 0x8208f4c1UL, 0xf50fc457UL, 0x65b0d9c6UL, 0x12b7e950UL,
    0x8bbeb8eaUL, 0xfcb9887cUL, 0x62dd1ddfUL, 0x15da2d49UL, 0x8cd37cf3UL, 0xfbd44c65UL,
    0x4db26158UL, 0x3ab551ceUL, 0xa3bc0074UL, 0xd4bb30e2UL, 0x4adfa541UL, 0x3dd895d7UL,
    0xa4d1c46dUL, 0xd3d6f4fbUL, 0x4369e96aUL, 0x346ed9fcUL, 0xad678846UL, 0xda60b8d0UL,
    0x44042d73UL, 0x33031de5UL, 0xaa0a4c5fUL, 0xdd0d7cc9UL, 0x5005713cUL, 0x270241aaUL,
    0xbe0b1010UL, 0xc90c2086UL, 0x5768b525UL, 0x206f85b3UL, 0xb966d409UL, 0xce61e49fUL,
    0x5edef90eUL, 0x29d9c998UL, 0xb0d09822UL, 0xc7d7a8b4UL, 0x59b33d17UL, 0x2eb40d81UL,
    0xb7bd5c3bUL, 0xc0ba6cadUL, 0xedb88320UL, 0x9abfb3b6UL, 0x03b6e20cUL, 0x74b1d29aUL,
    0xead54739UL, 0x9dd277afUL, 0x04db2615UL, 0x73dc1683UL, 0xe3630b12UL, 0x94643b84UL,
    0x0d6d6a3eUL, 0x7a6a5aa8UL, 0xe40ecf0bUL, 0x9309ff9dUL, 0x0a00ae27UL, 0x7d079eb1UL,
    0xf00f9344UL, 0x8708a3d2UL, 0x1e01f268UL, 0x6906c2feUL, 0xf762575dUL, 0x806567cbUL,
    0x196c3671UL, 0x6e6b06e7UL, 0xfed41b76UL, 0x89d32be0UL, 0x10da7a5aUL, 0x67dd4accUL,
    0xf9b9df6fUL, 0x8ebeeff9UL, 0x17b7be43UL, 0x60b08ed5UL, 0xd6d6a3e8UL, 0xa1d1937eUL,
    0x38d8c2c4UL, 0x4fdff252UL, 0xd1bb67f1UL, 0xa6bc5767UL, 0x3fb506ddUL, 0x48b2364bUL,
    0xd80d2bdaUL, 0xaf0a1b4cUL, 0x36034af6UL, 0x41047a60UL, 0xdf60efc3UL, 0xa867df55UL,
    0x316e8eefUL, 0x4669be79UL, 0xcb61b38cUL, 0xbc66831aUL, 0x256fd2a0UL, 0x5268e236UL,
    0xcc0c7795UL, 0xbb0b4703UL, 0x220216b9UL, 0x5505262fUL, 0xc5ba3bbeUL, 0xb2bd0b28UL,
    0x2bb45a92UL, 0x5cb36a04UL, 0xc2d7ffa7UL, 0xb5d0cf31UL, 0x2cd99e8bUL, 0x5bdeae1dUL,
    0x9b64c2b0UL, 0xec63f226UL, 0x756aa39cUL, 0x026d930aUL, 0x9c0906a9UL, 0xeb0e363fUL,
    0x72076785UL, 0x05005713UL, 0x95bf4a82UL, 0xe2b87a14UL, 0x7bb12baeUL, 0x0cb61b38UL,
    0x92d28e9bUL, 0xe5d5be0dUL, 0x7cdcefb7UL, 0x0bdbdf21UL, 0x86d3d2d4UL, 0xf1d4e242UL,
    0x68ddb3f8UL, 0x1fda836eUL, 0x81be16cdUL, 0xf6b9265bUL, 0x6fb077e1UL, 0x18b74777UL,
    0x88085ae6UL, 0xff0f6a70UL, 0x66063bcaUL, 0x11010b5cUL, 0x8f659effUL, 0xf862ae69UL,
    0x616bffd3UL, 0x166ccf45UL, 0xa00ae278UL, 0xd70dd2eeUL, 0x4e048354UL, 0x3903b3c2UL,
    0xa7672661UL, 0xd06016f7UL, 0x4969474dUL, 0x3e6e77dbUL, 0xaed16a4aUL, 0xd9d65adcUL,
    0x40df0b66UL, 0x37d83bf0UL, 0xa9bcae53UL, 0xdebb9ec5UL, 0x47b2cf7fUL, 0x30b5ffe9UL,
    0xbdbdf21cUL, 0xcabac28aUL, 0x53b39330UL, 0x24b4a3a6UL, 0xbad03605UL, 0xcdd70693UL,
    0x54de5729UL, 0x23d967bfUL, 0xb3667a2eUL, 0xc4614ab8UL, 0x5d681b02UL, 0x2a6f2b94UL,
    0xb40bbe37UL, 0xc30c8ea1UL, 0x5a05df1bUL, 0x2d02ef8dUL,
};
#endif

uint32_t flb_crc32(uint32_t crc, const uint8_t *bytes, size_t n)
{
    size_t i;
    crc = ~crc;
    for (i = 0; i < n; ++i) {
#if FLB_CRC_TABLE
        crc = crc_table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
#else
        int k;
        crc ^= bytes[i];
        for (k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320UL & (0UL - (crc & 1UL)));
#endif
    }
    return ~crc;
}

static uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* ----------------------------------------------------------- receiver */

void flb_rx_init(struct flb_rx *rx, uint8_t *buf, size_t size, int options)
{
    memset(rx, 0, sizeof *rx);
    rx->buf = buf;
    rx->size = (uint16_t)(size > 0xFFFFu ? 0xFFFFu : size);
    rx->state = (uint8_t)(AWAIT_START | ((options & FLB_MESSAGE_CRC) ? MESSAGE_CRC : 0));
}

static unsigned mode_of(const struct flb_rx *rx)
{
    return rx->state & MODE_MASK;
}

static void set_mode(struct flb_rx *rx, unsigned mode)
{
    rx->state = (uint8_t)((rx->state & ~MODE_MASK) | mode);
}

static int is_short(unsigned len)
{
    return len < FLB_PAYLOAD_SIZE;
}

/* Bytes discarded outside a good frame: counted, and added to the gap. */
static void discard(struct flb_rx *rx, unsigned n)
{
    const unsigned gap = rx->gap + n; /* n is 1 or 2 */
    rx->count.bytes_discarded += (FLB_COUNTER_T)n;
    rx->gap = (uint8_t)(gap < FLB_FRAME_SIZE ? gap : FLB_FRAME_SIZE);
}

static void drop_message(struct flb_rx *rx, FLB_COUNTER_T *cause)
{
    rx->count.messages_dropped++;
    (*cause)++;
}

/* After the frame: a short one ended its message, a full one leaves the
 * rest of that message to drop. */
static void drop_rest(struct flb_rx *rx, unsigned seq, unsigned len)
{
    rx->length = 0;
    set_mode(rx, is_short(len) ? AWAIT_START : DROP_TO_END);
    rx->next_seq = (uint8_t)(is_short(len) ? 0 : seq + 1);
}

/* FNV-1a of the frame's len and payload (its first len bytes, at most
 * 232): what stands for the frame when the buffer holds nothing to compare.
 * Not its CRC: with the message CRC every one-frame message of one length
 * has the same frame CRC. */
static uint32_t payload_sum(const struct flb_rx *rx, unsigned len)
{
    uint32_t h = (2166136261UL ^ len) * 16777619UL;
    unsigned i;
    for (i = 0; i < len && i < FLB_PAYLOAD_SIZE; ++i)
        h = (h ^ rx->frame[F_PAYLOAD + i]) * 16777619UL;
    return h;
}

/* 1: a frame identical to the last good frame.  1a, a full one: while a
 * message is taken its payload is the last 232 bytes of the buffer;
 * otherwise seq and the sum of len and payload stand for the frame.  1b, a
 * short one, when the last good frame closed a message given up (or one
 * taken across the wrap): seq and the sum. */
static int is_repeat(const struct flb_rx *rx, unsigned seq, unsigned len)
{
    const uint8_t *a, *b;
    unsigned i;
    if (is_short(len))
        return (rx->state & PREV_CLOSING) && seq == rx->prev_seq && rx->prev_sum == payload_sum(rx, len);
    if (!(rx->state & PREV_FULL) || seq != rx->prev_seq)
        return 0;
    if (mode_of(rx) != TAKING)
        return rx->prev_sum == payload_sum(rx, len);
    if (len != FLB_PAYLOAD_SIZE || rx->length < FLB_PAYLOAD_SIZE)
        return 0;
    a = rx->buf + rx->length - FLB_PAYLOAD_SIZE;
    b = rx->frame + F_PAYLOAD;
    for (i = 0; i < FLB_PAYLOAD_SIZE; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

/* 7: checks and strips the message CRC; 0 when the message fails. */
static int message_crc_holds(struct flb_rx *rx)
{
    unsigned body;
    if (rx->length < 4)
        return 0;
    body = rx->length - 4u;
    if (flb_crc32(0, rx->buf, body) != get_le32(rx->buf + body))
        return 0;
    rx->length = (uint16_t)body;
    return 1;
}

/* Appends a frame with len 0..232 that belongs to the message being taken.
 * Returns 1 when it completed a message that is delivered, else 0. */
static int take_in_sequence(struct flb_rx *rx, unsigned seq, unsigned len)
{
    if ((size_t)rx->length + len > rx->size) { /* 6 */
        drop_message(rx, &rx->count.oversize_messages);
        rx->length = 0;
        set_mode(rx, is_short(len) ? AWAIT_START : FOLLOW_TO_END);
        rx->next_seq = (uint8_t)(is_short(len) ? 0 : seq + 1);
        return 0;
    }
    if (len > 0)
        memcpy(rx->buf + rx->length, rx->frame + F_PAYLOAD, len);
    rx->length = (uint16_t)(rx->length + len);
    if (!is_short(len)) {
        set_mode(rx, TAKING);
        rx->next_seq = (uint8_t)(seq + 1);
        return 0;
    }
    set_mode(rx, AWAIT_START);
    rx->next_seq = 0;
    if ((rx->state & MESSAGE_CRC) && !message_crc_holds(rx)) {
        rx->length = 0;
        drop_message(rx, &rx->count.message_crc_errors);
        return 0;
    }
    rx->count.messages_received++;
    rx->state |= WAITING;
    return 1;
}

/* A frame whose CRC is good, in rx->frame. */
static void take_good_frame(struct flb_rx *rx)
{
    const unsigned seq = rx->frame[F_SEQ];
    const unsigned len = rx->frame[F_LEN];
    const unsigned gap = rx->gap;
    const unsigned mode = mode_of(rx);
    const int prev_full_seq = (rx->state & PREV_FULL) ? rx->prev_seq : -1;
    const int message_crc = (rx->state & MESSAGE_CRC) != 0;
    int goes_on, begins, ambiguous, closing = 0;

    rx->count.frames_received++;
    rx->gap = 0;
    if (is_repeat(rx, seq, len)) { /* 1 */
        rx->count.repeated_frames++;
        return;
    }
    rx->state &= (uint8_t)~(PREV_FULL | PREV_CLOSING);
    if (!is_short(len))
        rx->state |= PREV_FULL;
    rx->prev_seq = (uint8_t)seq;

    /* 2, 3: does it continue the message (with the message CRC, a message
     * being taken ignores the gap); one being taken that it does not
     * continue is a sequence break. */
    goes_on = mode != AWAIT_START && seq == rx->next_seq &&
              (gap < FLB_FRAME_SIZE || (message_crc && mode == TAKING));
    if (mode == TAKING && !goes_on) {
        drop_message(rx, &rx->count.sequence_breaks);
        rx->length = 0;
        set_mode(rx, AWAIT_START);
    }
    /* 4: judged as a start. */
    begins = !goes_on && seq == 0 && (message_crc || prev_full_seq < WRAP_GUARD);
    ambiguous = !goes_on && seq == 0 && !begins;

    if (len > FLB_PAYLOAD_SIZE) { /* 5 */
        if ((goes_on && mode == TAKING) || begins)
            drop_message(rx, &rx->count.invalid_lengths);
        else if (ambiguous)
            rx->count.ambiguous_drops++;
        drop_rest(rx, seq, len);
        return;
    }
    if (goes_on) {
        if (mode == TAKING) {
            if (!take_in_sequence(rx, seq, len) || seq == 0)
                closing = 1;
        } else if (is_short(len)) { /* the message given up ends */
            drop_rest(rx, seq, len);
            closing = 1;
        } else {
            rx->next_seq = (uint8_t)(seq + 1);
        }
        if (closing && is_short(len))
            rx->state |= PREV_CLOSING;
        return;
    }
    if (begins) {
        rx->length = 0;
        take_in_sequence(rx, seq, len);
        return;
    }
    if (ambiguous)
        rx->count.ambiguous_drops++;
    else
        rx->count.stray_frames++;
    drop_rest(rx, seq, len);
}

/* One byte outside a frame's body: the header search.  Inside a frame the
 * byte is stored (the caller completes the frame). */
static void header_byte(struct flb_rx *rx, uint8_t b)
{
    if (rx->have >= 2) {
        rx->frame[rx->have - 2] = b;
        rx->have++;
    } else if (rx->have == 0) {
        if (b == HEADER0)
            rx->have = 1;
        else
            discard(rx, 1);
    } else if (b == HEADER1) {
        rx->have = 2;
    } else if (b == HEADER0) {
        discard(rx, 1); /* the earlier 0x55; this one may start it */
    } else {
        discard(rx, 2);
        rx->have = 0;
    }
}

/* The frame's 240 bytes are all here. */
static void frame_done(struct flb_rx *rx)
{
    const uint32_t crc = flb_crc32(HEADER_CRC, rx->frame, F_CRC);
    unsigned i;
    if (crc == get_le32(rx->frame + F_CRC)) {
        rx->have = 0;
        take_good_frame(rx);
        if (mode_of(rx) != TAKING) /* no buffer to compare the next frame with */
            rx->prev_sum = payload_sum(rx, rx->frame[F_LEN]);
        return;
    }
    /* The CRC failed: the header's 0x55 and 0xAA are discarded and the
     * search goes on through the frame's other bytes, so a real frame that
     * starts inside them is still found.  Its bytes move down in place:
     * the write position never passes the read position, and fewer than
     * 240 bytes remain, so no frame completes here. */
    rx->count.crc_errors++;
    discard(rx, 2);
    rx->have = 0;
    for (i = 0; i < FLB_FRAME_SIZE - 2; ++i)
        header_byte(rx, rx->frame[i]);
}

size_t flb_rx_feed(struct flb_rx *rx, const uint8_t *bytes, size_t n)
{
    size_t i = 0;
    while (i < n && !(rx->state & WAITING)) {
        const unsigned have = rx->have;
        if (have >= 2 && n - i > 1) {
            /* Inside a frame: take as much of it as is here in one copy. */
            size_t k = FLB_FRAME_SIZE - have;
            if (k > n - i)
                k = n - i;
            memcpy(rx->frame + (have - 2), bytes + i, k);
            i += k;
            rx->have = (uint8_t)(have + k);
        } else {
            header_byte(rx, bytes[i++]);
        }
        if (rx->have == FLB_FRAME_SIZE)
            frame_done(rx);
    }
    return i;
}

const uint8_t *flb_rx_message(const struct flb_rx *rx, size_t *len)
{
    if (!(rx->state & WAITING))
        return NULL;
    *len = rx->length;
    return rx->buf;
}

void flb_rx_release(struct flb_rx *rx)
{
    if (!(rx->state & WAITING))
        return;
    rx->state &= (uint8_t)~WAITING;
    rx->length = 0;
}

/* ------------------------------------------------------------- sender */

size_t flb_frame_count(size_t n)
{
    return n == 0 ? 0 : n / FLB_PAYLOAD_SIZE + 1;
}

/* Puts n bytes through put and adds them to *crc. */
static int emit(flb_put_fn put, void *ctx, const uint8_t *bytes, size_t n, uint32_t *crc)
{
    *crc = flb_crc32(*crc, bytes, n);
    return put(ctx, bytes, n);
}

int flb_send_frame(const uint8_t *msg, size_t n, size_t index, int options, flb_put_fn put, void *ctx)
{
    static const uint8_t zeros[29] = {0}; /* 232 = 8 * 29 */
    const size_t tail_n = (options & FLB_MESSAGE_CRC) ? 4 : 0;
    const size_t total = n + tail_n;
    uint8_t head[4], tail[4], crc_bytes[4];
    size_t offset, len, k;
    uint32_t crc = 0;
    int rc;

    if (index >= flb_frame_count(total))
        return -1;
    offset = index * FLB_PAYLOAD_SIZE;
    len = total - offset < FLB_PAYLOAD_SIZE ? total - offset : FLB_PAYLOAD_SIZE;
    head[0] = HEADER0;
    head[1] = HEADER1;
    head[2] = (uint8_t)index;
    head[3] = (uint8_t)len;
    if ((rc = emit(put, ctx, head, 4, &crc)) != 0)
        return rc;
    /* The payload: message bytes, then (with the message CRC) trailer bytes,
     * the trailer computed only for a frame that carries some of it. */
    k = offset < n ? (n - offset < len ? n - offset : len) : 0;
    if (k > 0 && (rc = emit(put, ctx, msg + offset, k, &crc)) != 0)
        return rc;
    if (k < len) {
        put_le32(tail, flb_crc32(0, msg, n));
        if ((rc = emit(put, ctx, tail + (offset + k - n), len - k, &crc)) != 0)
            return rc;
    }
    for (k = FLB_PAYLOAD_SIZE - len; k > 0; k -= len) {
        len = k < sizeof zeros ? k : sizeof zeros;
        if ((rc = emit(put, ctx, zeros, len, &crc)) != 0)
            return rc;
    }
    put_le32(crc_bytes, crc);
    return put(ctx, crc_bytes, 4);
}

int flb_send(const uint8_t *msg, size_t n, int options, flb_put_fn put, void *ctx)
{
    const size_t frames = flb_frame_count(n + ((options & FLB_MESSAGE_CRC) ? 4 : 0));
    size_t i;
    for (i = 0; i < frames; ++i) {
        const int rc = flb_send_frame(msg, n, i, options, put, ctx);
        if (rc != 0)
            return rc;
    }
    return 0;
}
