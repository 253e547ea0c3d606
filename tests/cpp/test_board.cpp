// The board library against the host's receive path: messages at the frame
// and buffer boundaries in every chunking, the damage the host's tests
// inflict, holding a message for the main loop, the sender and the CRC.
// Built twice: with the CRC table (test_board) and bitwise (test_board_bitwise).
#include "board_host.h"
#include "frame_codec.h"
#include "framelink_board.h"
#include "message_bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

using board_host::board_side;
using board_host::bytes;
using board_host::host_side;


// The frames of a message, by the host's encoder; with_crc: followed by
// its message CRC.
std::vector<bytes> frames_of(const bytes &message, bool with_crc = false)
{
    std::vector<bytes> out;
    std::array<uint8_t, frame_size> f;
    std::array<uint8_t, message_crc_size> trailer{};
    message_crc_trailer(message, trailer);
    const std::span<const uint8_t> tail = with_crc ? std::span<const uint8_t>(trailer) : std::span<const uint8_t>();
    for (size_t i = 0; i < frame_count(message.size() + tail.size()); ++i) {
        build_message_frame(f, message, i, tail);
        out.emplace_back(f.begin(), f.end());
    }
    return out;
}

bytes join(const std::vector<bytes> &parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes stream_of(const bytes &message, bool with_crc = false)
{
    return join(frames_of(message, with_crc));
}

// A frame with any seq and len byte (even above 232) and a good CRC.
bytes raw_frame(uint8_t seq, uint8_t len, uint8_t fill)
{
    bytes f(frame_size, 0);
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = seq;
    f[3] = len;
    std::fill(f.begin() + 4, f.begin() + 236, fill);
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, f.data(), frame_crc_span));
    for (int i = 0; i < 4; ++i)
        f[frame_crc_offset + i] = static_cast<uint8_t>(crc >> (8 * i));
    return f;
}

// Noise: bytes with a false header every 37 bytes.
bytes noise(size_t n)
{
    bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = i % 37 == 0 ? 0x55 : i % 37 == 1 ? 0xAA : static_cast<uint8_t>(i * 13 + 1);
    return out;
}

struct outcome {
    std::vector<bytes> messages;
    board_host::counts count;
};

// Feeds stream to both ends in pieces of chunk bytes and checks that they
// agree: the same messages, the same counts, the same bytes held back.
outcome run_both(const bytes &stream, size_t chunk, size_t buffer_size = 8192, bool message_crc = false)
{
    host_side host(buffer_size, message_crc);
    board_side board(buffer_size, message_crc);
    board_host::host_feed(&host, stream.data(), stream.size(), std::min<size_t>(chunk, frame_size));
    board_host::board_feed(&board, stream.data(), stream.size(), chunk);
    EXPECT_EQ(board.messages, host.messages) << "chunk " << chunk;
    const board_host::counts b = board_host::of(board.rx.count);
    EXPECT_EQ(board_host::without_discarded(b), board_host::without_discarded(host.count))
        << "chunk " << chunk << "\nboard " << board_host::to_string(b) << "\nhost  "
        << board_host::to_string(host.count);
    std::string why;
    EXPECT_TRUE(board_host::same_tail(&host, board, &why)) << why << " (chunk " << chunk << ")";
    return {board.messages, b};
}

const size_t chunkings[] = {1, 3, 239, 240, 241, 1000000};

// ------------------------------------------------------------ boundaries

TEST(BoardReceiver, MessagesAtFrameAndBufferBoundariesInEveryChunking)
{
    const size_t sizes[] = {1, 2, 231, 232, 233, 463, 464, 465, 696, 4096, 8191, 8192};
    for (size_t n : sizes) {
        const bytes m = message_of(n, static_cast<uint8_t>(n));
        for (size_t chunk : chunkings) {
            SCOPED_TRACE("size " + std::to_string(n) + ", chunk " + std::to_string(chunk));
            const outcome o = run_both(stream_of(m), chunk);
            ASSERT_EQ(o.messages.size(), 1u);
            EXPECT_EQ(o.messages[0], m);
            EXPECT_EQ(o.count.frames_received, frame_count(n));
            EXPECT_EQ(o.count.messages_dropped, 0u);
            EXPECT_EQ(o.count.bytes_discarded, 0u);
        }
    }
}

TEST(BoardReceiver, OversizeMessageIsDroppedAndTheNextArrives)
{
    // Just over the buffer, a multiple of 232 over it, and one long enough to
    // wrap its seq while it is followed.
    const size_t sizes[] = {8193, 8352, 8353, 256 * 232 + 500};
    const bytes next = message_of(300, 9);
    for (size_t n : sizes) {
        SCOPED_TRACE("size " + std::to_string(n));
        const outcome o = run_both(join({stream_of(message_of(n)), stream_of(next)}), 240);
        ASSERT_EQ(o.messages.size(), 1u);
        EXPECT_EQ(o.messages[0], next);
        EXPECT_EQ(o.count.oversize_messages, 1u);
    }
}

TEST(BoardReceiver, SmallBufferHoldsExactlyItsSize)
{
    for (size_t size : {size_t{1}, size_t{231}, size_t{232}, size_t{233}}) {
        for (size_t n : {size - 1, size, size + 1}) {
            if (n == 0)
                continue;
            SCOPED_TRACE("buffer " + std::to_string(size) + ", message " + std::to_string(n));
            const outcome o = run_both(stream_of(message_of(n)), 240, size);
            EXPECT_EQ(o.messages.size(), n <= size ? 1u : 0u);
        }
    }
}

TEST(BoardReceiver, EmptyFrameIsAnEmptyMessage)
{
    const outcome o = run_both(raw_frame(0, 0, 0), 240);
    ASSERT_EQ(o.messages.size(), 1u);
    EXPECT_TRUE(o.messages[0].empty());
}

// ---------------------------------------------------------------- damage

struct damage_case {
    const char *name;
    std::function<bytes(const std::vector<bytes> &)> damage; // frames of the victim -> bytes on the line
    bool victim_arrives;
};

bytes flip(const std::vector<bytes> &frames, size_t frame, size_t byte, uint8_t bit = 0x01)
{
    std::vector<bytes> f = frames;
    f[frame][byte] ^= bit;
    return join(f);
}

bytes without(const std::vector<bytes> &frames, size_t frame)
{
    std::vector<bytes> f = frames;
    f.erase(f.begin() + static_cast<long>(frame));
    return join(f);
}

const damage_case damage_cases[] = {
    {"flipped header byte 0", [](auto &f) { return flip(f, 1, 0); }, false},
    {"flipped header byte 1", [](auto &f) { return flip(f, 1, 1); }, false},
    {"flipped seq", [](auto &f) { return flip(f, 1, 2); }, false},
    {"flipped len", [](auto &f) { return flip(f, 1, 3, 0x80); }, false},
    {"flipped payload bit", [](auto &f) { return flip(f, 1, 100, 0x10); }, false},
    {"flipped CRC", [](auto &f) { return flip(f, 1, 238); }, false},
    {"flipped last frame", [](auto &f) { return flip(f, 3, 50); }, false},
    {"lost first frame", [](auto &f) { return without(f, 0); }, false},
    {"lost middle frame", [](auto &f) { return without(f, 1); }, false},
    {"lost last frame", [](auto &f) { return without(f, 3); }, false},
    {"cut frame", [](auto &f) {
         bytes out = join({f[0]});
         out.insert(out.end(), f[1].begin(), f[1].begin() + 100);
         return join({out, f[2], f[3]});
     }, false},
    {"noise with false headers before", [](auto &f) { return join({noise(500), join(f)}); }, true},
    {"noise after", [](auto &f) { return join({join(f), noise(500)}); }, true},
    {"a few noise bytes between frames", [](auto &f) { return join({f[0], noise(30), f[1], f[2], f[3]}); }, true},
    {"noise short of a frame's worth between frames", [](auto &f) { return join({f[0], noise(239), f[1], f[2], f[3]}); }, true},
    {"a frame's worth of noise between frames", [](auto &f) { return join({f[0], noise(300), f[1], f[2], f[3]}); }, false},
    {"0x55 0x55 0xAA before", [](auto &f) { return join({bytes{0x55, 0x55}, join(f)}); }, true},
    {"false header right before a frame", [](auto &f) { return join({bytes{0x55, 0xAA, 1, 2}, join(f)}); }, true},
    {"repeated middle frame", [](auto &f) { return join({f[0], f[1], f[1], f[2], f[3]}); }, true},
    {"repeated first frame", [](auto &f) { return join({f[0], join(f)}); }, true},
    {"repeated last frame", [](auto &f) { return join({join(f), f[3]}); }, true},
    {"len above 232", [](auto &f) { return join({f[0], raw_frame(1, 233, 7), f[2], f[3]}); }, false},
    {"len above 232 in the first frame", [](auto &f) { return join({raw_frame(0, 255, 7), f[1], f[2], f[3]}); }, false},
};

// A 750-byte victim (frames seq 0..3, the last short) between two messages
// that must arrive whatever is done to it.
TEST(BoardReceiver, DamageCasesAgreeWithTheHostAndSpareTheNeighbours)
{
    const bytes before = message_of(464, 1); // ends with a closing frame
    const bytes victim = message_of(750, 2);
    const bytes after = message_of(500, 3);
    const std::vector<bytes> frames = frames_of(victim);
    ASSERT_EQ(frames.size(), 4u);
    for (const damage_case &c : damage_cases) {
        const bytes line = join({stream_of(before), c.damage(frames), stream_of(after)});
        for (size_t chunk : chunkings) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            const outcome o = run_both(line, chunk);
            std::vector<bytes> want{before};
            if (c.victim_arrives)
                want.push_back(victim);
            want.push_back(after);
            EXPECT_EQ(o.messages, want);
        }
    }
}

TEST(BoardReceiver, LostClosingFrameOfAMultipleOf232)
{
    std::vector<bytes> f = frames_of(message_of(464, 1));
    ASSERT_EQ(f.size(), 3u);
    f.pop_back();
    const bytes next = message_of(10, 5);
    for (size_t chunk : chunkings) {
        const outcome o = run_both(join({join(f), stream_of(next)}), chunk);
        ASSERT_EQ(o.messages.size(), 1u);
        EXPECT_EQ(o.messages[0], next);
        EXPECT_EQ(o.count.sequence_breaks, 1u);
    }
}

TEST(BoardReceiver, GarbageLongerThanTheHostRing)
{
    // Header-less bytes beyond the host's ring make it discard to make room;
    // the board discards them as they come.  The frame after them arrives.
    bytes junk(3 * board_host::host_ring_size, 0x11);
    junk.back() = 0x55;
    const bytes m = message_of(700, 4);
    const outcome o = run_both(join({junk, stream_of(m)}), 240);
    ASSERT_EQ(o.messages.size(), 1u);
    EXPECT_EQ(o.messages[0], m);
    EXPECT_EQ(o.count.bytes_discarded, junk.size());
}

TEST(BoardReceiver, FrameInsideAFailedFrameIsFound)
{
    // A false header whose 240 bytes hold a real frame's start: after the
    // CRC failure the real frame is found one byte on.
    const bytes m = message_of(100, 6);
    const bytes real = stream_of(m);
    bytes line{0x55, 0xAA, 0, 5};
    line.insert(line.end(), real.begin(), real.end());
    for (size_t chunk : chunkings) {
        const outcome o = run_both(line, chunk);
        ASSERT_EQ(o.messages.size(), 1u);
        EXPECT_EQ(o.messages[0], m);
        EXPECT_EQ(o.count.crc_errors, 1u);
        EXPECT_EQ(o.count.bytes_discarded, 4u);
    }
}

TEST(BoardReceiver, FrameStartingAtTheLastByteOfAFailedFrame)
{
    // The real frame's 0x55 is the 240th byte of a false frame: kept
    // through the CRC failure, it meets its 0xAA in the next bytes.
    const bytes m = message_of(100, 7);
    bytes line{0x55, 0xAA};
    line.insert(line.end(), 237, 0x11);
    const bytes real = stream_of(m);
    line.insert(line.end(), real.begin(), real.end());
    for (size_t chunk : chunkings) {
        const outcome o = run_both(line, chunk);
        ASSERT_EQ(o.messages.size(), 1u);
        EXPECT_EQ(o.messages[0], m);
    }
}

TEST(BoardReceiver, SeqZeroAfterADamagedRunIsAmbiguousFromSeq128)
{
    // The largest message the host takes (59391 bytes: seq 0..255), its
    // frames from lost_from on lost, then a message of 10 bytes.  Its seq 0
    // may be the long message's wrap once the last full seq is 128 or more,
    // whether the lost frames left their bytes on the line or not; with the
    // message CRC it begins a message and the CRC decides.
    const size_t max_message = 256 * 232 - 1;
    for (bool crc : {false, true}) {
        const std::vector<bytes> long_frames = frames_of(message_of(max_message, 1), crc);
        const bytes next = message_of(10, 2);
        for (bool damaged : {false, true}) {
            for (size_t lost_from : {size_t{100}, size_t{128}, size_t{129}, size_t{200}}) {
                SCOPED_TRACE("frames lost from seq " + std::to_string(lost_from) + (damaged ? ", damaged" : "") +
                             (crc ? ", message CRC" : ""));
                std::vector<bytes> kept(long_frames.begin(), long_frames.begin() + static_cast<long>(lost_from));
                if (damaged) {
                    bytes bad = long_frames[lost_from];
                    bad[100] ^= 0x01;
                    kept.push_back(bad);
                }
                const outcome o =
                    run_both(join({join(kept), stream_of(next, crc)}), 240, max_message + (crc ? 4 : 0), crc);
                const bool ambiguous = !crc && lost_from - 1 >= 128;
                EXPECT_EQ(o.count.ambiguous_drops, ambiguous ? 1u : 0u);
                EXPECT_EQ(o.messages, ambiguous ? std::vector<bytes>{} : std::vector<bytes>{next});
            }
        }
    }
}

// The fragments a long message left: its tail after a lost frame 255, and
// a one-frame message from its closing frame repeated after the wrap.  In
// the module's buffer, the largest a Link takes, and one that takes the
// message whole; with and without the message CRC.
TEST(BoardReceiver, NoFragmentAtTheWrap)
{
    const bytes tail_big = message_of(60000, 3), wrap_plus_one = message_of(256 * 232 + 1, 4);
    const bytes after = message_of(40, 5);
    for (bool crc : {false, true}) {
        std::vector<bytes> lost = frames_of(tail_big, crc);
        lost.erase(lost.begin() + 255);
        std::vector<bytes> repeated = frames_of(wrap_plus_one, crc);
        repeated.push_back(repeated.back());
        for (size_t buffer : {size_t{8192}, size_t{59391}, size_t{65535}}) {
            SCOPED_TRACE("buffer " + std::to_string(buffer) + (crc ? ", message CRC" : ""));
            const size_t size = buffer + (crc && buffer < 65535 ? 4 : 0);
            for (size_t chunk : {size_t{1}, size_t{240}, size_t{1000000}}) {
                const outcome a = run_both(join({join(lost), stream_of(after, crc)}), chunk, size, crc);
                EXPECT_EQ(a.messages, std::vector<bytes>{after});
                EXPECT_EQ(a.count.ambiguous_drops, crc ? 0u : 1u);
                const outcome b = run_both(join({join(repeated), stream_of(after, crc)}), chunk, size, crc);
                const std::vector<bytes> want =
                    buffer < 65535 ? std::vector<bytes>{after} : std::vector<bytes>{wrap_plus_one, after};
                EXPECT_EQ(b.messages, want);
                EXPECT_EQ(b.count.repeated_frames, 1u);
                // Its closing frame lost, a one-frame message closes it in
                // sequence; the next one of the same length (with the
                // message CRC, the same frame CRC too) is no repeat.  (A
                // buffer that takes 256 frames delivers the join.)
                if (buffer == 65535)
                    continue;
                std::vector<bytes> unclosed = frames_of(message_of(256 * 232 - (crc ? 4 : 0), 6), crc);
                unclosed.pop_back();
                const bytes one = message_of(10, 7), two = message_of(10, 8);
                const outcome c =
                    run_both(join({join(unclosed), stream_of(one, crc), stream_of(two, crc), stream_of(after, crc)}),
                             chunk, size, crc);
                EXPECT_EQ(c.messages, (std::vector<bytes>{two, after}));
                EXPECT_EQ(c.count.repeated_frames, 0u);
            }
        }
    }
}

// The minimal streams of the rules' corners, in "55 AA seq len" terms,
// with and without the message CRC: both ends agree, and the counts are
// the rule's.
TEST(BoardReceiver, CornersOfTheRules)
{
    struct corner {
        const char *name;
        bytes line;
        uint64_t stray, ambiguous, repeated, sequence_breaks, invalid;
    };
    const bytes junk100(100, 0x11), junk240(240, 0x11);
    const corner corners[] = {
        {"seq 0 in sequence after 255 while dropping", join({raw_frame(255, 232, 1), junk100, raw_frame(0, 10, 2)}),
         1, 0, 0, 0, 0},
        {"len above 232 twice", join({raw_frame(0, 240, 3), raw_frame(0, 240, 3)}), 0, 0, 1, 0, 1},
        {"len above 232 out of sequence", join({raw_frame(0, 232, 4), raw_frame(5, 240, 4)}), 0, 0, 0, 1, 0},
        {"len above 232 outside a message", raw_frame(3, 240, 5), 0, 0, 0, 0, 0},
        {"the frame that breaks a message", join({raw_frame(0, 232, 6), raw_frame(2, 10, 6)}), 1, 0, 0, 1, 0},
        {"a frame of junk while dropping", join({raw_frame(3, 232, 7), junk240, raw_frame(4, 10, 7)}), 2, 0, 0, 0, 0},
        {"a repeated closing frame of a message dropped",
         join({raw_frame(3, 232, 8), raw_frame(4, 10, 8), raw_frame(4, 10, 8)}), 1, 0, 1, 0, 0},
    };
    const bytes after = message_of(40, 9);
    for (bool crc : {false, true}) {
        for (const corner &c : corners) {
            SCOPED_TRACE(std::string(c.name) + (crc ? ", message CRC" : ""));
            for (size_t chunk : chunkings) {
                const outcome o = run_both(join({c.line, stream_of(after, crc)}), chunk, 8192, crc);
                EXPECT_EQ(o.messages, std::vector<bytes>{after});
                EXPECT_EQ(o.count.stray_frames, c.stray);
                EXPECT_EQ(o.count.ambiguous_drops, c.ambiguous);
                EXPECT_EQ(o.count.repeated_frames, c.repeated);
                EXPECT_EQ(o.count.sequence_breaks, c.sequence_breaks);
                EXPECT_EQ(o.count.invalid_lengths, c.invalid);
            }
        }
    }
}

// Sets the frame's payload bytes 228..231 so that its CRC is target's:
// the CRC register is run back from the wanted end over the four bytes and
// forward from its state before them (CRC-32 is reversible one byte at a
// time: the table's top bytes are all different).
void force_crc(bytes &f, uint32_t target)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    const size_t at = frame_crc_span - 4;
    uint32_t reg = ~static_cast<uint32_t>(crc32(0L, f.data(), static_cast<uInt>(at)));
    uint32_t back = ~target;
    uint8_t idx[4];
    for (int k = 3; k >= 0; --k) {
        for (uint32_t i = 0; i < 256; ++i)
            if (table[i] >> 24 == back >> 24)
                idx[k] = static_cast<uint8_t>(i);
        back = (back ^ table[idx[k]]) << 8;
    }
    for (int k = 0; k < 4; ++k) {
        f[at + static_cast<size_t>(k)] = static_cast<uint8_t>((reg ^ idx[k]) & 0xFF);
        reg = (reg >> 8) ^ table[idx[k]];
    }
    for (int i = 0; i < 4; ++i)
        f[frame_crc_offset + static_cast<size_t>(i)] = static_cast<uint8_t>(target >> (8 * i));
    ASSERT_EQ(static_cast<uint32_t>(crc32(0L, f.data(), frame_crc_span)), target);
}

TEST(BoardReceiver, SameCrcAndSeqButOtherBytesIsNoRepeatWhileTaking)
{
    // A frame with the seq and CRC of the one before but another payload:
    // while a message is taken the bytes are compared, so it breaks the
    // message instead of being skipped as a repeat.
    const bytes victim = message_of(750, 2), after = message_of(10, 3);
    const std::vector<bytes> f = frames_of(victim);
    bytes forged = f[1];
    forged[100] ^= 0xFF;
    force_crc(forged, static_cast<uint32_t>(crc32(0L, f[1].data(), frame_crc_span)));
    ASSERT_NE(forged, f[1]);
    for (size_t chunk : chunkings) {
        const outcome o = run_both(join({f[0], f[1], forged, f[2], f[3], stream_of(after)}), chunk);
        EXPECT_EQ(o.messages, std::vector<bytes>{after});
        EXPECT_EQ(o.count.repeated_frames, 0u);
        EXPECT_EQ(o.count.sequence_breaks, 1u);
    }
}

// --------------------------------------------------- holding a message

TEST(BoardReceiver, TakesNoByteWhileAMessageWaits)
{
    std::vector<uint8_t> buf(1000);
    flb_rx rx;
    flb_rx_init(&rx, buf.data(), buf.size(), 0);
    const bytes a = message_of(300, 1), b = message_of(10, 2);
    const bytes line = join({stream_of(a), stream_of(b)});

    size_t len = 0;
    EXPECT_EQ(flb_rx_message(&rx, &len), nullptr);
    EXPECT_EQ(flb_rx_feed(&rx, line.data(), line.size()), 480u); // stops after a's last byte
    const uint8_t *m = flb_rx_message(&rx, &len);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytes(m, m + len), a);
    EXPECT_EQ(flb_rx_feed(&rx, line.data() + 480, line.size() - 480), 0u);
    EXPECT_EQ(bytes(m, m + len), a) << "the waiting message was touched";
    flb_rx_release(&rx);
    EXPECT_EQ(flb_rx_message(&rx, &len), nullptr);
    EXPECT_EQ(flb_rx_feed(&rx, line.data() + 480, line.size() - 480), 240u);
    m = flb_rx_message(&rx, &len);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytes(m, m + len), b);
    EXPECT_EQ(rx.count.messages_received, 2u);
    flb_rx_release(&rx);
    flb_rx_release(&rx); // nothing waits: does nothing
    EXPECT_EQ(flb_rx_feed(&rx, nullptr, 0), 0u);
}

// ---------------------------------------------------------------- sender

struct capture {
    bytes out;
    size_t calls = 0;
    size_t fail_at = SIZE_MAX; // the put call that fails
};

int put_capture(void *ctx, const uint8_t *p, size_t n)
{
    capture *c = static_cast<capture *>(ctx);
    if (c->calls++ == c->fail_at)
        return 7;
    c->out.insert(c->out.end(), p, p + n);
    return 0;
}

TEST(BoardSender, WritesTheHostsFramesForEverySizeAroundAFrame)
{
    for (size_t n : {size_t{0}, size_t{1}, size_t{231}, size_t{232}, size_t{233}, size_t{464}, size_t{465},
                     size_t{8192}, size_t{256 * 232}, size_t{256 * 232 + 1}}) {
        SCOPED_TRACE("size " + std::to_string(n));
        const bytes m = message_of(n, 3);
        capture c;
        EXPECT_EQ(flb_send(m.data(), n, 0, put_capture, &c), 0);
        EXPECT_EQ(c.out, stream_of(m));
        EXPECT_EQ(flb_frame_count(n), frame_count(n));
    }
}

TEST(BoardSender, FrameByFrameAndFailures)
{
    const bytes m = message_of(500, 4);
    const std::vector<bytes> want = frames_of(m);
    for (size_t i = 0; i < want.size(); ++i) {
        capture c;
        EXPECT_EQ(flb_send_frame(m.data(), m.size(), i, 0, put_capture, &c), 0);
        EXPECT_EQ(c.out, want[i]) << "frame " << i;
    }
    capture none;
    EXPECT_EQ(flb_send_frame(m.data(), m.size(), want.size(), 0, put_capture, &none), -1);
    EXPECT_EQ(none.calls, 0u);
    EXPECT_EQ(flb_send_frame(nullptr, 0, 0, 0, put_capture, &none), -1);

    capture failing;
    failing.fail_at = 5; // inside the second frame
    EXPECT_EQ(flb_send(m.data(), m.size(), 0, put_capture, &failing), 7);
    EXPECT_EQ(failing.calls, 6u) << "the send went on after a failed put";
}

TEST(BoardSender, MessageCrcFramesAreTheHostsAtEveryBoundary)
{
    // Sizes whose trailer falls on either side of a frame's end.
    for (size_t n : {size_t{0}, size_t{1}, size_t{227}, size_t{228}, size_t{229}, size_t{231}, size_t{232},
                     size_t{460}, size_t{461}, size_t{8188}, size_t{8192}}) {
        SCOPED_TRACE("size " + std::to_string(n));
        const bytes m = message_of(n, 5);
        const std::vector<bytes> want = frames_of(m, true);
        capture whole;
        EXPECT_EQ(flb_send(m.data(), n, FLB_MESSAGE_CRC, put_capture, &whole), 0);
        EXPECT_EQ(whole.out, join(want));
        for (size_t i = 0; i < want.size(); ++i) {
            capture one;
            EXPECT_EQ(flb_send_frame(m.data(), n, i, FLB_MESSAGE_CRC, put_capture, &one), 0);
            EXPECT_EQ(one.out, want[i]) << "frame " << i;
        }
        capture none;
        EXPECT_EQ(flb_send_frame(m.data(), n, want.size(), FLB_MESSAGE_CRC, put_capture, &none), -1);
    }
}

TEST(BoardReceiver, MessageCrcIsCheckedAndStripped)
{
    // Each message with its trailer, in a buffer just big enough and one
    // byte short, then an empty message (its trailer alone), which always
    // arrives; then a message whose last 4 bytes are no trailer and one too
    // short to carry one, neither delivered.
    const bytes empty;
    for (size_t n : {size_t{0}, size_t{1}, size_t{228}, size_t{229}, size_t{460}, size_t{8188}}) {
        const bytes m = message_of(n, 4);
        for (size_t buffer : {n + 4, n + 3}) {
            if (buffer < 4)
                continue;
            SCOPED_TRACE("size " + std::to_string(n) + ", buffer " + std::to_string(buffer));
            const outcome o = run_both(join({stream_of(m, true), stream_of(empty, true)}), 240, buffer, true);
            EXPECT_EQ(o.messages, buffer == n + 4 ? (std::vector<bytes>{m, empty}) : std::vector<bytes>{empty});
            EXPECT_EQ(o.count.oversize_messages, buffer == n + 4 ? 0u : 1u);
        }
    }
    const bytes next = message_of(20, 9);
    bytes wrong = stream_of(message_of(300, 1)); // frames fine, no trailer: its last 4 bytes fail
    const outcome bad = run_both(join({wrong, stream_of(message_of(2, 2)), stream_of(next, true)}), 240, 8192, true);
    EXPECT_EQ(bad.messages, std::vector<bytes>{next});
    EXPECT_EQ(bad.count.message_crc_errors, 2u);
    EXPECT_EQ(bad.count.messages_dropped, 2u);
}

TEST(BoardReceiver, SpliceIsDeliveredWithoutTheMessageCrcAndDroppedWithIt)
{
    // Message a loses its last frames and b its first as many: the seq runs
    // on, and a's head joined to b's tail is one message unless each
    // carries its own CRC.
    for (bool with_crc : {false, true}) {
        SCOPED_TRACE(with_crc ? "message CRC" : "no message CRC");
        const std::vector<bytes> a = frames_of(message_of(700, 1), with_crc);
        const std::vector<bytes> b = frames_of(message_of(900, 2), with_crc);
        const outcome o = run_both(join({a[0], b[1], b[2], b[3]}), 240, 8192, with_crc);
        EXPECT_EQ(o.messages.size(), with_crc ? 0u : 1u);
        EXPECT_EQ(o.count.message_crc_errors, with_crc ? 1u : 0u);
    }
}

TEST(BoardCrc, IsZlibsCrc32)
{
    const bytes data = message_of(1000, 8);
    for (size_t n : {size_t{0}, size_t{1}, size_t{235}, size_t{236}, size_t{1000}}) {
        const uint32_t want = static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(n)));
        EXPECT_EQ(flb_crc32(0, data.data(), n), want) << n;
        // Continued in two pieces.
        EXPECT_EQ(flb_crc32(flb_crc32(0, data.data(), n / 3), data.data() + n / 3, n - n / 3), want) << n;
    }
}

} // namespace
