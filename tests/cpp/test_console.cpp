// The receive step's console: the bytes of a line that the receiver does not
// take as frames, shown once each and in order, beside the messages.
#include "frame_codec.h"
#include "link.h"
#include "link_console.h"
#include "receive_step.h"
#include "line_helpers.h"
#include "message_bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}


bytes frames_of(const bytes &m)
{
    bytes out;
    std::array<uint8_t, frame_size> f{};
    for (size_t i = 0; i < frame_count(m.size()); ++i) {
        EXPECT_GE(build_message_frame(f, m, i), 0);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// 240 bytes that look like a frame (header, seq 0, len 10) but whose CRC is
// wrong.
bytes false_frame()
{
    bytes f = frames_of(message_of(10, 9));
    f[frame_crc_offset] ^= 0xFF;
    return f;
}

// A piece of a line: its bytes, then (quiet) the line falls silent long
// enough for the owner to flush the held bytes.
struct piece {
    bytes data;
    bool quiet = false;
};

// A receive step with a console, fed as a link feeds it: room, bytes, every
// frame they complete.
struct console_rx {
    uint8_t output[8192];
    receive_step step;
    bytes console;
    std::vector<bytes> messages;
    std::vector<frame_event> events;
    uint64_t discarded = 0; // bytes_discarded as the link counts it

    explicit console_rx(bool with_console, int ring_size = link_ring_size_for_tests)
    {
        EXPECT_EQ(receive_step_init(&step, receive_mode::link, ring_size, output, frame_sink{on_event, this}), 0);
        if (with_console)
            receive_step_set_console(&step, console_sink{on_console, this});
    }
    ~console_rx() { receive_step_free(&step); }
    console_rx(const console_rx &) = delete;
    console_rx &operator=(const console_rx &) = delete;

    static constexpr int link_ring_size_for_tests = 10240;

    static void on_event(void *ctx, const frame_event &e)
    {
        auto *rx = static_cast<console_rx *>(ctx);
        rx->events.push_back(e);
        if (e.kind == frame_event_kind::skipped || e.kind == frame_event_kind::room_made)
            rx->discarded += static_cast<uint64_t>(e.a);
    }
    static void on_console(void *ctx, std::span<const uint8_t> b)
    {
        EXPECT_FALSE(b.empty());
        auto *rx = static_cast<console_rx *>(ctx);
        rx->console.insert(rx->console.end(), b.begin(), b.end());
    }

    void feed(std::span<const uint8_t> b)
    {
        while (!b.empty()) {
            receive_step_room(&step);
            const int n = receive_step_feed(&step, b);
            ASSERT_GT(n, 0);
            b = b.subspan(static_cast<size_t>(n));
            take();
        }
    }
    void take()
    {
        while (receive_step_take(&step) == step_result::message) {
            const auto m = receive_step_message(&step);
            messages.emplace_back(m.begin(), m.end());
        }
    }
    void quiet() { receive_step_console_flush(&step); }

};

struct stream_case {
    const char *name;
    std::vector<piece> line;
    bytes console;               // exactly what the console shows
    std::vector<bytes> messages; // exactly the messages that come out
    // Console bytes the receiver has not discarded at the end: the bytes
    // after the last frame, which it keeps in case a header comes, and the
    // bytes a quiet showed of a frame it then took.
    size_t undiscarded;
};

std::vector<stream_case> streams()
{
    const bytes m1 = message_of(300, 1), m2 = message_of(40, 2), m3 = message_of(500, 3);
    const bytes banner = text("\r\nBoot ROM v2.1\r\nclock 72 MHz\r\n");
    const bytes log = text("[ 0.120] sensor ok\n");
    const bytes tail = text("halt.\n");
    const bytes hidden_header = cat({text("val="), bytes{0x55, 0xAA}, text(" raw\n")});
    bytes damaged = frames_of(m3);  // three frames: 232, 232, 36
    damaged[240 + 100] ^= 0x10;     // the middle one fails its CRC
    const bytes damaged_frame(damaged.begin() + 240, damaged.begin() + 480);
    const bytes garbage(30000, 0x3C); // three times the ring
    const bytes stalled = frames_of(m2);
    return {
        {"banner, frames, log lines between them and text after the last",
         {{cat({banner, frames_of(m1), log, frames_of(m2), log, frames_of(m1), tail}), true}},
         cat({banner, log, log, tail}),
         {m1, m2, m1},
         tail.size()},
        {"text with 0x55 0xAA, then a frame", {{cat({hidden_header, frames_of(m2)})}}, hidden_header, {m2}, 0},
        {"text with 0x55 0xAA, then the line is quiet",
         {{hidden_header, true}},
         hidden_header,
         {},
         hidden_header.size() - 4}, // "val=" goes when the header is found
        {"text ending in 0x55 0xAA, quiet, then a frame",
         {{cat({log, bytes{0x55, 0xAA}}), true}, {frames_of(m2)}},
         cat({log, bytes{0x55, 0xAA}}),
         {m2},
         0},
        {"text ending in 0x55, quiet, then a frame",
         {{cat({log, bytes{0x55}}), true}, {frames_of(m2)}},
         cat({log, bytes{0x55}}),
         {m2},
         0},
        {"a whole false header with a bad CRC in text",
         {{cat({log, false_frame(), log, frames_of(m1)})}},
         cat({log, false_frame(), log}),
         {m1},
         0},
        {"a damaged frame between two good ones",
         {{cat({frames_of(m1), damaged, frames_of(m2)})}},
         damaged_frame,
         {m1, m2},
         0},
        {"garbage longer than the ring, then a frame", {{cat({garbage, frames_of(m2)})}}, garbage, {m2}, 0},
        {"frames alone", {{cat({frames_of(m1), frames_of(m3), frames_of(m2)})}}, {}, {m1, m3, m2}, 0},
        // The receiver still takes a frame whose sender stalled inside it for
        // longer than the quiet time; what the quiet showed of it stays shown.
        {"a frame stalled past the quiet time",
         {{bytes(stalled.begin(), stalled.begin() + 100), true}, {bytes(stalled.begin() + 100, stalled.end())}},
         bytes(stalled.begin(), stalled.begin() + 100),
         {m2},
         100},
    };
}

bytes whole_line(const stream_case &c)
{
    bytes all;
    for (const piece &p : c.line)
        all.insert(all.end(), p.data.begin(), p.data.end());
    return all;
}

// Feeds the line cut into reads at the positions in cuts (ascending offsets
// into the whole line), the quiet times where the stream has them.
void feed_cut(console_rx &rx, const stream_case &c, const std::vector<size_t> &cuts)
{
    size_t at = 0, next_cut = 0;
    for (const piece &p : c.line) {
        const size_t end = at + p.data.size();
        size_t from = at;
        while (next_cut < cuts.size() && cuts[next_cut] <= from)
            ++next_cut;
        while (next_cut < cuts.size() && cuts[next_cut] < end) {
            rx.feed(std::span<const uint8_t>(p.data).subspan(from - at, cuts[next_cut] - from));
            from = cuts[next_cut++];
        }
        rx.feed(std::span<const uint8_t>(p.data).subspan(from - at));
        if (p.quiet)
            rx.quiet();
        at = end;
    }
}

// The exact console and messages, and how the console's count relates to
// the bytes the receiver discarded.
void expect_outcome(const console_rx &rx, const stream_case &c)
{
    EXPECT_EQ(rx.console, c.console);
    EXPECT_EQ(rx.messages, c.messages);
    EXPECT_EQ(rx.console.size(), rx.discarded + c.undiscarded);
}

TEST(Console, EachStreamWhole)
{
    for (const stream_case &c : streams()) {
        SCOPED_TRACE(c.name);
        console_rx rx(true);
        feed_cut(rx, c, {});
        expect_outcome(rx, c);
    }
}

TEST(Console, EachStreamCutIntoTwoReadsAtEveryByte)
{
    for (const stream_case &c : streams()) {
        SCOPED_TRACE(c.name);
        const size_t n = whole_line(c).size();
        const size_t step = n > 4000 ? 7 : 1; // the long garbage: every 7th position
        for (size_t cut = 1; cut < n; cut += step) {
            SCOPED_TRACE(testing::Message() << "cut at " << cut);
            console_rx rx(true);
            feed_cut(rx, c, {cut});
            expect_outcome(rx, c);
            if (testing::Test::HasFailure())
                return;
        }
    }
}

TEST(Console, EachStreamInReadsOfOneByteAndOfSeveralSizes)
{
    for (const stream_case &c : streams()) {
        SCOPED_TRACE(c.name);
        const size_t n = whole_line(c).size();
        for (size_t chunk : {1u, 2u, 7u, 239u, 240u, 241u, 1000u}) {
            std::vector<size_t> cuts;
            for (size_t at = chunk; at < n; at += chunk)
                cuts.push_back(at);
            SCOPED_TRACE(testing::Message() << "reads of " << chunk);
            console_rx rx(true);
            feed_cut(rx, c, cuts);
            expect_outcome(rx, c);
        }
    }
}

// The console changes nothing the receiver decides: the same events, in the
// same order, and the same messages, with it and without it.
TEST(Console, TheReceiverDecidesAsWithoutIt)
{
    for (const stream_case &c : streams()) {
        SCOPED_TRACE(c.name);
        console_rx with(true), without(false);
        feed_cut(with, c, {});
        feed_cut(without, c, {});
        EXPECT_EQ(with.messages, without.messages);
        EXPECT_EQ(with.discarded, without.discarded);
        ASSERT_EQ(with.events.size(), without.events.size());
        for (size_t i = 0; i < with.events.size(); ++i) {
            EXPECT_EQ(with.events[i].kind, without.events[i].kind) << "event " << i;
            EXPECT_EQ(with.events[i].a, without.events[i].a) << "event " << i;
            EXPECT_EQ(with.events[i].b, without.events[i].b) << "event " << i;
        }
        EXPECT_TRUE(without.console.empty());
        EXPECT_EQ(receive_step_console_held(&without.step), 0);
        EXPECT_EQ(receive_step_console_flush(&without.step), 0);
    }
}

TEST(Console, HeldBytesWaitForTheReceiverOrTheQuiet)
{
    console_rx rx(true);
    const bytes before = text("temp=");
    rx.feed(cat({before, bytes{0x55, 0xAA}, text("21C\n")}));
    EXPECT_EQ(rx.console, before) << "the bytes before a possible header are shown at once";
    EXPECT_EQ(receive_step_console_held(&rx.step), 6);
    EXPECT_EQ(receive_step_console_flush(&rx.step), 6);
    EXPECT_EQ(rx.console, cat({before, bytes{0x55, 0xAA}, text("21C\n")}));
    EXPECT_EQ(receive_step_console_held(&rx.step), 0);
    EXPECT_EQ(receive_step_console_flush(&rx.step), 0) << "a byte is shown once";
    EXPECT_EQ(receive_step_stored(&rx.step), 6) << "the flush leaves the bytes to the receiver";
}

TEST(Console, ResetDropsWhatIsHeldUnshown)
{
    console_rx rx(true);
    rx.feed(cat({text("a"), bytes{0x55, 0xAA}, text("b")}));
    receive_step_reset(&rx.step);
    EXPECT_EQ(receive_step_console_held(&rx.step), 0);
    rx.feed(cat({text("c"), frames_of(message_of(5))}));
    EXPECT_EQ(rx.console, text("ac"));
    ASSERT_EQ(rx.messages.size(), 1u);
}

} // namespace

// ------------------------------------------------------ the link's buffer

namespace {

bytes take_all(link_console *c)
{
    uint8_t *data = nullptr;
    size_t length = 0;
    EXPECT_EQ(console_take(c, &data, &length), 0);
    bytes out(data, data + length);
    std::free(data);
    return out;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(ConsoleBuffer, KeepsTheNewestBytesAndCountsWhatWent)
{
    struct put_case {
        const char *name;
        std::vector<std::string> puts;
        std::string kept;
        size_t dropped;
    };
    const put_case cases[] = {
        {"fits", {"abc", "def"}, "abcdef", 0},
        {"exactly full", {"abcdefgh"}, "abcdefgh", 0},
        {"the oldest go", {"abcdef", "ghij"}, "cdefghij", 2},
        {"one put longer than the buffer", {"ab", "0123456789xyz"}, "56789xyz", 7},
        {"around the end of the storage", {"abcdef", "gh", "ijklm"}, "fghijklm", 5},
    };
    for (const put_case &c : cases) {
        SCOPED_TRACE(c.name);
        link_console console;
        ASSERT_EQ(console_open(&console, 8), 0);
        size_t dropped = 0;
        for (const std::string &p : c.puts)
            dropped += console_put(&console, text(p));
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_TRUE(readable(console.event_fd));
        EXPECT_EQ(take_all(&console), text(c.kept));
        EXPECT_FALSE(readable(console.event_fd)) << "readable exactly while bytes wait";
        EXPECT_EQ(take_all(&console), bytes{});
        console_put(&console, text("z"));
        EXPECT_EQ(take_all(&console), text("z")) << "the buffer goes on after a take";
        console_free(&console);
    }
}

TEST(ConsoleBuffer, WaitsForABytePutOrTheClose)
{
    link_console console;
    ASSERT_EQ(console_open(&console, 64), 0);
    EXPECT_EQ(console_wait(&console, 0, false), console_wait_result::timeout);
    EXPECT_EQ(console_wait(&console, 20, false), console_wait_result::timeout);

    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        console_put(&console, text("boot\n"));
    });
    EXPECT_EQ(console_wait(&console, -1, false), console_wait_result::ready);
    writer.join();
    EXPECT_EQ(take_all(&console), text("boot\n"));

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        console_close(&console);
    });
    EXPECT_EQ(console_wait(&console, -1, false), console_wait_result::closed);
    closer.join();
    EXPECT_TRUE(readable(console.event_fd)) << "readable for good once closed";
    EXPECT_EQ(console_put(&console, text("late")), 0u);
    EXPECT_EQ(take_all(&console), bytes{});
    console_free(&console);
}

TEST(ConsoleBuffer, QuietTimeIs240ByteTimes)
{
    EXPECT_EQ(console_quiet_ms(115200), 21);
    EXPECT_EQ(console_quiet_ms(9600), 250);
    EXPECT_EQ(console_quiet_ms(4000000), 2);
    EXPECT_EQ(console_quiet_ms(50), 1000);
}

} // namespace

// ------------------------------------------------------- a link's console

namespace {

using namespace std::chrono_literals;

struct console_line {
    int master = -1, slave = -1;
    std::string path;
    link_handle link{link_create()};

    explicit console_line(int console_size = link_console_size)
    {
        EXPECT_TRUE(line_helpers::open_raw_pty(&master, &slave, &path));
        link_options options;
        options.trace = false;
        options.frame_interval_us = 0;
        options.console = true;
        options.console_size = console_size;
        EXPECT_EQ(link_open(link.get(), path.c_str(), &options, nullptr), link_ok);
    }
    ~console_line()
    {
        link.reset();
        close(master);
        close(slave);
    }
    console_line(const console_line &) = delete;
    console_line &operator=(const console_line &) = delete;

    void write_all(const bytes &b) const
    {
        for (size_t done = 0; done < b.size();) {
            const ssize_t n = write(master, b.data() + done, b.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // What link_read_console gives until n bytes have come or the wait ends.
    bytes read_console(size_t n, int timeout_ms = 10000) const
    {
        bytes got;
        while (got.size() < n) {
            uint8_t *data = nullptr;
            size_t length = 0;
            if (link_read_console(link.get(), &data, &length, timeout_ms) != link_ok)
                break;
            got.insert(got.end(), data, data + length);
            std::free(data);
        }
        return got;
    }
    bytes receive() const
    {
        uint8_t *data = nullptr;
        int length = 0;
        EXPECT_EQ(link_receive(link.get(), &data, &length, 10000), link_ok);
        bytes m(data, data + length);
        std::free(data);
        return m;
    }
    link_stats stats() const
    {
        link_stats s{};
        link_read_stats(link.get(), &s);
        return s;
    }
};

// A reader on its own thread takes the console while the main thread takes
// the messages, each driver in turn (a waiting caller, the receive thread)
// flushing the held text once the line is quiet.
TEST(LinkConsole, AReaderThreadBesideAReceiver)
{
    console_line line;
    const bytes held = cat({text("rx "), bytes{0x55, 0xAA}, text(" ok\n")}); // waits for the quiet
    auto log = [](int i) { return text("log " + std::to_string(10 + i) + "\n"); };
    bytes expected;
    for (int i = 0; i < 20; ++i)
        expected = cat({expected, log(i), held});
    bytes console;
    std::thread reader([&] { console = line.read_console(expected.size()); });
    for (int i = 0; i < 20; ++i) {
        const bytes m = message_of(static_cast<size_t>(50 + i), static_cast<uint8_t>(i));
        line.write_all(cat({log(i), frames_of(m), held}));
        EXPECT_EQ(line.receive(), m);
        std::this_thread::sleep_for(i % 2 == 0 ? 0ms : 40ms); // the quiet: by the thread, or by the next receive
    }
    reader.join();
    EXPECT_EQ(console, expected);
    const link_stats s = line.stats();
    EXPECT_EQ(s.console_bytes, expected.size());
    EXPECT_EQ(s.console_overflows, 0u);
    EXPECT_EQ(s.messages_received, 20u);
}

TEST(LinkConsole, OverflowKeepsTheNewestAndCloseEndsAWait)
{
    console_line line(100);
    bytes garbage(1000);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>('a' + i % 26);
    line.write_all(garbage);
    ASSERT_TRUE(line_helpers::wait_until([&] { return line.stats().console_bytes == 1000; }));
    EXPECT_EQ(line.read_console(100, 0), bytes(garbage.end() - 100, garbage.end()));
    EXPECT_EQ(line.stats().console_overflows, 900u);

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        link_close(line.link.get());
    });
    uint8_t *data = nullptr;
    size_t length = 0;
    EXPECT_EQ(link_read_console(line.link.get(), &data, &length, -1), link_closed);
    closer.join();
    EXPECT_EQ(data, nullptr);
}

TEST(LinkConsole, OffUnlessAsked)
{
    int master = -1, slave = -1;
    std::string path;
    ASSERT_TRUE(line_helpers::open_raw_pty(&master, &slave, &path));
    link_handle link(link_create());
    link_options options;
    options.trace = false;
    ASSERT_EQ(link_open(link.get(), path.c_str(), &options, nullptr), link_ok);
    uint8_t *data = nullptr;
    size_t length = 0;
    EXPECT_EQ(link_read_console(link.get(), &data, &length, 0), link_bad_argument);
    options.console_size = 0;
    link_handle other(link_create());
    EXPECT_EQ(link_open(other.get(), path.c_str(), &options, nullptr), link_bad_argument);
    link.reset();
    close(master);
    close(slave);
}

} // namespace
