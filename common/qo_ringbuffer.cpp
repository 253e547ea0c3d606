// Byte ring buffer.  Bulk operations copy in at most two runs, one up to the
// end of the storage and one from its start; the search scans with memchr for
// the pattern's first byte in the same two runs.
#include "qo_ringbuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The storage index of k, for 0 <= k < 2 * size (an index plus a count of at
// most size): one compare, where a division by the size would cost its
// latency on every call of the decoders' receive loops.
int wrap(const zu_ringbuf *rb, int k)
{
    return k >= rb->size ? k - rb->size : k;
}

// Copies len stored bytes starting offset bytes after tail, across the wrap.
void copy_out(const zu_ringbuf *rb, int offset, uint8_t *data, int len)
{
    int start = wrap(rb, rb->tail + offset);
    int first = std::min(len, rb->size - start);
    std::memcpy(data, rb->buffer + start, static_cast<size_t>(first));
    std::memcpy(data + first, rb->buffer, static_cast<size_t>(len - first));
}

// The stored byte offset bytes after tail.
uint8_t byte_at(const zu_ringbuf *rb, int offset)
{
    return rb->buffer[wrap(rb, rb->tail + offset)];
}

} // namespace

extern "C" {

int zu_ringbuf_init(zu_ringbuf *rb, int size)
{
    if (size <= 0) {
        rb->buffer = nullptr;
        return -1;
    }
    rb->buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
    if (rb->buffer == nullptr)
        return -1;
    rb->size = size;
    rb->head = 0;
    rb->tail = 0;
    rb->full = false;
    return 0;
}

void zu_ringbuf_free(zu_ringbuf *rb)
{
    std::free(rb->buffer);
    rb->buffer = nullptr;
    rb->size = 0;
    rb->head = 0;
    rb->tail = 0;
    rb->full = false;
}

int zu_ringbuf_available_data(const zu_ringbuf *rb)
{
    if (rb->full)
        return rb->size;
    if (rb->size <= 0)
        return 0;
    return wrap(rb, rb->head - rb->tail + rb->size);
}

int zu_ringbuf_available_space(const zu_ringbuf *rb)
{
    return rb->size - zu_ringbuf_available_data(rb);
}

namespace {

// The free run after head.
int space_run(const zu_ringbuf *rb)
{
    if (rb->buffer == nullptr || rb->full)
        return 0;
    return rb->head >= rb->tail ? rb->size - rb->head : rb->tail - rb->head;
}

} // namespace

uint8_t *zu_ringbuf_space(zu_ringbuf *rb, int *len)
{
    *len = space_run(rb);
    return rb->buffer == nullptr ? nullptr : rb->buffer + rb->head;
}

int zu_ringbuf_commit(zu_ringbuf *rb, int len)
{
    if (len < 0 || len > space_run(rb))
        return -1;
    if (len == 0)
        return 0;
    rb->head = (rb->head + len) % rb->size;
    rb->full = rb->head == rb->tail;
    return len;
}

int zu_ringbuf_append(zu_ringbuf *rb, const uint8_t *data, int len)
{
    if (len < 0 || len > zu_ringbuf_available_space(rb))
        return -1;
    if (len == 0)
        return 0;
    int first = std::min(len, rb->size - rb->head);
    std::memcpy(rb->buffer + rb->head, data, static_cast<size_t>(first));
    std::memcpy(rb->buffer, data + first, static_cast<size_t>(len - first));
    rb->head = wrap(rb, rb->head + len);
    if (rb->head == rb->tail)
        rb->full = true;
    return len;
}

int zu_ringbuf_pop(zu_ringbuf *rb, uint8_t *data, int len)
{
    if (len < 0 || len > zu_ringbuf_available_data(rb))
        return -1;
    if (len == 0)
        return 0;
    if (data != nullptr)
        copy_out(rb, 0, data, len);
    rb->tail = wrap(rb, rb->tail + len);
    rb->full = false;
    return len;
}

int zu_ringbuf_peek(const zu_ringbuf *rb, int offset, uint8_t *data, int len)
{
    if (offset < 0 || len < 0 || len > zu_ringbuf_available_data(rb) - offset)
        return -1;
    if (len > 0)
        copy_out(rb, offset, data, len);
    return len;
}

const uint8_t *zu_ringbuf_view(const zu_ringbuf *rb, int offset, int len)
{
    if (rb->buffer == nullptr || rb->size <= 0 || offset < 0 || len < 0 ||
        len > zu_ringbuf_available_data(rb) - offset)
        return nullptr;
    int start = wrap(rb, rb->tail + offset);
    if (len > rb->size - start)
        return nullptr;
    return rb->buffer + start;
}

int zu_ringbuf_find(const zu_ringbuf *rb, const uint8_t *pattern, int len)
{
    int stored = zu_ringbuf_available_data(rb);
    if (len <= 0 || len > stored)
        return -1;
    int last = stored - len; // highest offset at which a match can start
    int i = 0;
    while (i <= last) {
        // Jump to the next occurrence of the first pattern byte within the
        // contiguous run that starts at offset i.
        int start = wrap(rb, rb->tail + i);
        int run = std::min(last - i + 1, rb->size - start);
        const void *hit = std::memchr(rb->buffer + start, pattern[0], static_cast<size_t>(run));
        if (hit == nullptr) {
            i += run;
            continue;
        }
        i += static_cast<int>(static_cast<const uint8_t *>(hit) - (rb->buffer + start));
        int j = 1;
        while (j < len && byte_at(rb, i + j) == pattern[j])
            ++j;
        if (j == len)
            return i;
        ++i;
    }
    return -1;
}

void zu_ringbuf_debug_print(const zu_ringbuf *rb)
{
    int stored = zu_ringbuf_available_data(rb);
    if (stored == 0) {
        std::printf("Ring buffer is empty.\n");
        return;
    }
    std::printf("Ring buffer content (size: %d, available data: %d):\n", rb->size, stored);
    for (int i = 0; i < stored; ++i)
        std::printf("[%04d] 0x%02X\n", i, byte_at(rb, i));
}

} // extern "C"
