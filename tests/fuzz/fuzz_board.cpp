// fuzz_board: the board library's receiver against the host's receive path
// on the same bytes in the same chunks (board_host.h).  Oracle: both deliver
// the same messages in the same order, keep the same counts (bytes
// discarded up to what the host still holds in its ring), and the board's
// frame in progress is the end of the host's ring.
//
// Byte 0: bits 0-2 the message buffer (8192, 232, 1000, 464, 59391, 65535,
// 1, 4640); bits 3-4 the board's chunk sizes (1; 1..16; 1..240; the whole
// line at once); bit 5 the message CRC at both ends (and, in stream mode,
// on every message sent); bit 7 stream mode.  Byte 1 seeds the chunk sizes.  The host
// reads 240 bytes at a time, as its link does from a busy line (its
// messages and counts don't depend on its chunks; its search of a ring of
// header-less bytes at every byte would take most of the run).
//
// Plain mode: the rest is the line.
// Stream mode: the rest is records, an op byte (v % 8) and its arguments
// (missing bytes read as 0), building the line frame by frame until it
// holds 6000 bytes or more besides op 7's long messages (which reach the
// wrap, with damage and frames after them):
//   0 message    u16 size % 3000 and a salt: its frames by the host's encoder
//   1 raw frame  seq, len, fill: a frame with a good CRC (any len, any seq)
//   2 garbage    n, then n bytes copied to the line as they are
//   3 drop       the last frame is lost
//   4 flip       u16 bit % 1920 of the last frame is inverted
//   5 repeat     the last frame arrives again
//   6 cut        only the first b % 240 bytes of the last frame arrive
//   7 long       u8 k, u8 extra, u8 salt: a message of k * 233 + extra % 233
//                bytes, any size up to 59,647 (the wrap, the closing frame
//                of a multiple of 232, the closing frame with seq 0)
#include "board_host.h"
#include "frame_codec.h"
#include "framelink_board.h"

#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using board_host::bytes;

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t u8()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    unsigned u16()
    {
        const unsigned lo = u8();
        return lo | unsigned{u8()} << 8;
    }
};

void add_message(std::vector<bytes> *frames, size_t n, uint8_t salt, bool with_crc)
{
    bytes m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = static_cast<uint8_t>(i * 31 + salt);
    std::array<uint8_t, message_crc_size> trailer{};
    message_crc_trailer(m, trailer);
    const std::span<const uint8_t> tail = with_crc ? std::span<const uint8_t>(trailer) : std::span<const uint8_t>();
    std::array<uint8_t, frame_size> f;
    for (size_t i = 0; i < frame_count(n + tail.size()); ++i) {
        build_message_frame(f, m, i, tail);
        frames->emplace_back(f.begin(), f.end());
    }
}

// Lines stop growing at this many bytes, so each run stays short.
constexpr size_t line_limit = 6000;

bytes build_stream(reader r, bool with_crc)
{
    std::vector<bytes> parts;
    size_t total = 0, counted = 0; // bytes in parts[0..counted)
    size_t long_bytes = 0;         // of them, the frames of op 7's messages, which the limit leaves out
    while (r.n > 0 && total < line_limit + long_bytes) {
        for (counted = std::min(counted, parts.size()); counted < parts.size(); ++counted)
            total += parts[counted].size();
        switch (r.u8() % 8) {
        case 0: {
            const size_t n = r.u16() % 3000;
            add_message(&parts, n, r.u8(), with_crc);
            break;
        }
        case 1: {
            bytes f(frame_size, 0);
            f[0] = 0x55;
            f[1] = 0xAA;
            f[2] = r.u8();
            f[3] = r.u8();
            std::fill(f.begin() + 4, f.begin() + frame_crc_offset, r.u8());
            const uint32_t crc = static_cast<uint32_t>(crc32(0L, f.data(), frame_crc_span));
            for (int i = 0; i < 4; ++i)
                f[frame_crc_offset + i] = static_cast<uint8_t>(crc >> (8 * i));
            parts.push_back(f);
            break;
        }
        case 2: {
            bytes g(r.u8());
            for (uint8_t &b : g)
                b = r.u8();
            parts.push_back(g);
            break;
        }
        case 3:
            if (!parts.empty())
                parts.pop_back();
            break;
        case 4: {
            const unsigned bit = r.u16() % (frame_size * 8);
            if (!parts.empty() && parts.back().size() == frame_size)
                parts.back()[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            break;
        }
        case 5:
            if (!parts.empty())
                parts.push_back(bytes(parts.back()));
            break;
        case 6: {
            const size_t keep = r.u8() % frame_size;
            if (!parts.empty() && parts.back().size() > keep)
                parts.back().resize(keep);
            break;
        }
        case 7: {
            const size_t k = r.u8(), extra = r.u8() % 233, n = k * 233 + extra;
            add_message(&parts, n, r.u8(), with_crc);
            long_bytes += frame_count(n + (with_crc ? message_crc_size : 0)) * frame_size;
            break;
        }
        }
    }
    bytes line;
    for (const bytes &p : parts)
        line.insert(line.end(), p.begin(), p.end());
    return line;
}

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz_board: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const size_t buffers[8] = {8192, 232, 1000, 464, 59391, 65535, 1, 4640};
    const size_t max_message = buffers[data[0] & 7];
    const int chunking = (data[0] >> 3) & 3;
    uint32_t seed = data[1];
    reader r{data + 2, size - 2};
    const bool message_crc = (data[0] & 0x20) != 0;
    const bytes line = (data[0] & 0x80) ? build_stream(r, message_crc) : bytes(data + 2, data + size);

    board_host::host_side host(max_message, message_crc);
    board_host::board_side board(max_message, message_crc);
    board_host::host_feed(&host, line.data(), line.size());
    size_t at = 0;
    while (at < line.size()) {
        size_t k;
        seed = seed * 1103515245u + 12345u;
        switch (chunking) {
        case 0: k = 1; break;
        case 1: k = (seed >> 16) % 16 + 1; break;
        case 2: k = (seed >> 16) % frame_size + 1; break;
        default: k = line.size(); break;
        }
        k = std::min(k, line.size() - at);
        board_host::board_feed(&board, line.data() + at, k, k);
        at += k;
    }

    if (board.messages != host.messages)
        fail("the messages differ", "board " + std::to_string(board.messages.size()) + ", host " +
                                        std::to_string(host.messages.size()));
    const board_host::counts b = board_host::of(board.rx.count);
    if (board_host::without_discarded(b) != board_host::without_discarded(host.count))
        fail("the counts differ", "board " + board_host::to_string(b) + "\nhost  " + board_host::to_string(host.count));
    std::string why;
    if (!board_host::same_tail(&host, board, &why))
        fail("the bytes held back differ", why);
    return 0;
}
