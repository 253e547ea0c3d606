// Frame codec: layout, sender's rule, both decoders, making room in a ring.
#include "frame_codec.h"
#include "reassembly.h"
#include "trace.h"
#include "message_bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

testing::AssertionResult contains(const std::string &text, const std::string &part)
{
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" not in:\n" << text;
}

using bytes = std::vector<uint8_t>;
using frame_bytes = std::array<uint8_t, frame_size>;


frame_bytes frame_of(uint8_t seq, const bytes &payload)
{
    frame_bytes f{};
    EXPECT_EQ(build_frame(f, seq, payload), 0);
    return f;
}

// A frame with any len byte (even above 232) and a valid CRC.
frame_bytes raw_frame(uint8_t seq, uint8_t len, uint8_t fill)
{
    frame_bytes f{};
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = seq;
    f[3] = len;
    for (int i = 0; i < frame_payload_size; ++i)
        f[frame_payload_offset + i] = fill;
    uint32_t crc = static_cast<uint32_t>(crc32(0L, f.data(), frame_crc_span));
    for (int i = 0; i < 4; ++i)
        f[frame_crc_offset + i] = static_cast<uint8_t>(crc >> (8 * i));
    return f;
}

uint32_t crc_field(const frame_bytes &f)
{
    return uint32_t{f[236]} | uint32_t{f[237]} << 8 | uint32_t{f[238]} << 16 | uint32_t{f[239]} << 24;
}

// The frames a sender writes for m, with its message CRC when crc is set.
std::vector<frame_bytes> sent_frames(const bytes &m, bool crc = false)
{
    std::array<uint8_t, message_crc_size> trailer{};
    message_crc_trailer(m, trailer);
    const std::span<const uint8_t> t = crc ? std::span<const uint8_t>(trailer) : std::span<const uint8_t>{};
    std::vector<frame_bytes> out(frame_count(m.size() + t.size()));
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_GE(build_message_frame(out[i], m, i, t), 0);
    return out;
}

bytes line_of(const std::vector<frame_bytes> &frames)
{
    bytes out;
    for (const frame_bytes &f : frames)
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

bytes frames_of(const bytes &message)
{
    return line_of(sent_frames(message));
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes as_bytes(const frame_bytes &f) { return bytes(f.begin(), f.end()); }

template <typename... Args> std::string fmt(const char *format, Args... args)
{
    char line[160];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

// Which decoder a receiver runs: the link's reassembly or the probe's.
enum class frame_decoder { link, probe };

// One step of the decoder, its events given to sink.
int parse_frame(zu_ringbuf *ring, frame_assembly *msg, frame_decoder decoder, frame_sink sink)
{
    if (decoder == frame_decoder::probe)
        return probe_parse_frame(ring, msg, sink);
    return reassembly_parse_frame(ring, msg, sink);
}

constexpr uint8_t guard_byte = 0xEE;
constexpr size_t guard_len = 512;

// One receiver: a ring, a reassembly buffer followed by guard bytes, and
// the messages completed so far.
struct receiver {
    zu_ringbuf ring{};
    bytes storage;
    frame_assembly msg;
    frame_decoder decoder;
    frame_sink sink = trace_print_sink(); // trace lines to standard output, unless a test counts events
    std::vector<bytes> messages;
    std::vector<int> results;

    explicit receiver(frame_decoder d, size_t capacity = 8192, int ring_size = 4096)
        : storage(capacity + guard_len, guard_byte), decoder(d)
    {
        EXPECT_EQ(zu_ringbuf_init(&ring, ring_size), 0);
        msg.buffer = std::span<uint8_t>(storage.data(), capacity);
    }
    ~receiver() { zu_ringbuf_free(&ring); }
    receiver(const receiver &) = delete;
    receiver &operator=(const receiver &) = delete;

    void feed(const bytes &b)
    {
        ASSERT_EQ(zu_ringbuf_append(&ring, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
    }
    int stored() const { return zu_ringbuf_available_data(&ring); }

    int step()
    {
        int r = parse_frame(&ring, &msg, decoder, sink);
        results.push_back(r);
        EXPECT_GE(msg.length, 0);
        EXPECT_LE(static_cast<size_t>(msg.length), msg.buffer.size());
        if (r == 1) {
            messages.emplace_back(storage.begin(), storage.begin() + msg.length);
            msg.length = 0;
        }
        return r;
    }
    // Decodes until a call consumes nothing.
    void drain()
    {
        for (;;) {
            int before = stored();
            if (step() == -1 && stored() == before)
                return;
        }
    }
    // Feeds m's frames one at a time, each drained before the next, all but
    // frame lost (none when lost is negative), as a slow line brings them.
    void feed_frames_one_by_one(const bytes &m, long lost = -1)
    {
        frame_bytes f;
        for (size_t i = 0; i < frame_count(m.size()); ++i) {
            build_message_frame(f, m, i);
            if (static_cast<long>(i) != lost)
                feed(as_bytes(f));
            drain();
        }
    }
    bool guard_intact() const
    {
        for (size_t i = msg.buffer.size(); i < storage.size(); ++i)
            if (storage[i] != guard_byte)
                return false;
        return true;
    }
};

// Runs fn with standard output captured; returns what it wrote.
template <typename F> std::string traced(F &&fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------- layout

TEST(FrameLayout, CrcIsZlibCrc32FromZero)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(calculate_crc32(check, 9), 0xCBF43926u);
    bytes m = message_of(236);
    EXPECT_EQ(calculate_crc32(m.data(), 236), static_cast<uint32_t>(crc32(0L, m.data(), 236)));
    EXPECT_EQ(calculate_crc32(m.data(), 0), 0u);
}

TEST(FrameLayout, GoldenFrames)
{
    struct golden {
        uint8_t seq;
        bytes payload;
        uint32_t crc; // zlib.crc32 of the 236 bytes, computed outside
    };
    const golden cases[] = {
        {0, {}, 0xE747134Bu},
        {7, {'a', 'b', 'c'}, 0x4A86F90Du},
    };
    for (const golden &g : cases) {
        SCOPED_TRACE(g.payload.size());
        frame_bytes f = frame_of(g.seq, g.payload);
        EXPECT_EQ(f[0], 0x55);
        EXPECT_EQ(f[1], 0xAA);
        EXPECT_EQ(f[2], g.seq);
        EXPECT_EQ(f[3], g.payload.size());
        EXPECT_TRUE(std::equal(g.payload.begin(), g.payload.end(), f.begin() + 4));
        for (size_t i = 4 + g.payload.size(); i < 236; ++i)
            ASSERT_EQ(f[i], 0) << "padding at " << i;
        EXPECT_EQ(static_cast<uint32_t>(crc32(0L, f.data(), 236)), g.crc);
        EXPECT_EQ(f[236], g.crc & 0xFF);
        EXPECT_EQ(f[237], (g.crc >> 8) & 0xFF);
        EXPECT_EQ(f[238], (g.crc >> 16) & 0xFF);
        EXPECT_EQ(f[239], g.crc >> 24);
    }
}

TEST(FrameLayout, FullFrameAndTooLongPayload)
{
    bytes full = message_of(232);
    frame_bytes f = frame_of(255, full);
    EXPECT_EQ(f[3], 232);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), f.begin() + 4));
    EXPECT_EQ(crc_field(f), static_cast<uint32_t>(crc32(0L, f.data(), 236)));

    frame_bytes out;
    out.fill(0x33);
    EXPECT_EQ(build_frame(out, 0, message_of(233)), -1);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0x33) << "a refused build must leave the frame untouched";
}

TEST(SenderRule, FrameCountsLensAndSeqs)
{
    struct rule {
        size_t n;
        size_t frames;
        std::vector<int> lens;
    };
    const rule cases[] = {
        {0, 0, {}},
        {1, 1, {1}},
        {231, 1, {231}},
        {232, 2, {232, 0}},
        {233, 2, {232, 1}},
        {464, 3, {232, 232, 0}},
        {500, 3, {232, 232, 36}},
    };
    for (const rule &c : cases) {
        SCOPED_TRACE(c.n);
        bytes m = message_of(c.n);
        ASSERT_EQ(frame_count(c.n), c.frames);
        frame_bytes f;
        for (size_t i = 0; i < c.frames; ++i) {
            ASSERT_EQ(build_message_frame(f, m, i), c.lens[i]);
            EXPECT_EQ(f[2], i);
            EXPECT_EQ(f[3], c.lens[i]);
            EXPECT_TRUE(std::equal(m.begin() + i * 232, m.begin() + i * 232 + c.lens[i], f.begin() + 4));
            EXPECT_EQ(crc_field(f), static_cast<uint32_t>(crc32(0L, f.data(), 236)));
        }
        EXPECT_EQ(build_message_frame(f, m, c.frames), -1);
    }
}

TEST(SenderRule, SeqWrapsAfter255)
{
    bytes m(300 * 232 + 5, 0x11);
    EXPECT_EQ(frame_count(m.size()), 301u);
    frame_bytes f;
    EXPECT_EQ(build_message_frame(f, m, 255), 232);
    EXPECT_EQ(f[2], 255);
    EXPECT_EQ(build_message_frame(f, m, 256), 232);
    EXPECT_EQ(f[2], 0);
    EXPECT_EQ(build_message_frame(f, m, 300), 5);
    EXPECT_EQ(f[2], 300 - 256);
}

TEST(SenderRule, MessageCrcTrailerFollowsTheMessage)
{
    // Sizes where the trailer fills a frame, is split across two, or
    // starts a frame of its own.
    for (size_t n : {0u, 1u, 228u, 229u, 231u, 232u, 460u, 464u}) {
        SCOPED_TRACE(n);
        const bytes m = message_of(n);
        std::array<uint8_t, message_crc_size> trailer{};
        message_crc_trailer(m, trailer);
        const uint32_t crc = static_cast<uint32_t>(crc32(0L, m.data(), static_cast<uInt>(n)));
        EXPECT_EQ(trailer[0] | trailer[1] << 8 | trailer[2] << 16 | uint32_t{trailer[3]} << 24, crc);
        const bytes whole = cat({m, bytes(trailer.begin(), trailer.end())});
        const size_t frames = frame_count(whole.size());
        frame_bytes f, g;
        for (size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(build_message_frame(f, m, i, trailer), build_message_frame(g, whole, i));
            ASSERT_EQ(f, g) << "frame " << i;
        }
        EXPECT_EQ(build_message_frame(f, m, frames, trailer), -1);
    }
}

// ---------------------------------------------------------------- decoding

class BothDecoders : public testing::TestWithParam<frame_decoder> {};
INSTANTIATE_TEST_SUITE_P(Codec, BothDecoders, testing::Values(frame_decoder::link, frame_decoder::probe),
                         [](const auto &info) { return info.param == frame_decoder::link ? "link" : "probe"; });

TEST_P(BothDecoders, RoundTripInChunksOfEverySize)
{
    for (size_t n : {1u, 232u, 700u}) {
        bytes m = message_of(n);
        bytes wire = cat({frames_of(m), frames_of(message_of(10, 1))});
        traced([&] {
            for (size_t chunk = 1; chunk <= 240; ++chunk) {
                receiver rx(GetParam());
                for (size_t at = 0; at < wire.size(); at += chunk) {
                    size_t k = std::min(chunk, wire.size() - at);
                    rx.feed(bytes(wire.begin() + at, wire.begin() + at + k));
                    rx.drain();
                }
                ASSERT_EQ(rx.messages.size(), 2u) << "n " << n << " chunk " << chunk;
                EXPECT_EQ(rx.messages[0], m) << "n " << n << " chunk " << chunk;
                EXPECT_EQ(rx.messages[1], message_of(10, 1));
                EXPECT_EQ(rx.stored(), 0);
            }
        });
    }
}

TEST_P(BothDecoders, SevenBytesAreNotSearched)
{
    receiver rx(GetParam());
    rx.feed(bytes{0x55, 0xAA, 0, 5, 1, 2, 3});
    std::string out = traced([&] { EXPECT_EQ(rx.step(), -1); });
    EXPECT_EQ(rx.stored(), 7);
    EXPECT_EQ(out, "");
}

TEST_P(BothDecoders, GarbageWithoutHeaderStaysThenGoesWithTheFrame)
{
    receiver rx(GetParam());
    bytes garbage(300, 0x11);
    garbage.back() = 0x55; // a lone 0x55 is no header
    traced([&] {
        rx.feed(garbage);
        EXPECT_EQ(rx.step(), -1);
        EXPECT_EQ(rx.stored(), 300) << "bytes with no header stay in the ring";
        rx.feed(frames_of(message_of(10)));
        EXPECT_EQ(rx.step(), 1) << "the garbage goes in the call that takes the frame";
    });
    EXPECT_EQ(rx.stored(), 0);
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], message_of(10));
}

TEST_P(BothDecoders, PartialFrameStaysAtTheFront)
{
    receiver rx(GetParam());
    bytes wire = frames_of(message_of(10));
    rx.feed(bytes(100, 0x22));
    rx.feed(bytes(wire.begin(), wire.begin() + 139));
    traced([&] { EXPECT_EQ(rx.step(), -1); });
    ASSERT_EQ(rx.stored(), 139);
    uint8_t front[2];
    ASSERT_EQ(zu_ringbuf_peek(&rx.ring, 0, front, 2), 2);
    EXPECT_EQ(front[0], 0x55);
    EXPECT_EQ(front[1], 0xAA);

    rx.feed(bytes(wire.begin() + 139, wire.end()));
    traced([&] { EXPECT_EQ(rx.step(), 1); });
    EXPECT_EQ(rx.messages.at(0), message_of(10));
}

TEST_P(BothDecoders, OversizeMessageIsDroppedAndTheNextReceived)
{
    // Reassembly buffer of 500 bytes: 700 bytes (232 232 232 4) outgrow it
    // at a full frame, 600 (232 232 136) at the last frame.
    for (size_t n : {700u, 600u}) {
        SCOPED_TRACE(n);
        receiver rx(GetParam(), 500);
        bytes next = message_of(300, 3);
        rx.feed(cat({frames_of(message_of(n)), frames_of(next)}));
        std::string out = traced([&] { rx.drain(); });
        EXPECT_EQ(rx.stored(), 0);
        ASSERT_EQ(rx.messages.size(), 1u);
        EXPECT_EQ(rx.messages[0], next);
        EXPECT_TRUE(contains(out, "Message too long, dropping it!\n"));
        EXPECT_TRUE(rx.guard_intact());
    }
}

// Messages at the frame and buffer boundaries, each followed by a short one:
// a 231-byte frame ends its message, and a message exactly as long as the
// buffer fits in it.
TEST_P(BothDecoders, MessagesAtFrameAndBufferBoundaries)
{
    struct sized {
        size_t n;
        size_t capacity;
    };
    for (sized c : {sized{231, 8192}, sized{463, 8192}, sized{8192, 8192}, sized{232, 232}, sized{500, 500}}) {
        SCOPED_TRACE(testing::Message() << c.n << " bytes, buffer " << c.capacity);
        receiver rx(GetParam(), c.capacity, 10240);
        bytes m = message_of(c.n);
        bytes next = message_of(20, 1);
        rx.feed(cat({frames_of(m), frames_of(next)}));
        traced([&] { rx.drain(); });
        ASSERT_EQ(rx.messages.size(), 2u);
        EXPECT_EQ(rx.messages[0], m);
        EXPECT_EQ(rx.messages[1], next);
        EXPECT_TRUE(rx.guard_intact());
    }
}

// ------------------------------------------------------------ link decoder

TEST(LinkDecoder, TraceOfATwoFrameMessage)
{
    receiver rx(frame_decoder::link);
    rx.feed(frames_of(message_of(242)));
    std::string first = traced([&] { EXPECT_EQ(rx.step(), 0); });
    EXPECT_EQ(rx.msg.length, 232);
    EXPECT_EQ(first, "output len: 232\nReceived frame: seq=0, len=232\r\n");
    std::string second = traced([&] { EXPECT_EQ(rx.step(), 1); });
    EXPECT_EQ(second, "output len: 242\nReceived frame: seq=1, len=10\r\nReceived last frame!\n");
    EXPECT_EQ(rx.messages.at(0), message_of(242));
}

TEST(LinkDecoder, EmptyFrameIsAnEmptyMessage)
{
    receiver rx(frame_decoder::link);
    rx.feed(as_bytes(frame_of(0, {})));
    std::string out = traced([&] { EXPECT_EQ(rx.step(), 1); });
    EXPECT_EQ(out, "output len: 0\nReceived frame: seq=0, len=0\r\nReceived last frame!\n");
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_TRUE(rx.messages[0].empty());
}

TEST(LinkDecoder, DamagedCrcDropsOneByteAndTheNextFrameComes)
{
    receiver rx(frame_decoder::link);
    frame_bytes bad = frame_of(0, message_of(50));
    uint32_t good_crc = crc_field(bad);
    bad[238] ^= 0x04;
    rx.feed(cat({as_bytes(bad), frames_of(message_of(20, 2))}));

    std::string out = traced([&] { EXPECT_EQ(rx.step(), -1); });
    EXPECT_EQ(out, fmt("CRC mismatch! Expected: %08X, Received: %08X\n", good_crc, crc_field(bad)));
    EXPECT_EQ(rx.stored(), 2 * 240 - 1) << "only the false header's first byte goes";
    EXPECT_EQ(rx.msg.length, 0);

    traced([&] { EXPECT_EQ(rx.step(), 1); });
    EXPECT_EQ(rx.stored(), 0);
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], message_of(20, 2));
}

TEST(LinkDecoder, FalseHeaderRightBeforeARealFrame)
{
    const bytes prefixes[] = {{0x55, 0xAA}, {0x55, 0xAA, 0x00, 0x07}, {0x55, 0x55, 0xAA}, {0x55, 0xAA, 0x55}};
    for (const bytes &prefix : prefixes) {
        SCOPED_TRACE(prefix.size());
        receiver rx(frame_decoder::link);
        rx.feed(cat({prefix, frames_of(message_of(100))}));
        std::string out = traced([&] { rx.drain(); });
        EXPECT_TRUE(contains(out, "CRC mismatch!"));
        ASSERT_EQ(rx.messages.size(), 1u);
        EXPECT_EQ(rx.messages[0], message_of(100));
        EXPECT_EQ(rx.stored(), 0);
    }
}

TEST(LinkDecoder, LostMiddleFrameDropsTheMessage)
{
    receiver rx(frame_decoder::link);
    bytes a = frames_of(message_of(500)); // seq 0, 1, 2
    bytes b = message_of(300, 4);
    rx.feed(cat({bytes(a.begin(), a.begin() + 240), bytes(a.begin() + 480, a.end()), frames_of(b)}));
    std::string out = traced([&] { rx.drain(); });
    EXPECT_TRUE(contains(out, "Sequence break! Expected: 1, Received: 2\n"));
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], b);
}

TEST(LinkDecoder, DamagedLastFrameIsNotJoinedWithTheNextMessage)
{
    receiver rx(frame_decoder::link);
    bytes a = frames_of(message_of(300)); // seq 0 (232), seq 1 (68)
    a[240 + 100] ^= 0x01;                 // the last frame fails its CRC
    bytes b = message_of(100, 5);
    rx.feed(cat({a, frames_of(b)}));
    std::string out = traced([&] { rx.drain(); });
    EXPECT_TRUE(contains(out, "CRC mismatch!"));
    EXPECT_TRUE(contains(out, "Sequence break! Expected: 1, Received: 0\n"));
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], b);
}

TEST(LinkDecoder, LenAbove232DropsTheMessage)
{
    receiver rx(frame_decoder::link);
    bytes rest = frames_of(message_of(300));
    bytes next = message_of(40, 6);
    rx.feed(cat({bytes(rest.begin(), rest.begin() + 240), as_bytes(raw_frame(1, 240, 0x11)),
                 as_bytes(raw_frame(2, 10, 0x22)), frames_of(next)}));
    traced([&] { EXPECT_EQ(rx.step(), 0); });
    std::string invalid = traced([&] { EXPECT_EQ(rx.step(), -1); });
    EXPECT_EQ(invalid, "Invalid frame length: 240\n");
    EXPECT_EQ(rx.msg.length, 0);
    std::string skipped = traced([&] { EXPECT_EQ(rx.step(), -1); });
    EXPECT_EQ(skipped, "") << "frames before the next start are dropped silently";
    traced([&] { rx.drain(); });
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], next);
}

TEST(LinkDecoder, Seq255WrapIsNotANewMessage)
{
    // 256 full frames then the closing len 0 frame, whose seq wraps to 0;
    // and a message whose 258th frame (seq 1 after the wrap) is short.
    for (size_t n : {256u * 232u, 257u * 232u + 100u}) {
        SCOPED_TRACE(n);
        receiver rx(frame_decoder::link, 70000);
        bytes m = message_of(n);
        traced([&] { rx.feed_frames_one_by_one(m); });
        ASSERT_EQ(rx.messages.size(), 1u);
        EXPECT_EQ(rx.messages[0], m);
    }
}

TEST(LinkDecoder, WrappedSeq0InADroppedMessageIsNotTaken)
{
    // Frame 3 of a 258-frame message is lost: the rest, including the
    // wrapped seq 0 and 1, must not be taken for a new message.
    receiver rx(frame_decoder::link, 70000);
    bytes m = message_of(257 * 232 + 100);
    bytes next = message_of(77, 7);
    traced([&] {
        rx.feed_frames_one_by_one(m, 3);
        rx.feed(frames_of(next));
        rx.drain();
    });
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], next);
}

TEST(LinkDecoder, OversizeMessageWithALostFrameStillEndsCleanly)
{
    // While a too-long message is skipped, a lost frame means its end can't
    // be seen; the decoder waits for the next start.
    receiver rx(frame_decoder::link, 300);
    bytes big = frames_of(message_of(1000)); // 5 frames: seq 0..4
    bytes next = message_of(250, 8);
    rx.feed(cat({bytes(big.begin(), big.begin() + 3 * 240), bytes(big.begin() + 4 * 240, big.end()),
                 frames_of(next)}));
    std::string out = traced([&] { rx.drain(); });
    EXPECT_TRUE(contains(out, "Message too long, dropping it!\n"));
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], next);
    EXPECT_TRUE(rx.guard_intact());
}

TEST(LinkDecoder, OversizeMessageEndingAtSeq255)
{
    // The dropped message's last frame carries seq 255; the next message's
    // seq 0 must start a message, not continue the dropped one.
    receiver rx(frame_decoder::link, 1000);
    bytes big = message_of(255 * 232 + 10); // 256 frames, the last short
    bytes next = message_of(33, 9);
    traced([&] {
        rx.feed_frames_one_by_one(big);
        rx.feed(frames_of(next));
        rx.drain();
    });
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], next);
    EXPECT_TRUE(rx.guard_intact());
}

// ------------------------------------------------------ the receiver's rules

// The events of a run, counted by kind, and the drops by cause.
struct event_counts {
    int n[32] = {};
    int causes[8] = {};
    static void count(void *ctx, const frame_event &e)
    {
        auto *c = static_cast<event_counts *>(ctx);
        ++c->n[static_cast<int>(e.kind)];
        if (e.kind == frame_event_kind::message_dropped)
            ++c->causes[e.a];
    }
    int operator[](frame_event_kind k) const { return n[static_cast<int>(k)]; }
    int operator[](frame_drop_cause c) const { return causes[static_cast<int>(c)]; }
    frame_sink sink() { return frame_sink{count, this}; }
};

// What the link's counters would show of a run (the receive side's part).
struct tally {
    int received = 0, dropped = 0, sequence_breaks = 0, oversize = 0, invalid = 0, crc_failed = 0,
        ambiguous = 0, stray = 0, repeated = 0;
    bool operator==(const tally &) const = default;
};

std::ostream &operator<<(std::ostream &os, const tally &t)
{
    return os << "{received " << t.received << ", dropped " << t.dropped << " (sequence " << t.sequence_breaks
              << ", oversize " << t.oversize << ", invalid " << t.invalid << ", message crc " << t.crc_failed
              << "), ambiguous " << t.ambiguous << ", stray " << t.stray << ", repeated " << t.repeated << "}";
}

tally tally_of(const event_counts &e)
{
    using k = frame_event_kind;
    using c = frame_drop_cause;
    return {e[k::message_done], e[k::message_dropped], e[c::sequence_break], e[c::too_long], e[c::invalid_len],
            e[c::message_crc], e[k::ambiguous_drop], e[k::stray_frame], e[k::repeated_frame]};
}

frame_bytes flipped(frame_bytes f, size_t byte = 100)
{
    f[byte] ^= 0x40;
    return f;
}

// A link receiver over a line: fed 240 bytes at a time and drained, as the
// receive loop does; its events counted.
struct rules_run {
    std::vector<bytes> messages;
    tally counts;
    bool guard_intact = true;
};

rules_run run_link(const bytes &line, size_t capacity, bool message_crc)
{
    receiver rx(frame_decoder::link, capacity + (message_crc ? message_crc_size : 0), 10240);
    rx.msg.message_crc = message_crc;
    event_counts events;
    rx.sink = events.sink();
    for (size_t at = 0; at < line.size(); at += 240) {
        rx.feed(bytes(line.begin() + static_cast<long>(at),
                      line.begin() + static_cast<long>(std::min(at + 240, line.size()))));
        rx.drain();
    }
    EXPECT_EQ(rx.stored(), 0);
    return {rx.messages, tally_of(events), rx.guard_intact()};
}

// Every message begun is counted once: delivered, dropped or ambiguous.
// Each case states what a sender wrote and what the line did to it, and
// what comes out.
struct rules_case {
    const char *name;
    size_t capacity;
    bool message_crc;
    bytes (*line)(bool crc);
    std::vector<bytes> (*delivered)();
    tally counts;
};

void PrintTo(const rules_case &c, std::ostream *os) { *os << c.name; }

const bytes closing = message_of(40, 99); // a message after each case's stream, always delivered

bytes with_closing(const std::vector<frame_bytes> &frames, bool crc)
{
    return cat({line_of(frames), line_of(sent_frames(closing, crc))});
}

bytes concat(const bytes &a, size_t a_len, const bytes &b, size_t b_from)
{
    bytes out(a.begin(), a.begin() + static_cast<long>(a_len));
    out.insert(out.end(), b.begin() + static_cast<long>(b_from), b.end());
    return out;
}

// Two messages where M (300 bytes) loses its frame 1 and N (500 bytes) its
// frame 0: the seq runs on, 0 then 1, 2.
const bytes splice_m = message_of(300, 1), splice_n = message_of(500, 2);
std::vector<frame_bytes> splice_frames(bool crc, bool damaged)
{
    auto m = sent_frames(splice_m, crc), n = sent_frames(splice_n, crc);
    std::vector<frame_bytes> out{m[0]};
    if (damaged) { // their bytes stay on the line, failing their CRC
        out.push_back(flipped(m[1]));
        out.push_back(flipped(n[0]));
    }
    out.insert(out.end(), n.begin() + 1, n.end());
    return out;
}

// 63,900 bytes: 276 frames, its frame 256 (the second seq 0) twice.
const bytes wrap_big = message_of(63900, 3);
bytes repeat_at_the_wrap(bool crc)
{
    auto f = sent_frames(wrap_big, crc);
    f.insert(f.begin() + 257, f[256]);
    return with_closing(f, crc);
}

const bytes seven_hundred = message_of(700, 4); // 232 232 232 4
bytes repeat_in_the_middle(bool crc)
{
    auto f = sent_frames(seven_hundred, crc);
    f.insert(f.begin() + 2, f[1]);
    f.insert(f.begin(), f[0]); // and its first frame
    return with_closing(f, crc);
}

const bytes three_hundred = message_of(300, 5); // 232 68
bytes repeat_of_the_last_frame(bool crc)
{
    auto f = sent_frames(three_hundred, crc);
    f.push_back(f.back());
    return with_closing(f, crc);
}

// A one-frame message sent twice is two messages: the rule skips full
// frames only.
const bytes one_frame = message_of(20, 6);
bytes one_frame_message_twice(bool crc)
{
    auto f = sent_frames(one_frame, crc);
    f.push_back(f[0]);
    return with_closing(f, crc);
}

const bytes oversize = message_of(200000, 7), after_1 = message_of(900, 8), after_2 = message_of(5, 9);
bytes oversize_then_two(bool crc)
{
    return cat({line_of(sent_frames(oversize, crc)), line_of(sent_frames(after_1, crc)),
                line_of(sent_frames(after_2, crc))});
}

// 129 full frames and no closing frame, as a sender that adds none writes
// a message of 232 * 129 bytes; then the next message.
const bytes unclosed = message_of(232 * 129, 10), next_one = message_of(333, 11);
bytes unclosed_232k(bool crc)
{
    auto f = sent_frames(unclosed, false);
    f.pop_back(); // the len 0 frame
    return cat({line_of(f), with_closing(sent_frames(next_one, crc), crc)});
}
// The same with a burst of damage after it: the seq 0 may be the wrap.
bytes unclosed_232k_then_damage(bool crc)
{
    auto f = sent_frames(unclosed, false);
    f.pop_back();
    f.push_back(flipped(f.back()));
    return cat({line_of(f), with_closing(sent_frames(next_one, crc), crc)});
}

// Bytes with no header between frames 1 and 2 of seven_hundred.
bytes garbage_between(size_t n, bool crc)
{
    auto f = sent_frames(seven_hundred, crc);
    return cat({line_of({f[0], f[1]}), bytes(n, 0x11), line_of({f[2], f[3]}), line_of(sent_frames(closing, crc))});
}
bytes garbage_239(bool crc) { return garbage_between(239, crc); }
bytes garbage_240(bool crc) { return garbage_between(240, crc); }

// While a message is dropped (its frame 1 lost), a frame of it repeats.
bytes repeat_while_dropping(bool crc)
{
    auto f = sent_frames(seven_hundred, crc);
    return with_closing({f[0], f[2], f[2], f[3]}, crc);
}

bytes plain_message(bool crc) { return with_closing(sent_frames(seven_hundred, crc), crc); }
// A peer without message_crc: 10 bytes, and 3 (shorter than a trailer).
bytes peer_without_crc(bool crc)
{
    return cat({line_of(sent_frames(message_of(10, 12))), line_of(sent_frames(message_of(3, 13))),
                line_of(sent_frames(closing, crc))});
}

bytes splice_lost(bool crc) { return with_closing(splice_frames(crc, false), crc); }
bytes splice_damaged(bool crc) { return with_closing(splice_frames(crc, true), crc); }

std::vector<bytes> only_closing() { return {closing}; }

// A 60,000-byte message (259 frames: seq 0..255, then 0, 1, 2) whose frame
// 255 vanishes whole: its frame 256, a seq 0 after a full seq 254 with no
// byte between, may be the wrap.  Its tail (608 bytes) is no message.
const bytes lost_255_big = message_of(60000, 14);
bytes lost_frame_255(bool crc)
{
    auto f = sent_frames(lost_255_big, crc);
    f.erase(f.begin() + 255);
    return with_closing(f, crc);
}

// 59,392 bytes and one more: 256 full frames and a closing frame with len 1
// and seq 0, which the line delivers twice.
const bytes wrap_plus_one = message_of(256 * 232 + 1, 15);
bytes repeated_closing_frame_at_the_wrap(bool crc)
{
    auto f = sent_frames(wrap_plus_one, crc);
    f.push_back(f.back());
    return with_closing(f, crc);
}

// 59,388 bytes with the message CRC fill 256 full frames; their closing
// frame is lost, so the next message (one frame, seq 0) closes them in its
// place.  The message after it has as many bytes, and so, each being its
// bytes and their CRC-32, the same frame CRC: it is no repeat.
const bytes crc_wrap = message_of(256 * 232 - 4, 17), crc_one = message_of(10, 18), crc_two = message_of(10, 19);
bytes one_frame_messages_after_a_lost_closing_frame(bool crc)
{
    auto f = sent_frames(crc_wrap, crc);
    f.pop_back();
    return cat({line_of(f), line_of(sent_frames(crc_one, crc)), with_closing(sent_frames(crc_two, crc), crc)});
}

// Minimal streams of the rules' corners, in "55 AA seq len" terms.
bytes junk(size_t n) { return bytes(n, 0x11); }
bytes frame_line(uint8_t seq, uint8_t len, uint8_t fill) { return as_bytes(raw_frame(seq, len, fill)); }

// 55 AA 255 232 (a stray: its message's frames go), some junk, 55 AA 0 10:
// the seq 0 continues the message dropped, whatever came before the stray.
bytes stray_255_then_seq_0(size_t junk_bytes, bool crc)
{
    return cat({frame_line(255, 232, 1), junk(junk_bytes), frame_line(0, 10, 2), line_of(sent_frames(closing, crc))});
}
bytes a1_dropping(bool crc) { return stray_255_then_seq_0(100, crc); }
bytes a1_dropping_after_a_frame_of_junk(bool crc) { return stray_255_then_seq_0(240, crc); }
// The same while following an oversize message: 256 full frames, junk,
// then its closing frame (seq 0, len 0).
const bytes wrap_exact = message_of(256 * 232, 16);
bytes a1_following(bool crc)
{
    auto f = sent_frames(wrap_exact, false);
    const frame_bytes last = f.back();
    f.pop_back();
    return cat({line_of(f), junk(100), as_bytes(last), line_of(sent_frames(closing, crc))});
}
// 55 AA 0 240, twice: the second is a repeat of a full frame.
bytes a2a_invalid_len_twice(bool crc)
{
    return cat({frame_line(0, 240, 3), frame_line(0, 240, 3), line_of(sent_frames(closing, crc))});
}
// 55 AA 0 232, then 55 AA 5 240 while taking.
bytes a2b_invalid_len_out_of_sequence(bool crc)
{
    return cat({frame_line(0, 232, 4), frame_line(5, 240, 4), line_of(sent_frames(closing, crc))});
}
// 55 AA 3 240 outside a message.
bytes a2c_invalid_len_outside(bool crc) { return cat({frame_line(3, 240, 5), line_of(sent_frames(closing, crc))}); }
// 55 AA 0 232, then 55 AA 2 10: the break, then a stray.
bytes a4_frame_that_breaks(bool crc)
{
    return cat({frame_line(0, 232, 6), frame_line(2, 10, 6), line_of(sent_frames(closing, crc))});
}
// 55 AA 3 232 (a stray), 55 AA 4 10 (the end of its message), and that
// closing frame again: a repeat, not a second stray.
bytes closing_frame_of_a_stray_twice(bool crc)
{
    return cat({frame_line(3, 232, 8), frame_line(4, 10, 8), frame_line(4, 10, 8), line_of(sent_frames(closing, crc))});
}
// 55 AA 3 232 (a stray), 240 bytes of junk, 55 AA 4 10: a second stray.
bytes a5_gap_while_dropping(bool crc)
{
    return cat({frame_line(3, 232, 7), junk(240), frame_line(4, 10, 7), line_of(sent_frames(closing, crc))});
}

class ReceiverRules : public testing::TestWithParam<rules_case> {};

TEST_P(ReceiverRules, DeliversAndCountsEachMessageOnce)
{
    const rules_case &c = GetParam();
    const rules_run run = run_link(c.line(c.message_crc), c.capacity, c.message_crc);
    EXPECT_EQ(run.messages, c.delivered());
    EXPECT_EQ(run.counts, c.counts);
    EXPECT_TRUE(run.guard_intact);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReceiverRules,
    testing::Values(
        // The splice the format cannot see, delivered without message_crc.
        rules_case{"SpliceOfLostFrames", 8192, false, splice_lost,
                   [] { return std::vector<bytes>{concat(splice_m, 232, splice_n, 232), closing}; },
                   {.received = 2}},
        rules_case{"SpliceOfLostFramesWithMessageCrc", 8192, true, splice_lost, only_closing,
                   {.received = 1, .dropped = 1, .crc_failed = 1}},
        // The same frames damaged: their bytes stay, the gap breaks it.
        rules_case{"SpliceOfDamagedFrames", 8192, false, splice_damaged, only_closing,
                   {.received = 1, .dropped = 1, .sequence_breaks = 1, .stray = 1}},
        // With the message CRC the gap breaks nothing: the CRC drops the join.
        rules_case{"SpliceOfDamagedFramesWithMessageCrc", 8192, true, splice_damaged, only_closing,
                   {.received = 1, .dropped = 1, .crc_failed = 1}},
        rules_case{"RepeatAtTheWrap", 8192, false, repeat_at_the_wrap, only_closing,
                   {.received = 1, .dropped = 1, .oversize = 1, .repeated = 1}},
        rules_case{"RepeatAtTheWrapLargestBuffer", 59391, false, repeat_at_the_wrap, only_closing,
                   {.received = 1, .dropped = 1, .oversize = 1, .repeated = 1}},
        rules_case{"RepeatedFullFramesMidMessage", 8192, false, repeat_in_the_middle,
                   [] { return std::vector<bytes>{seven_hundred, closing}; }, {.received = 2, .repeated = 2}},
        rules_case{"RepeatedFullFramesWithMessageCrc", 8192, true, repeat_in_the_middle,
                   [] { return std::vector<bytes>{seven_hundred, closing}; }, {.received = 2, .repeated = 2}},
        rules_case{"RepeatedLastFrame", 8192, false, repeat_of_the_last_frame,
                   [] { return std::vector<bytes>{three_hundred, closing}; }, {.received = 2, .stray = 1}},
        rules_case{"OneFrameMessageTwice", 8192, false, one_frame_message_twice,
                   [] { return std::vector<bytes>{one_frame, one_frame, closing}; }, {.received = 3}},
        rules_case{"RepeatWhileDropping", 8192, false, repeat_while_dropping, only_closing,
                   {.received = 1, .dropped = 1, .sequence_breaks = 1, .stray = 1, .repeated = 1}},
        rules_case{"OversizeOf200000ThenTwo", 8192, false, oversize_then_two,
                   [] { return std::vector<bytes>{after_1, after_2}; },
                   {.received = 2, .dropped = 1, .oversize = 1}},
        rules_case{"OversizeOf200000ThenTwoWithMessageCrc", 8192, true, oversize_then_two,
                   [] { return std::vector<bytes>{after_1, after_2}; },
                   {.received = 2, .dropped = 1, .oversize = 1}},
        // 232 * 129 bytes fit 59391 (a sequence break at the next seq 0)
        // but not 8192 (oversize).  The next message's seq 0 follows a full
        // seq 128: it may be a wrap, and goes, counted; with the message
        // CRC it begins a message and arrives.
        rules_case{"Unclosed232x129", 59391, false, unclosed_232k, only_closing,
                   {.received = 1, .dropped = 1, .sequence_breaks = 1, .ambiguous = 1}},
        rules_case{"Unclosed232x129Oversize", 8192, false, unclosed_232k, only_closing,
                   {.received = 1, .dropped = 1, .oversize = 1, .ambiguous = 1}},
        rules_case{"Unclosed232x129ThenDamage", 59391, false, unclosed_232k_then_damage, only_closing,
                   {.received = 1, .dropped = 1, .sequence_breaks = 1, .ambiguous = 1}},
        rules_case{"Unclosed232x129WithMessageCrc", 59391, true, unclosed_232k,
                   [] { return std::vector<bytes>{next_one, closing}; },
                   {.received = 2, .dropped = 1, .sequence_breaks = 1}},
        rules_case{"Unclosed232x129OversizeWithMessageCrc", 8192, true, unclosed_232k,
                   [] { return std::vector<bytes>{next_one, closing}; }, {.received = 2, .dropped = 1, .oversize = 1}},
        rules_case{"Unclosed232x129ThenDamageWithMessageCrc", 59391, true, unclosed_232k_then_damage,
                   [] { return std::vector<bytes>{next_one, closing}; },
                   {.received = 2, .dropped = 1, .sequence_breaks = 1}},
        // A lost frame 255: no fragment, in the module's buffer and the
        // largest a Link takes; with the message CRC the tail begins a
        // message that fails its CRC.
        rules_case{"LostFrame255", 8192, false, lost_frame_255, only_closing,
                   {.received = 1, .dropped = 1, .oversize = 1, .ambiguous = 1}},
        rules_case{"LostFrame255LargestBuffer", 59391, false, lost_frame_255, only_closing,
                   {.received = 1, .dropped = 1, .sequence_breaks = 1, .ambiguous = 1}},
        rules_case{"LostFrame255WithMessageCrc", 8192, true, lost_frame_255, only_closing,
                   {.received = 1, .dropped = 2, .oversize = 1, .crc_failed = 1}},
        rules_case{"LostFrame255LargestBufferWithMessageCrc", 59391, true, lost_frame_255, only_closing,
                   {.received = 1, .dropped = 2, .sequence_breaks = 1, .crc_failed = 1}},
        // A repeated closing frame after the wrap is a repeat, not a message.
        rules_case{"RepeatedClosingFrameAtTheWrap", 8192, false, repeated_closing_frame_at_the_wrap, only_closing,
                   {.received = 1, .dropped = 1, .oversize = 1, .repeated = 1}},
        rules_case{"RepeatedClosingFrameAtTheWrapLargestBuffer", 59391, false, repeated_closing_frame_at_the_wrap,
                   only_closing, {.received = 1, .dropped = 1, .oversize = 1, .repeated = 1}},
        rules_case{"RepeatedClosingFrameAtTheWrapWithMessageCrc", 59391, true, repeated_closing_frame_at_the_wrap,
                   only_closing, {.received = 1, .dropped = 1, .oversize = 1, .repeated = 1}},
        // A buffer past 256 frames (the board's may be) delivers the message
        // and still skips its closing frame's repeat.
        rules_case{"RepeatedClosingFrameAtTheWrapTakenWhole", 65535, false, repeated_closing_frame_at_the_wrap,
                   [] { return std::vector<bytes>{wrap_plus_one, closing}; }, {.received = 2, .repeated = 1}},
        rules_case{"SameFrameCrcIsNoRepeatWithMessageCrc", 8192, true, one_frame_messages_after_a_lost_closing_frame,
                   [] { return std::vector<bytes>{crc_two, closing}; }, {.received = 2, .dropped = 1, .oversize = 1}},
        // The corners of the rules, each at its smallest.
        rules_case{"SeqZeroInSequenceAfter255WhileDropping", 8192, false, a1_dropping, only_closing,
                   {.received = 1, .stray = 1}},
        rules_case{"SeqZeroAfter255AndAFrameOfJunkWhileDropping", 8192, false, a1_dropping_after_a_frame_of_junk,
                   only_closing, {.received = 1, .ambiguous = 1, .stray = 1}},
        rules_case{"SeqZeroAfter255AndAFrameOfJunkWithMessageCrc", 8192, true, a1_dropping_after_a_frame_of_junk,
                   only_closing, {.received = 1, .dropped = 1, .crc_failed = 1, .stray = 1}},
        rules_case{"SeqZeroInSequenceAfter255WhileFollowing", 8192, false, a1_following, only_closing,
                   {.received = 1, .dropped = 1, .oversize = 1}},
        rules_case{"InvalidLenFrameTwiceIsARepeat", 8192, false, a2a_invalid_len_twice, only_closing,
                   {.received = 1, .dropped = 1, .invalid = 1, .repeated = 1}},
        rules_case{"InvalidLenOutOfSequenceIsASequenceBreak", 8192, false, a2b_invalid_len_out_of_sequence,
                   only_closing, {.received = 1, .dropped = 1, .sequence_breaks = 1}},
        rules_case{"InvalidLenOutsideAMessageIsNoStray", 8192, false, a2c_invalid_len_outside, only_closing,
                   {.received = 1}},
        rules_case{"FrameThatBreaksAMessageIsAStray", 8192, false, a4_frame_that_breaks, only_closing,
                   {.received = 1, .dropped = 1, .sequence_breaks = 1, .stray = 1}},
        rules_case{"ClosingFrameOfAMessageDroppedTwiceIsARepeat", 8192, false, closing_frame_of_a_stray_twice,
                   only_closing, {.received = 1, .stray = 1, .repeated = 1}},
        rules_case{"FrameOfJunkWhileDroppingMakesTwoStrays", 8192, false, a5_gap_while_dropping, only_closing,
                   {.received = 1, .stray = 2}},
        rules_case{"FrameOfJunkWhileDroppingWithMessageCrc", 8192, true, a5_gap_while_dropping, only_closing,
                   {.received = 1, .stray = 2}},
        rules_case{"GarbageOf239BetweenFrames", 8192, false, garbage_239,
                   [] { return std::vector<bytes>{seven_hundred, closing}; }, {.received = 2}},
        rules_case{"GarbageOf240BetweenFrames", 8192, false, garbage_240, only_closing,
                   {.received = 1, .dropped = 1, .sequence_breaks = 1, .stray = 1}},
        // With the message CRC, garbage between two frames with nothing lost
        // costs nothing.
        rules_case{"GarbageOf240BetweenFramesWithMessageCrc", 8192, true, garbage_240,
                   [] { return std::vector<bytes>{seven_hundred, closing}; }, {.received = 2}},
        rules_case{"OneFrameMessageTwiceWithMessageCrc", 8192, true, one_frame_message_twice,
                   [] { return std::vector<bytes>{one_frame, one_frame, closing}; }, {.received = 3}},
        rules_case{"MessageCrcStripped", 8192, true, plain_message,
                   [] { return std::vector<bytes>{seven_hundred, closing}; }, {.received = 2}},
        rules_case{"MessageCrcOfTheLargestSize", 700, true, plain_message,
                   [] { return std::vector<bytes>{seven_hundred, closing}; }, {.received = 2}},
        rules_case{"PeerWithoutMessageCrc", 8192, true, peer_without_crc, only_closing,
                   {.received = 1, .dropped = 2, .crc_failed = 2}}),
    [](const auto &info) { return std::string(info.param.name); });

// A peer that doesn't use message_crc takes the trailer for message bytes.
TEST(MessageCrc, APeerWithoutItSeesTheTrailer)
{
    const rules_run run = run_link(line_of(sent_frames(seven_hundred, true)), 8192, false);
    ASSERT_EQ(run.messages.size(), 1u);
    bytes expected = seven_hundred;
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, seven_hundred.data(), static_cast<uInt>(seven_hundred.size())));
    for (int i = 0; i < 4; ++i)
        expected.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    EXPECT_EQ(run.messages[0], expected);
}

// A long message (past the wrap) with frames lost or damaged, then a short
// message: a fragment of the long one comes out only where the 8-bit seq
// cannot show the loss (a run of 128 frames or more ending at frame 255),
// and never with message_crc.
struct wrap_case {
    const char *name;
    size_t capacity;
    size_t first, last; // frames first..last of the long message are lost
    enum loss_t { vanish, flip, cut } loss; // vanished; damaged (bad CRC, their bytes stay); or cut to 100 bytes
    bool cut_after;     // the sender stops after frame first - 1
    bool message_crc;
    bool tail_delivered; // its tail from frame 256 comes out as a message
    int dropped, ambiguous;
};

void PrintTo(const wrap_case &c, std::ostream *os) { *os << c.name; }

class SeqWrap : public testing::TestWithParam<wrap_case> {};

TEST_P(SeqWrap, AFragmentOnlyWhereTheFormatCannotSeeTheLoss)
{
    const wrap_case c = GetParam();
    // 60,000 bytes are 259 frames: seq 0..255, then 0, 1, 2 again.
    const bytes big = message_of(60000, 3);
    const bytes next = message_of(10, 4);
    const bytes after = message_of(20, 5);
    std::vector<frame_bytes> sent = sent_frames(big, c.message_crc);
    if (c.cut_after)
        sent.resize(c.first);
    std::vector<frame_bytes> line;
    for (size_t i = 0; i < sent.size(); ++i) {
        const bool lost = i >= c.first && i <= c.last;
        if (!lost)
            line.push_back(sent[i]);
        else if (c.loss == wrap_case::flip)
            line.push_back(flipped(sent[i]));
    }
    bytes wire = line_of(line);
    if (c.loss == wrap_case::cut) { // the first 100 bytes of frame first arrive, before the frame after it
        const bytes part(sent[c.first].begin(), sent[c.first].begin() + 100);
        wire.insert(wire.begin() + static_cast<long>(c.first * frame_size), part.begin(), part.end());
    }
    const rules_run run = run_link(
        cat({wire, line_of(sent_frames(next, c.message_crc)), line_of(sent_frames(after, c.message_crc))}),
        c.capacity, c.message_crc);
    std::vector<bytes> expected{next, after};
    if (c.tail_delivered)
        expected.insert(expected.begin(), bytes(big.begin() + 256 * 232, big.end()));
    if (c.cut_after && !c.message_crc)
        expected = {after}; // the next seq 0 is, or may be, the long one's wrap
    EXPECT_EQ(run.messages, expected);
    EXPECT_EQ(run.counts.dropped, c.dropped) << run.counts;
    EXPECT_EQ(run.counts.ambiguous, c.ambiguous) << run.counts;
    EXPECT_EQ(run.counts.received, static_cast<int>(expected.size())) << run.counts;
    EXPECT_TRUE(run.guard_intact);
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, SeqWrap,
    testing::Values(
        // name, capacity, first, last, loss, sender cut, crc, tail, dropped, ambiguous
        wrap_case{"Frame255DamagedWhileDroppingForSize", 8192, 255, 255, wrap_case::flip, false, false, false, 1, 1},
        wrap_case{"Frames250To255Damaged", 8192, 250, 255, wrap_case::flip, false, false, false, 1, 1},
        // 127 damaged: the last good frame before the gap has seq 128, the guard's edge.
        wrap_case{"Frames129To255Damaged", 8192, 129, 255, wrap_case::flip, false, false, false, 1, 1},
        // 128 in a row are beyond what the seq can tell from a new message.
        wrap_case{"Frames128To255Damaged", 8192, 128, 255, wrap_case::flip, false, false, true, 1, 0},
        wrap_case{"Frame255CutShort", 8192, 255, 255, wrap_case::cut, false, false, false, 1, 1},
        wrap_case{"Frame255DamagedWithTheLargestBuffer", 59391, 255, 255, wrap_case::flip, false, false, false, 1, 1},
        wrap_case{"Frame200LostWithTheLargestBuffer", 59391, 200, 200, wrap_case::vanish, false, false, false, 1, 0},
        // Vanished up to frame 255: frame 256 follows a full frame 128..254
        // and may be the wrap, with no byte between as with them.
        wrap_case{"Frame255Vanished", 8192, 255, 255, wrap_case::vanish, false, false, false, 1, 1},
        wrap_case{"Frames250To255Vanished", 59391, 250, 255, wrap_case::vanish, false, false, false, 1, 1},
        wrap_case{"Frame255VanishedWithMessageCrc", 8192, 255, 255, wrap_case::vanish, false, true, false, 2, 0},
        wrap_case{"Frame255VanishedWithMessageCrcLargestBuffer", 59391, 255, 255, wrap_case::vanish, false, true,
                  false, 2, 0},
        wrap_case{"Frames129To255VanishedWithMessageCrc", 8192, 129, 255, wrap_case::vanish, false, true, false, 2, 0},
        // A buffer above the link's limit takes the message whole up to the
        // gap, across seq 255.
        wrap_case{"Frame255DamagedWhileTakingItWhole", 70000, 255, 255, wrap_case::flip, false, false, false, 1, 1},
        wrap_case{"Frame255VanishedWhileTakingItWhole", 70000, 255, 255, wrap_case::vanish, false, false, false, 1, 1},
        // The sender stops after frame 128 (232 * 129 bytes and no closing
        // frame): the next message's seq 0 may be a wrap and goes, counted;
        // with the message CRC it arrives.
        wrap_case{"SenderCutAfterFrame128", 8192, 129, 129, wrap_case::vanish, true, false, false, 1, 1},
        wrap_case{"SenderCutAfterFrame128LargestBuffer", 59391, 129, 129, wrap_case::vanish, true, false, false, 1, 1},
        wrap_case{"SenderCutAfterFrame128WithMessageCrc", 8192, 129, 129, wrap_case::vanish, true, true, false, 1, 0},
        wrap_case{"SenderCutAfterFrame128LargestBufferWithMessageCrc", 59391, 129, 129, wrap_case::vanish, true, true,
                  false, 1, 0},
        // The sender stops after frame 255: its next message's seq 0 is the
        // wrap, and that message goes with the long one.
        wrap_case{"SenderCutAfterFrame255", 8192, 256, 256, wrap_case::vanish, true, false, false, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SeqWrap, AWholeMessageOfTheLargestSizeStillArrives)
{
    receiver rx(frame_decoder::link, 59391, 10240);
    const bytes m = message_of(59391);
    traced([&] { rx.feed_frames_one_by_one(m); });
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], m);
}

// Every good frame is reported once as taken, ignored, stray, repeated or
// invalid, and every message given up once as dropped.
TEST(DecoderEvents, EachFrameAndEachDropReportedOnce)
{
    receiver rx(frame_decoder::link, 8192, 10240);
    event_counts events;
    rx.sink = events.sink();
    bytes b = frames_of(message_of(500, 1)); // 3 frames, the middle one damaged
    b[240 + 50] ^= 1;
    bytes stream = cat({frames_of(message_of(500, 0)), b, as_bytes(raw_frame(0, 240, 0x11)),
                        frames_of(message_of(9000, 2)), bytes(100, 0x33), frames_of(message_of(7, 3))});
    for (size_t at = 0; at < stream.size(); at += 240) {
        rx.feed(bytes(stream.begin() + at, stream.begin() + std::min(at + 240, stream.size())));
        rx.drain();
    }
    using k = frame_event_kind;
    EXPECT_EQ(rx.messages.size(), 2u);
    EXPECT_EQ(events[k::message_done], 2);
    EXPECT_EQ(events[k::crc_mismatch], 1);
    EXPECT_EQ(events[k::seq_break], 1);
    EXPECT_EQ(events[k::invalid_len], 1);
    EXPECT_EQ(events[k::too_long], 1);
    EXPECT_EQ(events[k::message_dropped], 3); // the damaged, the invalid and the long one
    EXPECT_EQ(events[frame_drop_cause::sequence_break], 1);
    EXPECT_EQ(events[frame_drop_cause::invalid_len], 1);
    EXPECT_EQ(events[frame_drop_cause::too_long], 1);
    EXPECT_EQ(events[k::stray_frame], 1) << "the damaged one's last frame";
    EXPECT_EQ(events[k::ambiguous_drop], 0);
    // 3 + 2 + 1 + 39 + 1 good frames.
    EXPECT_EQ(events[k::frame_taken] + events[k::ignored] + events[k::invalid_len] + events[k::stray_frame] +
                  events[k::repeated_frame],
              46);
    EXPECT_EQ(rx.stored(), 0);
}

// Bytes given up to make room count in the gap like any discarded bytes.
TEST(DecoderEvents, RoomMadeBetweenTwoFramesBreaksTheMessage)
{
    for (int discarded : {239, 240}) {
        SCOPED_TRACE(discarded);
        receiver rx(frame_decoder::link);
        event_counts events;
        rx.sink = events.sink();
        const bytes m = frames_of(message_of(300));
        rx.feed(bytes(m.begin(), m.begin() + 240));
        rx.drain();
        reassembly_discarded(&rx.msg, discarded);
        rx.feed(bytes(m.begin() + 240, m.end()));
        rx.drain();
        EXPECT_EQ(rx.messages.size(), discarded < 240 ? 1u : 0u);
        EXPECT_EQ(events[frame_event_kind::gap_break], discarded < 240 ? 0 : 1);
    }
}

// ----------------------------------------------------------- probe decoder

TEST(ProbeDecoder, TracesHeaderSearchesAndFrames)
{
    receiver rx(frame_decoder::probe);
    frame_bytes f = frame_of(0, message_of(10));
    rx.feed(bytes(f.begin(), f.begin() + 120));
    std::string first = traced([&] { EXPECT_EQ(rx.step(), -1); });
    EXPECT_EQ(first, "Header pos: 0\n");
    rx.feed(bytes(f.begin() + 120, f.end()));
    std::string second = traced([&] { EXPECT_EQ(rx.step(), 1); });
    EXPECT_EQ(second,
              "Header pos: 0\n" +
                  fmt("Received frame: %d, valid_data_len: %d, received_crc: %08X\n", 0, 10, crc_field(f)));
    EXPECT_EQ(rx.messages.at(0), message_of(10));

    rx.feed(bytes(8, 0x11));
    std::string none = traced([&] { EXPECT_EQ(rx.step(), -1); });
    EXPECT_EQ(none, "Header pos: -1\n");
    rx.feed(as_bytes(frame_of(0, {})));
    std::string stray = traced([&] { EXPECT_EQ(rx.step(), 1); });
    EXPECT_EQ(stray.rfind("Header pos: 8\nReceived frame: 0, valid_data_len: 0, received_crc: ", 0), 0u) << stray;
}

TEST(ProbeDecoder, AcceptsADamagedCrcAndWritesNoLinkLines)
{
    receiver rx(frame_decoder::probe);
    bytes wire = frames_of(message_of(242));
    wire[239] ^= 0x80;
    wire[240 + 50] ^= 0xFF;
    rx.feed(wire);
    std::string out = traced([&] {
        EXPECT_EQ(rx.step(), 0);
        EXPECT_EQ(rx.msg.length, 232);
        EXPECT_EQ(rx.step(), 1);
    });
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0].size(), 242u);
    for (const char *line : {"CRC mismatch", "output len", "seq=", "Received last frame", "Sequence break"})
        EXPECT_FALSE(contains(out, line));
}

TEST(ProbeDecoder, LenAbove232IsClampedAndContinuesTheMessage)
{
    receiver rx(frame_decoder::probe);
    rx.feed(cat({as_bytes(raw_frame(0, 250, 0x11)), as_bytes(frame_of(1, message_of(5)))}));
    std::string out = traced([&] { EXPECT_EQ(rx.step(), 0); });
    EXPECT_TRUE(contains(out, "Received frame: 0, valid_data_len: 250, received_crc: "));
    EXPECT_EQ(rx.msg.length, 232);
    EXPECT_EQ(rx.storage[231], 0x11);
    EXPECT_EQ(rx.storage[232], guard_byte) << "nothing beyond the payload area is copied";
    traced([&] { EXPECT_EQ(rx.step(), 1); });
    EXPECT_EQ(rx.messages.at(0).size(), 237u);
}

// ----------------------------------------------------------- making room

TEST(MakeRoom, FullRingOfGarbage)
{
    struct room_case {
        uint8_t last;
        int kept;
    };
    for (room_case c : {room_case{0x55, 1}, room_case{0x12, 0}}) {
        SCOPED_TRACE(c.kept);
        receiver rx(frame_decoder::link, 8192, 1024);
        bytes garbage(1024, 0xAA); // 0xAA without a 0x55 before it
        garbage.back() = c.last;
        rx.feed(garbage);
        EXPECT_EQ(frame_ring_make_room(&rx.ring, 240), 1024 - c.kept);
        ASSERT_EQ(rx.stored(), c.kept);
        if (c.kept == 1) {
            // The kept 0x55 and the rest of a frame make a frame.
            bytes f = frames_of(message_of(9));
            rx.feed(bytes(f.begin() + 1, f.end()));
            traced([&] { EXPECT_EQ(rx.step(), 1); });
            EXPECT_EQ(rx.messages.at(0), message_of(9));
        }
    }
}

TEST(MakeRoom, LeavesAHeaderOrGarbageThatFits)
{
    receiver rx(frame_decoder::link, 8192, 1024);
    bytes full(1024, 0x11);
    full[600] = 0x55;
    full[601] = 0xAA;
    rx.feed(full);
    EXPECT_EQ(frame_ring_make_room(&rx.ring, 240), 0);
    EXPECT_EQ(rx.stored(), 1024);

    receiver small(frame_decoder::link, 8192, 1024);
    small.feed(bytes(500, 0x11));
    EXPECT_EQ(frame_ring_make_room(&small.ring, 240), 524);
    EXPECT_EQ(small.stored(), 500);
}

} // namespace

// ---------------------------------------------------------- trace channels

namespace {

struct collected {
    std::mutex mutex;
    std::string lines;
    std::thread::id thread;
    std::atomic<bool> stuck{false};
    std::atomic<bool> release{false};
};

void collect(void *ctx, std::string_view lines)
{
    auto *c = static_cast<collected *>(ctx);
    c->stuck = true;
    while (!c->release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(c->mutex);
    c->thread = std::this_thread::get_id();
    c->lines.append(lines);
}

} // namespace

TEST(TraceChannel, DeliversOnItsOwnThreadAndCloseWaitsForEverything)
{
    collected c;
    c.release = true;
    trace_channel *channel = trace_channel_create(collect, &c);
    ASSERT_NE(channel, nullptr);
    trace_submit_to(channel, "one\n");
    trace_submit_to(channel, "two\nthree\n");
    trace_channel_close(channel);
    EXPECT_EQ(c.lines, "one\ntwo\nthree\n");
    EXPECT_NE(c.thread, std::this_thread::get_id());
    trace_submit_to(channel, "after the close\n"); // dropped
    trace_channel_destroy(channel);
    EXPECT_EQ(c.lines, "one\ntwo\nthree\n");
}

TEST(TraceChannel, PastTheBacklogLinesAreCountedNotKept)
{
    collected c;
    trace_channel *channel = trace_channel_create(collect, &c);
    ASSERT_NE(channel, nullptr);
    trace_submit_to(channel, "first\n"); // the thread takes it and is held in collect
    while (!c.stuck.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string line(99, 'x');
    const size_t fit = trace_backlog_limit / 100;
    for (size_t i = 0; i < fit + 50; ++i)
        trace_submit_to(channel, line + "\n"); // never waits for the stuck handler
    c.release = true;
    trace_channel_destroy(channel);
    const size_t kept = static_cast<size_t>(std::count(c.lines.begin(), c.lines.end(), '\n'));
    EXPECT_TRUE(contains(c.lines, "Trace backlog full, 50 lines dropped!\n"));
    EXPECT_EQ(kept, 1 + fit + 1); // first, what fit, the count line
}
