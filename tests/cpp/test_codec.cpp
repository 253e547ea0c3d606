// Frame codec: layout, sender's rule, both decoders, making room in a ring.
#include "frame_codec.h"
#include "reassembly.h"
#include "trace.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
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

// Message bytes that never hold 0x55, so no false header hides in a payload.
bytes message_of(size_t n, uint8_t salt = 0)
{
    bytes m(n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<uint8_t>(i * 31 + 7 + salt);
        m[i] = b == 0x55 ? 0x56 : b;
    }
    return m;
}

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

bytes frames_of(const bytes &message)
{
    bytes out;
    frame_bytes f;
    for (size_t i = 0; i < frame_count(message.size()); ++i) {
        EXPECT_GE(build_message_frame(f, message, i), 0);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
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

// ------------------------------------------------- the seq wrap, no fragment

// The events of a run, counted by kind.
struct event_counts {
    int n[32] = {};
    static void count(void *ctx, const frame_event &e) { ++static_cast<event_counts *>(ctx)->n[static_cast<int>(e.kind)]; }
    int operator[](frame_event_kind k) const { return n[static_cast<int>(k)]; }
    frame_sink sink() { return frame_sink{count, this}; }
};

// A long message (past the wrap) with frames lost or damaged, then a short
// message: only the short one may come out, and the loss is counted.
struct wrap_case {
    const char *name;
    size_t capacity;
    size_t big;        // bytes of the long message
    size_t first, last; // its frames first..last are lost on the line
    bool damage;       // damage them (bad CRC) rather than drop them
    bool cut_after;    // the sender stops after the last frame not lost
};

void PrintTo(const wrap_case &c, std::ostream *os) { *os << c.name; }

class SeqWrap : public testing::TestWithParam<wrap_case> {};

TEST_P(SeqWrap, NoFragmentOfTheLongMessageIsDelivered)
{
    const wrap_case c = GetParam();
    receiver rx(frame_decoder::link, c.capacity, 10240);
    event_counts events;
    rx.sink = events.sink();
    const bytes big = message_of(c.big, 3);
    const bytes next = message_of(10, 4);
    auto feed = [&](const bytes &b) { // as the receive loop does
        rx.feed(b);
        rx.drain();
    };
    frame_bytes f;
    const size_t frames = c.cut_after ? c.first : frame_count(big.size());
    for (size_t i = 0; i < frames; ++i) {
        build_message_frame(f, big, i);
        const bool lost = i >= c.first && i <= c.last;
        if (lost && !c.damage)
            continue;
        if (lost)
            f[100] ^= 0x40;
        feed(as_bytes(f));
    }
    const bytes after = message_of(20, 5);
    feed(cat({frames_of(next), frames_of(after)}));
    // A cut sender's next message can't be told from the wrap: it goes, and
    // is counted as an ambiguous drop.
    const std::vector<bytes> expected = c.cut_after ? std::vector<bytes>{after} : std::vector<bytes>{next, after};
    EXPECT_EQ(rx.messages, expected) << "a fragment of the long message came out, or a message was lost";
    EXPECT_GE(events[frame_event_kind::message_dropped], 1) << "the long message went uncounted";
    // The wrap's seq 0 then follows a full frame with seq 128 or more.
    if (c.cut_after || (c.last == 255 && c.first > reassembly_wrap_guard)) {
        EXPECT_GE(events[frame_event_kind::ambiguous_drop], 1);
    } else {
        EXPECT_EQ(events[frame_event_kind::ambiguous_drop], 0) << "a loss the seq shows is not ambiguous";
    }
    EXPECT_TRUE(rx.guard_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, SeqWrap,
    testing::Values(
        // 60,000 bytes are 259 frames: seq 0..255, then 0, 1, 2 again.
        wrap_case{"Frame255LostWhileDroppingForSize", 8192, 60000, 255, 255, false, false},
        wrap_case{"Frame255DamagedWhileDroppingForSize", 8192, 60000, 255, 255, true, false},
        wrap_case{"Frames250To255Lost", 8192, 60000, 250, 255, false, false},
        // 127 lost: the last frame before the gap has seq 128, the guard's edge.
        wrap_case{"Frames129To255Lost", 8192, 60000, 129, 255, false, false},
        wrap_case{"Frame255LostWithTheLargestBuffer", 59391, 60000, 255, 255, false, false},
        wrap_case{"Frame200LostWithTheLargestBuffer", 59391, 60000, 200, 200, false, false},
        // A buffer above the link's limit takes the message whole up to the
        // gap, across seq 255.
        wrap_case{"Frame255LostWhileTakingItWhole", 70000, 60000, 255, 255, false, false},
        wrap_case{"Frames129To255LostWhileTakingItWhole", 70000, 60000, 129, 255, false, false},
        // The sender stops after frame 255; its next message's seq 0 reads
        // as the wrap, so that message goes too -- counted, not silent.
        wrap_case{"SenderCutAfterFrame255", 8192, 60000, 256, 256, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SeqWrap, AWholeMessageOfTheLargestSizeStillArrives)
{
    receiver rx(frame_decoder::link, 59391, 10240);
    const bytes m = message_of(59391);
    traced([&] { rx.feed_frames_one_by_one(m); });
    ASSERT_EQ(rx.messages.size(), 1u);
    EXPECT_EQ(rx.messages[0], m);
}

// Every good frame is reported once as taken, ignored or invalid, and every
// message given up once as dropped.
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
    EXPECT_EQ(events[k::ambiguous_drop], 0);
    // 3 + 2 + 1 + 39 + 1 good frames.
    EXPECT_EQ(events[k::frame_taken] + events[k::ignored] + events[k::invalid_len], 46);
    EXPECT_EQ(rx.stored(), 0);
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
