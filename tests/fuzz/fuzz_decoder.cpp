// fuzz_decoder: arbitrary bytes, cut into chunks, through the ring buffer and
// the decoders, the way the receive loops use them.
//
// Input: byte 0 holds flags (bits 0-1 pick the reassembly capacity: the
// link's 8192 bytes, or 1000 or 232 to reach the too-long-message path
// quickly); bytes 1-3 are three chunk sizes (v % 240 + 1) used in turn; the
// rest is the byte stream arriving on the line.
//
// The link decoder runs like the link's receive thread: per pass, make room,
// "read" the next chunk but no more than the room, append it, call
// parse_frame once.  Oracle: every completed message must be one that the
// stream carried whole as valid frames -- frames with the header, a good
// CRC and len <= 232, with seq 0, 1, 2, ... in stream order, every frame
// full but the last -- and the messages must come out in stream order.  The
// oracle scans the raw stream with zlib's crc32, independent of the
// decoder.  (The ring only ever drops bytes from its front, so it always
// holds a contiguous run of the stream and a frame the decoder takes is 240
// consecutive bytes of it.)
//
// The probe decoder runs on the same chunks with its own ring of 4096 and
// buffer of 4096 bytes, taking every complete frame per pass as msgprobe
// does; it checks no CRC, so only crashes and bounds are checked there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <zlib.h>

#include "frame_codec.h"
#include "qo_ringbuffer.h"
#include "reassembly.h"

namespace {

constexpr int link_ring = 10240;
constexpr int probe_ring = 4096;
constexpr int probe_capacity = 4096;
constexpr int capacities[4] = {8192, 8192, 1000, 232};

[[noreturn]] void fail(const char *what, long a, long b)
{
    std::fprintf(stderr, "fuzz_decoder: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

struct chunker {
    std::span<const uint8_t> stream;
    int sizes[3];
    size_t pos = 0;
    int turn = 0;
    bool more() const { return pos < stream.size(); }
    // The next chunk, at most room bytes of it; the rest comes later.
    std::span<const uint8_t> next(int room)
    {
        size_t n = std::min({static_cast<size_t>(sizes[turn]), static_cast<size_t>(std::max(room, 0)),
                             stream.size() - pos});
        turn = (turn + 1) % 3;
        auto chunk = stream.subspan(pos, n);
        pos += n;
        return chunk;
    }
};

// A valid frame of the stream, at pos.
struct found_frame {
    size_t pos;
    uint8_t seq;
    uint8_t len;
};

std::vector<found_frame> scan_frames(std::span<const uint8_t> s)
{
    std::vector<found_frame> out;
    for (size_t p = 0; p + 240 <= s.size(); ++p) {
        const uint8_t *f = s.data() + p;
        if (f[0] != 0x55 || f[1] != 0xAA || f[3] > 232)
            continue;
        uint32_t crc = static_cast<uint32_t>(crc32(0L, f, 236));
        uint32_t stored = f[236] | f[237] << 8 | f[238] << 16 | static_cast<uint32_t>(f[239]) << 24;
        if (crc == stored)
            out.push_back({p, f[2], f[3]});
    }
    return out;
}

// Finds message as a chain of valid frames starting at or after *from, the
// earliest such chain; on success *from is moved past its last frame.
bool carried_whole(std::span<const uint8_t> s, const std::vector<found_frame> &frames,
                   const std::vector<uint8_t> &message, size_t *from)
{
    size_t full = message.size() / 232;
    size_t pos = *from;
    auto it = frames.begin();
    for (size_t i = 0; i <= full; ++i) {
        uint8_t want_len = static_cast<uint8_t>(i < full ? 232 : message.size() % 232);
        const uint8_t *want = message.data() + i * 232;
        for (;; ++it) {
            if (it == frames.end())
                return false;
            if (it->pos >= pos && it->seq == static_cast<uint8_t>(i) && it->len == want_len &&
                (want_len == 0 || std::memcmp(s.data() + it->pos + 4, want, want_len) == 0))
                break;
        }
        pos = it->pos + 240;
    }
    *from = pos;
    return true;
}

void check_assembly(const frame_assembly &msg, int capacity)
{
    if (msg.length < 0 || msg.length > capacity)
        fail("message length outside the buffer", msg.length, capacity);
}

void run_link(uint8_t flags, const int sizes[3], std::span<const uint8_t> stream)
{
    int capacity = capacities[flags & 3];
    // Exactly capacity bytes on the heap, so a write past it is caught.
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
    zu_ringbuf ring{};
    if (zu_ringbuf_init(&ring, link_ring) != 0)
        fail("ring init", 0, 0);
    frame_assembly msg{};
    msg.buffer = std::span<uint8_t>(buffer);

    std::vector<std::vector<uint8_t>> delivered;

    auto pass = [&]() {
        int r = reassembly_parse_frame(&ring, &msg, frame_sink{});
        check_assembly(msg, capacity);
        if (r == 1) {
            delivered.emplace_back(buffer.begin(), buffer.begin() + msg.length);
            msg.length = 0;
        } else if (r != 0 && r != -1) {
            fail("parse_frame result", r, 0);
        }
        return r;
    };

    chunker in{stream, {sizes[0], sizes[1], sizes[2]}};
    while (in.more()) {
        int room = frame_ring_make_room(&ring, 240);
        if (room != zu_ringbuf_available_space(&ring))
            fail("make_room result is not the free space", room, zu_ringbuf_available_space(&ring));
        auto chunk = in.next(room);
        int n = static_cast<int>(chunk.size());
        if (zu_ringbuf_append(&ring, chunk.data(), n) != n)
            fail("append of no more than the room refused", n, room);
        pass();
    }
    // Nothing more arrives: decode until a pass neither takes a frame nor
    // consumes a byte.
    for (;;) {
        int before = zu_ringbuf_available_data(&ring);
        int r = pass();
        if (r == -1 && zu_ringbuf_available_data(&ring) == before)
            break;
    }

    auto frames = scan_frames(stream);
    size_t from = 0;
    for (size_t k = 0; k < delivered.size(); ++k) {
        if (!carried_whole(stream, frames, delivered[k], &from))
            fail("delivered a message the stream did not carry whole, in order (message, length)",
                 static_cast<long>(k), static_cast<long>(delivered[k].size()));
    }
    zu_ringbuf_free(&ring);
}

void run_probe(const int sizes[3], std::span<const uint8_t> stream)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(probe_capacity));
    zu_ringbuf ring{};
    if (zu_ringbuf_init(&ring, probe_ring) != 0)
        fail("ring init", 0, 0);
    frame_assembly msg{};
    msg.buffer = std::span<uint8_t>(buffer);

    // msgprobe takes every complete frame the ring holds per pass; it stops
    // at its first message, the fuzzer goes on with the next.  A pass ends
    // at a -1 that consumed nothing.
    auto pass = [&]() {
        for (;;) {
            int before = zu_ringbuf_available_data(&ring);
            int r = probe_parse_frame(&ring, &msg, frame_sink{});
            check_assembly(msg, probe_capacity);
            if (r == 1)
                msg.length = 0;
            else if (r == -1 && zu_ringbuf_available_data(&ring) == before)
                return;
            else if (r < -1 || r > 1)
                fail("probe parse_frame result", r, 0);
        }
    };
    chunker in{stream, {sizes[0], sizes[1], sizes[2]}};
    while (in.more()) {
        auto chunk = in.next(frame_ring_make_room(&ring, 240));
        int n = static_cast<int>(chunk.size());
        if (zu_ringbuf_append(&ring, chunk.data(), n) != n)
            fail("probe: append of no more than the room refused", n, 0);
        pass();
    }
    zu_ringbuf_free(&ring);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    int sizes[3] = {data[1] % 240 + 1, data[2] % 240 + 1, data[3] % 240 + 1};
    std::span<const uint8_t> stream(data + 4, size - 4);
    run_link(data[0], sizes, stream);
    run_probe(sizes, stream);
    return 0;
}
