// fuzz_ringbuf: random sequences of ring buffer operations, each checked
// against a std::deque model of the stored bytes.
//
// Input: byte 0 picks the capacity (v % 64 + 1, small so that head and tail
// wrap often); then operations, each an op byte (v % 6) and its arguments:
//   0 append  len(int8) then len data bytes (missing ones read as 0)
//   1 pop     len(int8) into a buffer
//   2 pop     len(int8) with a null destination (discard)
//   3 peek    offset(int8) len(int8)
//   4 find    len(int8) then up to 8 pattern bytes
//   5 reinit  v: free, optionally a refused init (v & 0x80), then init with
//             capacity v % 64 + 1
// After every operation the record's fields, the counts and the whole
// content are compared with the model.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "qo_ringbuffer.h"

// The harness's checks over every stored byte: their coverage tells the
// fuzzer nothing (the ring's own branches do) and would cost most of the
// run time.
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))

namespace {

struct reader {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool more() const { return pos < size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    int int8() { return static_cast<int8_t>(byte()); }
};

[[noreturn]] void fail(const char *what, int got, int want)
{
    std::fprintf(stderr, "fuzz_ringbuf: %s: got %d, want %d\n", what, got, want);
    std::abort();
}

NO_COVERAGE void expect(const char *what, int got, int want)
{
    if (got != want)
        fail(what, got, want);
}

// The earliest offset of pattern in model, or -1: the plain definition.
NO_COVERAGE int model_find(const std::deque<uint8_t> &model, const uint8_t *pattern, int len)
{
    int n = static_cast<int>(model.size());
    if (len <= 0 || len > n)
        return -1;
    for (int i = 0; i + len <= n; ++i) {
        int j = 0;
        while (j < len && model[static_cast<size_t>(i + j)] == pattern[j])
            ++j;
        if (j == len)
            return i;
    }
    return -1;
}

NO_COVERAGE void check_state(const zu_ringbuf &rb, const std::deque<uint8_t> &model, int capacity)
{
    int n = static_cast<int>(model.size());
    expect("size", rb.size, capacity);
    if (rb.buffer == nullptr)
        fail("buffer is null", 0, 1);
    if (rb.head < 0 || rb.head >= rb.size)
        fail("head out of range", rb.head, 0);
    if (rb.tail < 0 || rb.tail >= rb.size)
        fail("tail out of range", rb.tail, 0);
    expect("full flag", rb.full, n == capacity);
    expect("head - tail", (rb.head - rb.tail + rb.size) % rb.size, n % capacity);
    expect("available_data", zu_ringbuf_available_data(&rb), n);
    expect("available_space", zu_ringbuf_available_space(&rb), capacity - n);
    // Content, read straight from the storage and through peek.
    for (int i = 0; i < n; ++i)
        expect("stored byte", rb.buffer[(rb.tail + i) % rb.size], model[static_cast<size_t>(i)]);
    std::vector<uint8_t> all(static_cast<size_t>(n) + 1);
    expect("peek everything", zu_ringbuf_peek(&rb, 0, all.data(), n), n);
    for (int i = 0; i < n; ++i)
        expect("peeked byte", all[static_cast<size_t>(i)], model[static_cast<size_t>(i)]);
}

// After a pop of len bytes (ok: it was allowed) into scratch, or discarded:
// the bytes came off the model's front, and nothing past them was written.
NO_COVERAGE void check_popped(std::deque<uint8_t> &model, const std::vector<uint8_t> &scratch, int len, bool ok,
                              bool discard)
{
    if (ok) {
        for (int i = 0; i < len; ++i) {
            if (!discard)
                expect("popped byte", scratch[static_cast<size_t>(i)], model.front());
            model.pop_front();
        }
    }
    if (!discard)
        for (size_t i = static_cast<size_t>(ok ? len : 0); i < scratch.size(); ++i)
            expect("pop wrote past its count", scratch[i], 0xEE);
}

NO_COVERAGE void check_peeked(const std::deque<uint8_t> &model, const std::vector<uint8_t> &scratch, int offset,
                              int len, bool ok)
{
    for (size_t i = 0; i < scratch.size(); ++i) {
        if (ok && i < static_cast<size_t>(len))
            expect("peeked byte", scratch[i], model[static_cast<size_t>(offset) + i]);
        else
            expect("peek wrote past its count", scratch[i], 0xEE);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size};
    int capacity = in.byte() % 64 + 1;
    zu_ringbuf rb{};
    expect("init", zu_ringbuf_init(&rb, capacity), 0);
    std::deque<uint8_t> model;
    check_state(rb, model, capacity);

    std::vector<uint8_t> scratch(256);
    while (in.more()) {
        int n = static_cast<int>(model.size());
        switch (in.byte() % 6) {
        case 0: { // append
            int len = in.int8();
            std::vector<uint8_t> src(static_cast<size_t>(std::max(len, 0)) + 1);
            for (int i = 0; i < len; ++i)
                src[static_cast<size_t>(i)] = in.byte();
            bool ok = len >= 0 && len <= capacity - n;
            expect("append", zu_ringbuf_append(&rb, src.data(), len), ok ? len : -1);
            if (ok)
                model.insert(model.end(), src.begin(), src.begin() + len);
            break;
        }
        case 1:   // pop into a buffer
        case 2: { // pop, discarding
            bool discard = data[in.pos - 1] % 6 == 2;
            int len = in.int8();
            std::fill(scratch.begin(), scratch.end(), 0xEE);
            bool ok = len >= 0 && len <= n;
            expect("pop", zu_ringbuf_pop(&rb, discard ? nullptr : scratch.data(), len), ok ? len : -1);
            check_popped(model, scratch, len, ok, discard);
            break;
        }
        case 3: { // peek
            int offset = in.int8();
            int len = in.int8();
            std::fill(scratch.begin(), scratch.end(), 0xEE);
            bool ok = offset >= 0 && len >= 0 && offset + len <= n;
            expect("peek", zu_ringbuf_peek(&rb, offset, scratch.data(), len), ok ? len : -1);
            check_peeked(model, scratch, offset, len, ok);
            break;
        }
        case 4: { // find
            int len = in.int8();
            uint8_t pattern[8] = {};
            for (int i = 0; i < std::min(len, 8); ++i)
                pattern[i] = in.byte();
            if (len > 8)
                len = 8;
            expect("find", zu_ringbuf_find(&rb, pattern, len), model_find(model, pattern, len));
            break;
        }
        case 5: { // reinit
            uint8_t v = in.byte();
            zu_ringbuf_free(&rb);
            if (rb.buffer != nullptr || rb.size != 0 || rb.head != 0 || rb.tail != 0 || rb.full)
                fail("free left fields set", 0, 0);
            zu_ringbuf_free(&rb); // a second free only clears the fields
            if (v & 0x80) {
                expect("init with a size that is not positive", zu_ringbuf_init(&rb, -(v & 3)), -1);
                if (rb.buffer != nullptr)
                    fail("refused init left a buffer", 0, 0);
            }
            capacity = v % 64 + 1;
            expect("init", zu_ringbuf_init(&rb, capacity), 0);
            model.clear();
            break;
        }
        }
        check_state(rb, model, capacity);
    }
    zu_ringbuf_free(&rb);
    return 0;
}
