/* qo_ringbuffer.h -- fixed-capacity FIFO of bytes.
 *
 * A zu_ringbuf sits between the serial reads, which deliver bytes in chunks
 * of any size, and the frame decoder, which looks for a two-byte header and
 * then takes exactly one frame at a time.
 *
 * Invariants, while storage exists:
 *   - 0 <= head < size and 0 <= tail < size;
 *   - head is where the next byte is written, tail is the oldest stored byte;
 *   - stored bytes = size when full, else (head - tail + size) % size, so
 *     head == tail means empty when !full and full when full;
 *   - the whole capacity is usable: the full flag, not a spare slot, tells
 *     full from empty.
 * Appends and removals are all-or-nothing: an operation that can't be done
 * whole returns -1 and changes nothing.  Offsets reported by the search and
 * taken by peek are counted from tail, never storage indexes.
 *
 * Thread rules: none.  A record is used by one thread at a time; the caller
 * serialises access if it shares one.
 */
#ifndef QO_RINGBUFFER_H
#define QO_RINGBUFFER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zu_ringbuf {
    uint8_t *buffer; /* storage of size bytes, owned by the record; NULL when none */
    int32_t size;    /* capacity in bytes */
    int32_t head;    /* index at which the next byte is written */
    int32_t tail;    /* index of the oldest stored byte */
    bool full;       /* true when exactly size bytes are stored */
} zu_ringbuf;

int zu_ringbuf_init(zu_ringbuf *rb, int size);
/* Allocates size bytes of storage and empties the buffer.  Returns 0, or -1
   when size is not positive or the storage can't be allocated; then buffer
   is NULL and the other fields are left as they were. */

void zu_ringbuf_free(zu_ringbuf *rb);
/* Releases the storage if there is any and zeroes every field.  Safe on a
   record that was never initialised with storage or is already freed. */

int zu_ringbuf_append(zu_ringbuf *rb, const uint8_t *data, int len);
/* Appends len bytes.  Returns len, or -1 (nothing written) when len is
   negative or exceeds the free space.  Appending exactly the free space
   leaves the buffer full; appending 0 bytes returns 0. */

uint8_t *zu_ringbuf_space(zu_ringbuf *rb, int *len);
/* The free bytes that follow head in one run of the storage (up to its end,
   or up to tail), for a read straight into the buffer: their start, with
   *len their count (0 when the buffer is full).  NULL with *len 0 when there
   is no storage.  What is written there is stored only once
   zu_ringbuf_commit counts it. */

int zu_ringbuf_commit(zu_ringbuf *rb, int len);
/* Stores the len bytes just written at what zu_ringbuf_space gave.  Returns
   len, or -1 (nothing stored) when len is negative or exceeds that run. */

int zu_ringbuf_pop(zu_ringbuf *rb, uint8_t *data, int len);
/* Removes the len oldest bytes into data.  Returns len, or -1 (nothing
   removed) when len is negative or exceeds the stored bytes.  data may be
   NULL, in which case the bytes are discarded. */

int zu_ringbuf_peek(const zu_ringbuf *rb, int offset, uint8_t *data, int len);
/* Copies len bytes starting offset bytes after tail into data, removing
   nothing.  Returns len, or -1 when offset or len is negative or
   offset + len exceeds the stored bytes. */

const uint8_t *zu_ringbuf_view(const zu_ringbuf *rb, int offset, int len);
/* A pointer to the len stored bytes that start offset bytes after tail, when
   they lie in one run of the storage (they do not wrap past its end); NULL
   when they wrap, or when offset or len is negative or offset + len exceeds
   the stored bytes.  The bytes stay stored; the pointer reads them as they
   are until the next append (a pop moves tail, never the bytes). */

int zu_ringbuf_find(const zu_ringbuf *rb, const uint8_t *pattern, int len);
/* Returns the offset from tail of the earliest occurrence of the len-byte
   pattern among the stored bytes, searching across the end of the storage
   and removing nothing; -1 when there is none, when len is not positive or
   when len exceeds the stored bytes. */

int zu_ringbuf_available_data(const zu_ringbuf *rb);
/* Number of stored bytes. */

int zu_ringbuf_available_space(const zu_ringbuf *rb);
/* size minus the number of stored bytes. */

void zu_ringbuf_debug_print(const zu_ringbuf *rb);
/* Writes the stored bytes to standard output, oldest first, without removing
   them: "Ring buffer is empty." when there are none, otherwise a heading
   "Ring buffer content (size: %d, available data: %d):" and one line
   "[%04d] 0x%02X" per byte. */

#ifdef __cplusplus
}
#endif

#endif /* QO_RINGBUFFER_H */
