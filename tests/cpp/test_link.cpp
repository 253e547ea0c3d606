// Tests of the link over a pseudo-terminal: the link opens the slave side,
// the test plays the peer on the master side with frames from the codec.
#include "link.h"
#include "link_record.h"
#include "trace.h"

#include "line_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
using frame = std::array<uint8_t, frame_size>;
using steady = std::chrono::steady_clock;
using line_helpers::have_program;
using line_helpers::open_raw;
using line_helpers::socat_cable;
using line_helpers::wait_until;

// The module functions' link: default options, traced.
int link_open(framelink_link *link, const char *path)
{
    link_options options;
    return link_open(link, path, &options, nullptr);
}

int link_send(framelink_link *link, std::span<const uint8_t> message)
{
    return link_send(link, message, nullptr, nullptr, nullptr);
}

// 0 with a message, -1 when none waits.
int link_receive(framelink_link *link, uint8_t **data, int *length)
{
    return link_receive(link, data, length, 0) == 0 ? 0 : -1;
}

// A message whose bytes depend on tag and position, so messages differ.
bytes pattern(size_t n, uint8_t tag)
{
    bytes m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = static_cast<uint8_t>(tag * 31 + i * 7);
    return m;
}

std::vector<frame> frames_of(const bytes &message)
{
    std::vector<frame> out(frame_count(message.size()));
    for (size_t i = 0; i < out.size(); ++i)
        build_message_frame(out[i], message, i);
    return out;
}

bytes join(const std::vector<frame> &frames)
{
    bytes out;
    for (const frame &f : frames)
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

// A pseudo-terminal pair; the link opens path, the test uses master.
struct pty_pair {
    int master = -1;
    int slave = -1;
    std::string path;

    pty_pair() { line_helpers::open_raw_pty(&master, &slave, &path); }
    ~pty_pair()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    pty_pair(const pty_pair &) = delete;
    pty_pair &operator=(const pty_pair &) = delete;

    void write_all(const bytes &data) const
    {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(master, data.data() + done, data.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // A peer that reads whatever comes, until the line is quiet for quiet.
    std::thread drain(std::chrono::milliseconds quiet) const
    {
        return std::thread([this, quiet] {
            uint8_t buf[4096];
            pollfd p{master, POLLIN, 0};
            while (poll(&p, 1, static_cast<int>(quiet.count())) > 0 && read(master, buf, sizeof buf) > 0) {
            }
        });
    }

    // One frame written by the link, or false on timeout.
    bool read_frame(frame &out, std::chrono::milliseconds timeout = 10s) const
    {
        size_t got = 0;
        const auto deadline = steady::now() + timeout;
        while (got < out.size()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
            if (left.count() <= 0)
                return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            ssize_t n = read(master, out.data() + got, out.size() - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
};

// Sends standard output (file descriptor 1) to a temporary file until
// stopped; text() reads what has been written so far.
struct stdout_capture {
    int file = -1;
    int saved = -1;

    stdout_capture()
    {
        char name[] = "/tmp/test_link_stdout_XXXXXX";
        file = mkstemp(name);
        unlink(name);
        trace_drain(2000); // no line of an earlier test comes in here
        std::fflush(stdout);
        saved = dup(1);
        dup2(file, 1);
    }
    ~stdout_capture()
    {
        stop();
        close(file);
    }
    void stop()
    {
        if (saved < 0)
            return;
        trace_drain(2000);
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
    }
    // What has been written so far, once the trace writer has written all
    // it was handed.
    std::string text() const
    {
        trace_drain(2000);
        std::string out;
        char buf[65536];
        off_t at = 0;
        for (ssize_t n; (n = pread(file, buf, sizeof buf, at)) > 0; at += n)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    size_t count(const std::string &line) const
    {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
            ++n;
        return n;
    }
};

int queued(framelink_link *link)
{
    return link_queue_depth(link);
}

// How many of this process's descriptors are open on path.
int descriptors_on(const std::string &path)
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *e = readdir(dir)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)) == path)
            ++n;
    }
    closedir(dir);
    return n;
}

// Takes one message, waiting up to timeout for it.
bool take(framelink_link *link, bytes &out, std::chrono::milliseconds timeout = 10s)
{
    uint8_t *data = nullptr;
    int length = 0;
    if (!wait_until([&] { return link_receive(link, &data, &length) == 0; }, timeout))
        return false;
    out.assign(data, data + length);
    std::free(data);
    return true;
}

std::string crc_mismatch_line(const frame &f, uint32_t received)
{
    char line[80];
    std::snprintf(line, sizeof line, "CRC mismatch! Expected: %08X, Received: %08X\n",
                  calculate_crc32(f.data(), frame_crc_span), received);
    return line;
}

// An open link on a fresh pseudo-terminal, its trace captured.  On failure
// the captured trace is shown.
class LinkTest : public ::testing::Test {
protected:
    stdout_capture out;
    pty_pair pty;
    link_handle link{link_create()};

    void SetUp() override
    {
        ASSERT_FALSE(pty.path.empty());
        ASSERT_EQ(link_open(link.get(), pty.path.c_str()), link_ok);
    }
    void TearDown() override
    {
        link_close(link.get());
        out.stop();
        if (HasFailure())
            std::printf("--- trace ---\n%s--- end of trace ---\n", out.text().c_str());
    }
};

TEST_F(LinkTest, MessageOfThreeFramesArrivesWholeWithItsTrace)
{
    const bytes message = pattern(500, 1);
    pty.write_all(join(frames_of(message)));

    bytes got;
    ASSERT_TRUE(take(link.get(), got));
    EXPECT_EQ(got, message);
    uint8_t *data = nullptr;
    int length = 0;
    EXPECT_EQ(link_receive(link.get(), &data, &length), -1);
    // The pass that queued the message hands its lines over just after.
    ASSERT_TRUE(wait_until([&] { return out.count("output_len2: 500\n") == 1; }));
    EXPECT_EQ(out.text(), "output len: 232\n"
                          "Received frame: seq=0, len=232\r\n"
                          "Parsed data length: 232\n"
                          "output len: 464\n"
                          "Received frame: seq=1, len=232\r\n"
                          "Parsed data length: 464\n"
                          "output len: 500\n"
                          "Received frame: seq=2, len=36\r\n"
                          "Received last frame!\n"
                          "output_len2: 500\n");
}

TEST_F(LinkTest, MessagesComeBackInTheOrderTheyCompleted)
{
    // Empty (a lone len 0 frame, which the sender never writes for an
    // empty message), one byte, a multiple of 232 (closed by a len 0
    // frame), longer.
    const std::vector<bytes> messages = {bytes{}, pattern(1, 2), pattern(232, 3), pattern(700, 4)};
    frame empty{};
    ASSERT_EQ(build_frame(empty, 0, {}), 0);
    pty.write_all(join({empty}));
    for (size_t i = 1; i < messages.size(); ++i)
        pty.write_all(join(frames_of(messages[i])));
    ASSERT_TRUE(wait_until([&] { return queued(link.get()) == 4; }));
    for (const bytes &m : messages) {
        bytes got;
        ASSERT_TRUE(take(link.get(), got, 0ms));
        EXPECT_EQ(got, m);
    }
    EXPECT_EQ(queued(link.get()), 0);
}

TEST_F(LinkTest, SendWritesPacedFramesAndStartsEachMessageAtSeqZero)
{
    const bytes first = pattern(233, 5), second = pattern(1, 6);
    auto expected = frames_of(first);
    expected.push_back(frames_of(second)[0]);
    ASSERT_EQ(expected.size(), 3u);

    const auto start = steady::now();
    steady::time_point first_done;
    int r1 = 0, r2 = 0;
    std::thread sender([&] {
        r1 = link_send(link.get(), first);
        first_done = steady::now();
        r2 = link_send(link.get(), second);
    });
    std::vector<frame> got(3);
    std::vector<steady::time_point> at(3);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(pty.read_frame(got[i])) << "frame " << i;
        at[i] = steady::now();
    }
    sender.join();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(r1, link_ok);
    EXPECT_EQ(r2, link_ok);

    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << "frame " << i;
    EXPECT_EQ(got[0][frame_seq_offset], 0);
    EXPECT_EQ(got[0][frame_len_offset], 232);
    EXPECT_EQ(got[1][frame_seq_offset], 1);
    EXPECT_EQ(got[1][frame_len_offset], 1);
    EXPECT_EQ(got[2][frame_seq_offset], 0);

    // Lower bounds only: a frame every 80 ms, the pause after the last one
    // included (5 ms of slack for the clocks).  Each arrival is measured
    // from the start of the first send, which came before its first
    // write: a reader descheduled after one frame only makes later
    // arrivals later, so it can't shorten what is measured.
    const auto slack = 5ms;
    EXPECT_GE(at[1] - start, 80ms - slack);
    EXPECT_GE(at[2] - start, 160ms - slack);
    EXPECT_GE(first_done - start, 160ms - slack);
}

TEST_F(LinkTest, EmptySendWritesNothing)
{
    EXPECT_EQ(link_send(link.get(), bytes{}), link_ok);
    EXPECT_EQ(link_send(link.get(), pattern(1, 7)), link_ok);
    frame got{};
    ASSERT_TRUE(pty.read_frame(got));
    EXPECT_EQ(got, frames_of(pattern(1, 7))[0]); // the first bytes on the line
}

TEST_F(LinkTest, ConcurrentSendsNeverInterleave)
{
    std::vector<bytes> messages;
    for (uint8_t t = 0; t < 3; ++t)
        messages.push_back(pattern(500, static_cast<uint8_t>(10 + t)));
    std::vector<std::thread> senders;
    std::vector<int> results(messages.size(), 99);
    for (size_t t = 0; t < messages.size(); ++t)
        senders.emplace_back([&, t] { results[t] = link_send(link.get(), messages[t]); });

    std::vector<frame> got(9);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(pty.read_frame(got[i])) << "frame " << i;
    for (std::thread &s : senders)
        s.join();
    ASSERT_FALSE(HasFailure());
    for (int r : results)
        EXPECT_EQ(r, link_ok);

    // Every run of three frames is one whole message, each message once.
    std::vector<bool> seen(messages.size());
    for (size_t run = 0; run < 3; ++run) {
        const std::vector<frame> block(got.begin() + run * 3, got.begin() + run * 3 + 3);
        size_t which = messages.size();
        for (size_t m = 0; m < messages.size(); ++m)
            if (block == frames_of(messages[m]))
                which = m;
        ASSERT_LT(which, messages.size()) << "frames " << run * 3 << ".." << run * 3 + 2 << " mix messages";
        EXPECT_FALSE(seen[which]);
        seen[which] = true;
    }
}

TEST_F(LinkTest, FullQueueDropsTheNextMessageUntilOneIsTaken)
{
    auto numbered = [](int i) { return bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}; };
    bytes stream;
    for (int i = 0; i < queue_slots - 1; ++i) {
        const bytes f = join(frames_of(numbered(i)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    pty.write_all(stream);
    ASSERT_TRUE(wait_until([&] { return queued(link.get()) == queue_slots - 1; }, 60s));
    EXPECT_EQ(out.count("Queue is full, dropping frame!\n"), 0u);

    pty.write_all(join(frames_of(numbered(1023))));
    ASSERT_TRUE(wait_until([&] { return out.count("Queue is full, dropping frame!\n") == 1; }));
    EXPECT_EQ(queued(link.get()), queue_slots - 1);

    bytes got;
    ASSERT_TRUE(take(link.get(), got, 0ms));
    EXPECT_EQ(got, numbered(0));
    pty.write_all(join(frames_of(numbered(1024))));
    ASSERT_TRUE(wait_until([&] { return queued(link.get()) == queue_slots - 1; }));

    for (int i = 1; i < queue_slots - 1; ++i) {
        ASSERT_TRUE(take(link.get(), got, 0ms));
        ASSERT_EQ(got, numbered(i));
    }
    ASSERT_TRUE(take(link.get(), got, 0ms));
    EXPECT_EQ(got, numbered(1024));
    EXPECT_EQ(queued(link.get()), 0);
    EXPECT_EQ(out.count("Queue is full, dropping frame!\n"), 1u);
}

// A damaged first message, then an intact one: only the intact one comes.
struct damage_case {
    const char *name;
    bool crc_line; // whether a "CRC mismatch!" line names the damaged frame
    size_t damaged; // the frame that is dropped or damaged
    bool drop;      // drop the frame rather than flip a CRC bit
};

class DamagedMessage : public LinkTest, public ::testing::WithParamInterface<damage_case> {};

TEST_P(DamagedMessage, IsDroppedAndTheNextMessageArrivesIntact)
{
    const damage_case c = GetParam();
    std::vector<frame> bad = frames_of(pattern(500, 20));
    frame &hit = bad[c.damaged];
    const frame intact = hit;
    uint32_t received = 0;
    if (c.drop) {
        bad.erase(bad.begin() + static_cast<long>(c.damaged));
    } else {
        hit[frame_crc_offset] ^= 0x01;
        for (int i = 3; i >= 0; --i)
            received = (received << 8) | hit[frame_crc_offset + i];
    }
    const bytes good = pattern(500, 21);
    pty.write_all(join(bad));
    pty.write_all(join(frames_of(good)));

    bytes got;
    ASSERT_TRUE(take(link.get(), got));
    EXPECT_EQ(got, good);
    EXPECT_EQ(queued(link.get()), 0);
    if (c.crc_line) {
        ASSERT_TRUE(wait_until([&] { return out.count("output_len2: 500\n") == 1; }));
        EXPECT_EQ(out.count(crc_mismatch_line(intact, received)), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedMessage,
                         ::testing::Values(damage_case{"LostMiddleFrame", false, 1, true},
                                           damage_case{"DamagedMiddleFrame", true, 1, false},
                                           damage_case{"DamagedLastFrame", true, 2, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinkTest, CloseGivesEverythingBackAndTheLinkOpensAgain)
{
    EXPECT_EQ(link_open(link.get(), pty.path.c_str()), link_already_open);

    // Leave one message queued and one half received: close frees the
    // first and forgets the second.
    pty.write_all(join(frames_of(pattern(10, 30))));
    pty.write_all(join(frames_of(pattern(300, 31)))); // 2 frames
    ASSERT_TRUE(wait_until([&] { return out.count("Parsed data length: 232\n") == 1; }));
    EXPECT_EQ(descriptors_on(pty.path), 2) << "the test's end and the link's";
    link_close(link.get());
    EXPECT_EQ(link_get_state(link.get()), link_state::closed);
    EXPECT_EQ(descriptors_on(pty.path), 1) << "the link's port is closed";
    EXPECT_EQ(queued(link.get()), 0);
    EXPECT_EQ(link_send(link.get(), pattern(1, 32)), link_closed);
    uint8_t *data = nullptr;
    int length = 0;
    EXPECT_EQ(link_receive(link.get(), &data, &length), -1);
    link_close(link.get()); // closing a closed link is harmless

    // The rest of the half-received message may still be on the line; it
    // is dropped, and a later message arrives whole.
    ASSERT_EQ(link_open(link.get(), pty.path.c_str()), link_ok);
    const bytes message = pattern(500, 33);
    pty.write_all(join(frames_of(message)));
    bytes got;
    ASSERT_TRUE(take(link.get(), got));
    EXPECT_EQ(got, message);
    EXPECT_EQ(link_send(link.get(), pattern(1, 34)), link_ok);
    frame sent{};
    ASSERT_TRUE(pty.read_frame(sent));
    EXPECT_EQ(sent, frames_of(pattern(1, 34))[0]);
}

TEST(LinkOpen, FailedOpenChangesNothingAndCanBeRetried)
{
    link_handle link{link_create()};
    link_close(link.get()); // never opened: harmless
    const int null_before = descriptors_on("/dev/null");
    EXPECT_EQ(link_open(link.get(), "/nonexistent/tty"), link_no_port);
    EXPECT_EQ(link_open(link.get(), "/dev/null"), link_no_port); // not a terminal
    EXPECT_EQ(link_get_state(link.get()), link_state::closed);
    EXPECT_EQ(descriptors_on("/dev/null"), null_before) << "the failed open left nothing open";
    EXPECT_EQ(link_send(link.get(), pattern(1, 40)), link_not_open);

    pty_pair pty;
    ASSERT_EQ(link_open(link.get(), pty.path.c_str()), link_ok);
    EXPECT_EQ(link_get_state(link.get()), link_state::open);
    link_close(link.get());
}

// Messages flow both ways at once: a peer writes while another thread
// sends and the test takes messages, with the receive thread in between.
TEST_F(LinkTest, SendAndReceiveAtTheSameTime)
{
    constexpr int incoming = 20, outgoing = 4;
    std::vector<bytes> in, outm;
    for (int i = 0; i < incoming; ++i)
        in.push_back(pattern(static_cast<size_t>(1 + i * 37), static_cast<uint8_t>(50 + i)));
    for (int i = 0; i < outgoing; ++i)
        outm.push_back(pattern(240, static_cast<uint8_t>(100 + i))); // 2 frames each

    std::thread peer([&] {
        for (const bytes &m : in)
            pty.write_all(join(frames_of(m)));
    });
    std::vector<int> results(outgoing, 99);
    std::thread sender([&] {
        for (int i = 0; i < outgoing; ++i)
            results[static_cast<size_t>(i)] = link_send(link.get(), outm[static_cast<size_t>(i)]);
    });
    std::vector<frame> sent(outgoing * 2);
    std::thread line_reader([&] {
        for (frame &f : sent)
            if (!pty.read_frame(f))
                break;
    });

    for (const bytes &m : in) {
        bytes got;
        if (!take(link.get(), got)) {
            ADD_FAILURE() << "message " << &m - in.data() << " did not come";
            break;
        }
        EXPECT_EQ(got, m);
    }
    peer.join();
    sender.join();
    line_reader.join();
    for (int r : results)
        EXPECT_EQ(r, link_ok);
    std::vector<frame> expected;
    for (const bytes &m : outm)
        for (const frame &f : frames_of(m))
            expected.push_back(f);
    EXPECT_EQ(sent, expected);
}


// ------------------------------------------------------- the Link's features

// The frames of the messages numbered first .. first + n - 1, each its
// number in two bytes (little-endian), back to back.
bytes numbered_stream(int first, int n)
{
    bytes wire;
    for (int k = first; k < first + n; ++k)
        for (const frame &f : frames_of(bytes{static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)}))
            wire.insert(wire.end(), f.begin(), f.end());
    return wire;
}

// The number of a message of numbered_stream's, -1 for any other message.
int message_number(const uint8_t *data, int length)
{
    return length == 2 ? data[0] | data[1] << 8 : -1;
}

// What several receivers got of messages 0 .. count - 1: each receiver's in
// order, and every message once among them.
void expect_each_once_in_order(const std::vector<std::vector<int>> &got, int count)
{
    std::vector<int> all;
    for (const auto &mine : got) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "a receiver's messages out of order";
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected) << "each message once";
}

// A link opened as framelink.Link opens one: untraced, unpaced.
class QuietLinkTest : public ::testing::Test {
protected:
    pty_pair pty;
    link_handle link{link_create()};
    link_options options;

    void SetUp() override
    {
        options.trace = false;
        options.frame_interval_us = 0;
        options.exclusive = true;
        ASSERT_FALSE(pty.path.empty());
        ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    }
    void TearDown() override { link_close(link.get()); }

    bool readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    link_stats stats()
    {
        link_stats st{};
        link_read_stats(link.get(), &st);
        return st;
    }

    // Threads that receive numbered messages (numbered_stream) until count
    // have been taken among them, each keeping its own in got[r]; after(r,
    // taken so far) runs after each message a thread takes.
    std::vector<std::thread> numbered_receivers(int receivers, int count, std::vector<std::vector<int>> &got,
                                                std::atomic<int> &taken,
                                                std::function<void(int, int)> after = nullptr)
    {
        std::vector<std::thread> threads;
        for (int r = 0; r < receivers; ++r)
            threads.emplace_back([this, r, count, after, &got, &taken] {
                while (taken.load() < count) {
                    uint8_t *data = nullptr;
                    int length = 0;
                    if (link_receive(link.get(), &data, &length, 100) != link_ok)
                        continue;
                    got[static_cast<size_t>(r)].push_back(message_number(data, length));
                    std::free(data);
                    const int n = ++taken;
                    if (after)
                        after(r, n);
                }
            });
        return threads;
    }

    // receivers threads take the count numbered messages that write() puts
    // on the line: each message goes to one of them, each thread's in order,
    // and the queue never overflows.
    void expect_receivers_share(int receivers, int count, const std::function<void()> &write,
                                std::function<void(int, int)> after = nullptr)
    {
        std::vector<std::vector<int>> got(static_cast<size_t>(receivers));
        std::atomic<int> taken{0};
        std::vector<std::thread> threads = numbered_receivers(receivers, count, got, taken, std::move(after));
        write();
        ASSERT_TRUE(wait_until([&] { return taken.load() >= count; }, 30s));
        for (std::thread &t : threads)
            t.join();
        expect_each_once_in_order(got, count);
        EXPECT_EQ(stats().queue_overflows, 0u);
    }
};

TEST_F(QuietLinkTest, ReceiveWaitsTimesOutAndIsWokenByAMessageOrByClose)
{
    uint8_t *data = nullptr;
    int length = 0;
    EXPECT_EQ(link_receive(link.get(), &data, &length, 0), link_timeout);
    const auto start = steady::now();
    EXPECT_EQ(link_receive(link.get(), &data, &length, 50), link_timeout);
    EXPECT_GE(steady::now() - start, 50ms);

    // A message that arrives wakes a receive waiting without a timeout.
    const bytes m = pattern(300, 1);
    std::thread peer([&] {
        std::this_thread::sleep_for(20ms);
        pty.write_all(join(frames_of(m)));
    });
    ASSERT_EQ(link_receive(link.get(), &data, &length, -1), 0);
    EXPECT_EQ(bytes(data, data + length), m);
    std::free(data);
    peer.join();

    // close() wakes a waiting receive, which answers link_closed.
    int result = 99;
    std::thread waiter([&] { result = link_receive(link.get(), &data, &length, -1); });
    std::this_thread::sleep_for(20ms);
    link_close(link.get());
    waiter.join();
    EXPECT_EQ(result, link_closed);
    EXPECT_EQ(link_receive(link.get(), &data, &length, 0), link_closed);
}

TEST_F(QuietLinkTest, EventDescriptorIsReadableExactlyWhileAMessageWaits)
{
    const int fd = link_event_fd(link.get());
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    pty.write_all(join(frames_of(pattern(10, 2))));
    pty.write_all(join(frames_of(pattern(20, 3))));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_TRUE(wait_until([&] { return queued(link.get()) == 2; }));
    uint8_t *data = nullptr;
    int length = 0;
    ASSERT_EQ(link_receive(link.get(), &data, &length, 0), 0);
    std::free(data);
    EXPECT_TRUE(readable(fd)) << "one message still waits";
    ASSERT_EQ(link_receive(link.get(), &data, &length, 0), 0);
    std::free(data);
    EXPECT_FALSE(readable(fd));
    link_close(link.get());
    EXPECT_TRUE(readable(fd)) << "a closed link wakes its selectors for good";
}

TEST_F(QuietLinkTest, CountersAccountForEveryMessageOfANoisyStream)
{
    bytes damaged = join(frames_of(pattern(500, 5))); // 3 frames, the middle one damaged
    damaged[240 + 50] ^= 1;
    std::array<uint8_t, frame_size> invalid{};
    build_frame(invalid, 0, bytes(10, 0x11));
    invalid[frame_len_offset] = 240; // len above 232 with a good CRC
    const uint32_t crc = calculate_crc32(invalid.data(), frame_crc_span);
    for (int i = 0; i < 4; ++i)
        invalid[frame_crc_offset + i] = static_cast<uint8_t>(crc >> (8 * i));
    bytes garbage(100, 0x33);

    pty.write_all(join(frames_of(pattern(500, 4))));
    pty.write_all(damaged);
    pty.write_all(bytes(invalid.begin(), invalid.end()));
    pty.write_all(join(frames_of(pattern(9000, 6)))); // too long for 8192
    pty.write_all(garbage);
    pty.write_all(join(frames_of(pattern(7, 7))));

    ASSERT_TRUE(wait_until([&] { return stats().messages_received == 2; }));
    const link_stats st = stats();
    EXPECT_EQ(st.messages_received, 2u);
    EXPECT_EQ(st.frames_received, 3u + 2u + 1u + 39u + 1u);
    EXPECT_EQ(st.crc_errors, 1u);
    EXPECT_EQ(st.sequence_breaks, 1u);
    EXPECT_EQ(st.invalid_lengths, 1u);
    EXPECT_EQ(st.oversize_messages, 1u);
    EXPECT_EQ(st.messages_dropped, 3u);
    EXPECT_EQ(st.messages_received + st.messages_dropped, 5u) << "every message sent is accounted for";
    EXPECT_EQ(st.ambiguous_drops, 0u);
    // The false header's first byte, the rest of the damaged frame, the garbage.
    EXPECT_EQ(st.bytes_discarded, 1u + 239u + 100u);
    EXPECT_EQ(st.queue_overflows, 0u);
    EXPECT_EQ(st.reconnects, 0u);
}

TEST_F(QuietLinkTest, NoiseOfFalseHeadersGoesAtLineSpeed)
{
    bytes noise;
    for (int i = 0; i < 10240; ++i) {
        noise.push_back(0x55);
        noise.push_back(0xAA);
    }
    std::thread peer([&] { pty.write_all(noise); pty.write_all(join(frames_of(pattern(40, 8)))); });
    bytes got;
    ASSERT_TRUE(take(link.get(), got));
    peer.join();
    EXPECT_EQ(got, pattern(40, 8));
    EXPECT_EQ(stats().bytes_discarded, noise.size());
}

TEST_F(QuietLinkTest, SendCountsFramesAndStopsWhenInterrupted)
{
    std::thread drain = pty.drain(300ms); // the peer reads whatever comes
    ASSERT_EQ(link_send(link.get(), pattern(1000, 9), nullptr, nullptr, nullptr), link_ok);
    EXPECT_EQ(stats().frames_sent, 5u);
    EXPECT_EQ(stats().messages_sent, 1u);

    // Longer than a receiver's max_message still goes out: the module's send refuses nothing.
    EXPECT_EQ(link_send(link.get(), pattern(8193, 9), nullptr, nullptr, nullptr), link_ok);

    // Paced: the callback says stop after the first look.
    link_close(link.get());
    options.frame_interval_us = 30000;
    ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    int looks = 0;
    auto stop_at_once = [](void *ctx) { return ++*static_cast<int *>(ctx) >= 1; };
    EXPECT_EQ(link_send(link.get(), pattern(8000, 10), stop_at_once, &looks, nullptr), link_interrupted);
    EXPECT_EQ(looks, 1);
    EXPECT_LT(stats().frames_sent, 35u);
    EXPECT_EQ(stats().messages_sent, 0u);
    drain.join();
}

// A send made from the interrupt callback of a send on the same link (a
// signal handler that sends) answers at once, and the outer send goes on.
TEST_F(QuietLinkTest, ASendFromItsOwnSendsCallbackAnswersAtOnce)
{
    std::thread drain = pty.drain(500ms); // the peer reads whatever comes
    link_close(link.get());
    options.frame_interval_us = 20000;
    ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    struct nested {
        framelink_link *link;
        std::atomic<int> inner{1};
        std::atomic<int> calls{0};
    } n{link.get()};
    auto send_again = [](void *ctx) {
        auto *c = static_cast<nested *>(ctx);
        if (c->calls++ == 0)
            c->inner = link_send(c->link, bytes{1, 2, 3}, nullptr, nullptr, nullptr);
        return false;
    };
    std::atomic<int> outer{1};
    std::thread sender([&] { outer = link_send(link.get(), pattern(2000, 4), send_again, &n, nullptr); });
    const bool returned = wait_until([&] { return outer.load() != 1; }, 5s);
    if (!returned)
        link_close(link.get()); // ends the waits of a hung send
    sender.join();
    EXPECT_TRUE(returned) << "the inner send waited for the outer one";
    EXPECT_EQ(n.inner.load(), link_reentered);
    EXPECT_EQ(outer.load(), link_ok);
    EXPECT_EQ(stats().messages_sent, 1u);
    link_close(link.get());
    drain.join();
}

// link_send_on_signal asks its callback only when a signal ends a wait:
// never on a quiet paced send, at once on a signal, and a close ends a long
// pacing wait at once.
TEST_F(QuietLinkTest, ASendOnSignalAsksItsCallbackOnlyForASignal)
{
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0); // no SA_RESTART: a wait ends with EINTR
    std::thread drain = pty.drain(1000ms); // the peer reads whatever comes
    link_close(link.get());
    options.frame_interval_us = 30000;
    ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    int calls = 0;
    auto count = [](void *ctx) {
        ++*static_cast<int *>(ctx);
        return true;
    };
    EXPECT_EQ(link_send_on_signal(link.get(), pattern(1000, 5), count, &calls, nullptr), link_ok);
    EXPECT_EQ(calls, 0) << "asked with no signal";

    std::atomic<int> result{1};
    std::thread sender([&] { result = link_send_on_signal(link.get(), pattern(8000, 6), count, &calls, nullptr); });
    std::this_thread::sleep_for(100ms);
    pthread_kill(sender.native_handle(), SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return result.load() != 1; }, 2s));
    sender.join();
    EXPECT_EQ(result.load(), link_interrupted);
    EXPECT_EQ(calls, 1);

    link_close(link.get());
    options.frame_interval_us = 20000000; // a 20 s pause after the frame
    ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    std::thread paused([&] { result = link_send_on_signal(link.get(), pattern(10, 7), count, &calls, nullptr); });
    std::this_thread::sleep_for(100ms);
    link_close(link.get());
    EXPECT_TRUE(wait_until([&] { return result.load() == link_closed; }, 2s)) << "the close ends the pause";
    if (result.load() != link_closed)
        pthread_kill(paused.native_handle(), SIGUSR1);
    paused.join();
    drain.join();
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(QuietLinkTest, AnExclusiveLinkHoldsTheDevice)
{
    link_handle other_owned{link_create()};
    framelink_link &other = *other_owned;
    int err = 0;
    EXPECT_EQ(link_open(&other, pty.path.c_str(), &options, &err), link_busy);
    EXPECT_EQ(err, EBUSY);
    link_options shared = options;
    shared.exclusive = false;
    EXPECT_EQ(link_open(&other, pty.path.c_str(), &shared, &err), link_ok) << "a non-exclusive open is not refused";
    link_close(&other);
    link_close(link.get());
    EXPECT_EQ(link_open(&other, pty.path.c_str(), &options, &err), link_ok) << "close gives the device back";
}

TEST(LinkOpen, FailuresGiveTheErrnoAndBadOptionsOpenNothing)
{
    link_handle owned{link_create()};
    framelink_link &link = *owned;
    int err = 0;
    EXPECT_EQ(link_open(&link, "/nonexistent/tty", nullptr, &err), link_no_port);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(link_open(&link, "/dev/null", nullptr, &err), link_no_port);
    EXPECT_EQ(err, ENOTTY);
    struct bad_case {
        int baud, interval, max;
    };
    for (bad_case c : {bad_case{0, 0, 100}, bad_case{-9600, 0, 100}, bad_case{115200, -1, 100}, bad_case{115200, 0, -1},
                       bad_case{115200, 0, link_max_message_limit + 1}}) {
        link_options o;
        o.baudrate = c.baud;
        o.frame_interval_us = c.interval;
        o.max_message = c.max;
        EXPECT_EQ(link_open(&link, "/nonexistent/tty", &o, &err), link_bad_argument);
    }
    EXPECT_EQ(link_get_state(&link), link_state::closed);
}

TEST_F(QuietLinkTest, ALostLineGivesItsQueueThenSaysSo)
{
    const bytes first = pattern(30, 11);
    pty.write_all(join(frames_of(first)));
    pty.write_all(join({frames_of(pattern(300, 12))[0]})); // half a message
    ASSERT_TRUE(wait_until([&] { return queued(link.get()) == 1 && stats().frames_received == 2; }));
    close(pty.master); // the other end goes: a pulled adapter
    pty.master = -1;

    uint8_t *data = nullptr;
    int length = 0;
    ASSERT_EQ(link_receive(link.get(), &data, &length, 10000), 0) << "what was queued still comes out";
    EXPECT_EQ(bytes(data, data + length), first);
    std::free(data);
    EXPECT_EQ(link_receive(link.get(), &data, &length, 10000), link_lost);
    EXPECT_EQ(link_lost_errno(link.get()), EIO);
    EXPECT_EQ(link_send(link.get(), pattern(5, 13), nullptr, nullptr, nullptr), link_lost);
    EXPECT_EQ(stats().messages_dropped, 1u) << "the half message";
    pollfd p{link_event_fd(link.get()), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "a lost link wakes its selectors";
}

// A lost line reopened while other threads wait in link_receive, and one of
// them drives the step as the line goes: the reopen waits for that driver
// before it frees the step, and every receiver goes on safely on the new
// line (ThreadSanitizer runs this too).
TEST_F(QuietLinkTest, AReopenWhileReceiversWaitIsSafe)
{
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::vector<std::thread> receivers;
    for (int r = 0; r < 2; ++r)
        receivers.emplace_back([&] {
            while (!stop.load()) {
                uint8_t *data = nullptr;
                int length = 0;
                if (link_receive(link.get(), &data, &length, 20) == link_ok) {
                    std::free(data);
                    ++received;
                }
            }
        });
    auto line = std::make_unique<pty_pair>();
    link_close(link.get());
    options.exclusive = false;
    ASSERT_EQ(link_open(link.get(), line->path.c_str(), &options, nullptr), link_ok);
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        line->write_all(join(frames_of(pattern(20, static_cast<uint8_t>(round)))));
        ASSERT_TRUE(wait_until([&] { return received.load() == round + 1; })) << "round " << round;
        close(line->master); // the line goes while they wait
        line->master = -1;
        ASSERT_TRUE(wait_until([&] { return link_get_state(link.get()) == link_state::lost; }));
        auto next = std::make_unique<pty_pair>();
        ASSERT_EQ(link_open(link.get(), next->path.c_str(), &options, nullptr), link_ok) << "round " << round;
        line = std::move(next);
    }
    stop = true;
    for (std::thread &t : receivers)
        t.join();
}

// A link's event descriptor is one descriptor from its first open to its
// end, through closes and opens, failed or not: a receive still in from
// before a close, or a selector, waits on the descriptor it was given, and
// that descriptor is readable exactly while the link is closed or a
// message waits.
TEST_F(QuietLinkTest, TheEventDescriptorStaysTheLinksThroughCloseAndReopen)
{
    const int fd = link_event_fd(link.get());
    ASSERT_GE(fd, 0);
    auto line = std::make_unique<pty_pair>();
    options.exclusive = false;
    struct step {
        const char *what;
        std::function<void()> act;
        bool readable;
    };
    const step steps[] = {
        {"closed", [&] { link_close(link.get()); }, true},
        {"a failed open",
         [&] { EXPECT_NE(link_open(link.get(), "/nonexistent/tty", &options, nullptr), link_ok); },
         true},
        {"reopened", [&] { ASSERT_EQ(link_open(link.get(), line->path.c_str(), &options, nullptr), link_ok); },
         false},
        {"a message waits",
         [&] {
             line->write_all(join(frames_of(pattern(12, 9))));
             ASSERT_TRUE(wait_until([&] { return queued(link.get()) == 1; }));
         },
         true},
        {"closed again", [&] { link_close(link.get()); }, true},
    };
    for (const step &s : steps) {
        s.act();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(link_event_fd(link.get()), fd) << s.what;
        EXPECT_EQ(readable(fd), s.readable) << s.what;
    }
}

// The forked child's exit code; -1 when it was killed by a signal (an
// abort) or hung for 5 s (then it is killed).
int child_exit(pid_t child)
{
    int status = 0;
    if (!wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 5s)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(QuietLinkTest, AForkedChildGetsAnErrorAndNeverDeadlocks)
{
    std::thread drain = pty.drain(500ms); // the peer reads whatever comes
    link_close(link.get());
    options.frame_interval_us = 20000;
    ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    std::thread sender([&] { link_send(link.get(), pattern(20 * 232, 14), nullptr, nullptr, nullptr); });
    std::this_thread::sleep_for(50ms); // the send holds its mutex now
    const pid_t child = fork();
    if (child == 0) {
        uint8_t *data = nullptr;
        int length = 0;
        int ok = link_send(link.get(), pattern(5, 15), nullptr, nullptr, nullptr) == link_forked &&
                 link_receive(link.get(), &data, &length, 100) == link_forked &&
                 link_open(link.get(), pty.path.c_str(), &options, nullptr) == link_forked;
        link_close(link.get());
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(child_exit(child), 0);
    sender.join();
    EXPECT_EQ(stats().messages_sent, 1u) << "the parent's send went on untouched";
    drain.join();
}

// fork() shares the open file an exclusive lock belongs to.  The child
// closes its copies at the fork, so the parent's close gives the device
// back while the child still lives; destroying the record in the child
// neither aborts nor waits on the parent's threads.
TEST_F(QuietLinkTest, AForkedChildLetsGoOfTheDeviceAndDestroysItsRecordQuietly)
{
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // A waiter is inside the record's wait when the fork comes.
    std::thread waiter([&] {
        uint8_t *data = nullptr;
        int length = 0;
        link_receive(link.get(), &data, &length, -1);
    });
    std::this_thread::sleep_for(50ms);
    const pid_t child = fork();
    if (child == 0) {
        char c = 0;
        const bool wrote = write(ready[1], "r", 1) == 1;
        const bool told = read(go[0], &c, 1) == 1; // the parent has reopened the device
        link_destroy(link.release());
        _exit(wrote && told ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    link_close(link.get());
    waiter.join();
    link_handle other{link_create()};
    int err = 0;
    EXPECT_EQ(link_open(other.get(), pty.path.c_str(), &options, &err), link_ok)
        << "the device is free while the child lives: " << std::strerror(err);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(child_exit(child), 0) << "the child failed, aborted or hung destroying its record";
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

// Closes from several threads at once, with a receive waiting and a send
// under way: every call returns, one close does the work.
TEST_F(QuietLinkTest, ConcurrentClosesAllReturnAndTheLinkOpensAgain)
{
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> receive_result{1}, send_result{1};
        std::thread receiver([&] {
            uint8_t *data = nullptr;
            int length = 0;
            receive_result = link_receive(link.get(), &data, &length, -1);
        });
        std::thread sender([&] { send_result = link_send(link.get(), pattern(40 * 232, 3), nullptr, nullptr, nullptr); });
        std::vector<std::thread> closers;
        for (int i = 0; i < 4; ++i)
            closers.emplace_back([&] { link_close(link.get()); });
        for (std::thread &t : closers)
            t.join();
        receiver.join();
        sender.join();
        EXPECT_EQ(link_get_state(link.get()), link_state::closed);
        EXPECT_EQ(receive_result, link_closed);
        EXPECT_TRUE(send_result == link_closed || send_result == link_ok) << send_result;
        ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    }
}

// Nobody reads the far end: the write waits for room.  A close ends that
// wait at once, as closed; with a write_timeout the send fails ETIMEDOUT.
TEST_F(QuietLinkTest, AStalledWriteEndsAtACloseOrAtItsTimeout)
{
    struct stall_case {
        const char *name;
        int write_timeout_ms;
        bool close;
        int result, err;
    };
    for (const stall_case c : {stall_case{"closed while waiting for ever", -1, true, link_closed, 0},
                               stall_case{"timed out", 100, false, link_failed, ETIMEDOUT}}) {
        SCOPED_TRACE(c.name);
        link_close(link.get());
        options.write_timeout_ms = c.write_timeout_ms;
        ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
        std::atomic<int> result{1};
        int err = 0;
        std::thread sender([&] { result = link_send(link.get(), pattern(1 << 20, 4), nullptr, nullptr, &err); });
        ASSERT_TRUE(wait_until([&] { return stats().frames_sent > 0; }));
        std::this_thread::sleep_for(300ms); // well past the kernel's room
        EXPECT_EQ(result, c.close ? 1 : c.result) << "still waiting for room";
        if (c.close)
            link_close(link.get());
        ASSERT_TRUE(wait_until([&] { return result != 1; }, 1s));
        sender.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(err, c.err);
        tcflush(pty.master, TCIOFLUSH);
    }
}

// reset_input drops the queue and a half-received message, counting
// nothing; the next message is taken as on a fresh line.
TEST_F(QuietLinkTest, ResetInputDropsQueuedAndHalfReceivedInputCountingNothing)
{
    pty.write_all(join(frames_of(pattern(30, 20))));
    pty.write_all(join(frames_of(pattern(40, 21))));
    pty.write_all(join({frames_of(pattern(500, 22))[0]})); // the first frame of three
    ASSERT_TRUE(wait_until([&] { return queued(link.get()) == 2 && stats().frames_received == 3; }));
    link_reset_input(link.get());
    EXPECT_EQ(queued(link.get()), 0);
    EXPECT_FALSE(readable(link_event_fd(link.get())));
    const bytes next = pattern(300, 23);
    pty.write_all(join(frames_of(next)));
    bytes got;
    ASSERT_TRUE(take(link.get(), got));
    EXPECT_EQ(got, next);
    const link_stats st = stats();
    EXPECT_EQ(st.messages_dropped, 0u);
    EXPECT_EQ(st.sequence_breaks, 0u) << "the half message was forgotten, not broken off";
    EXPECT_EQ(st.messages_received, 3u);
}

// link_reset_input returns at once whoever waits and whoever drives the
// step: nobody, a caller waiting on a quiet line, two callers, a step held
// at a full queue, a line being reopened, a lost line.  Each state is tried
// a number of times, as a wake meant for one waiter can be taken by another.
TEST_F(QuietLinkTest, ResetInputReturnsAtOnceInEveryDriverState)
{
    struct state_case {
        const char *what;
        int receivers;     // threads waiting in link_receive on a quiet line
        bool held;         // when_full wait, queue_size 1, three messages: the step is held
        bool reconnecting; // the line is lost and being reopened
        bool lost;         // the line is lost for good
    };
    const state_case cases[] = {
        {"nobody waits", 0, false, false, false},   {"a caller drives", 1, false, false, false},
        {"two callers wait", 2, false, false, false}, {"the step is held", 0, true, false, false},
        {"held, a caller waits", 1, true, false, false}, {"reconnecting", 0, false, true, false},
        {"lost", 0, false, false, true},
    };
    for (const state_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 10 && !HasFailure(); ++round) {
            link_close(link.get());
            pty_pair line;
            ASSERT_FALSE(line.path.empty());
            options.queue_size = c.held ? 1 : 8;
            options.when_full = c.held ? link_when_full::wait : link_when_full::drop;
            options.reconnect = c.reconnecting;
            options.exclusive = false;
            ASSERT_EQ(link_open(link.get(), line.path.c_str(), &options, nullptr), link_ok);
            if (c.held) {
                for (int k = 0; k < 3; ++k)
                    line.write_all(join(frames_of(pattern(5, static_cast<uint8_t>(k)))));
                ASSERT_TRUE(wait_until([&] { return queued(link.get()) == 1; }));
            }
            if (c.reconnecting || c.lost) {
                close(line.master); // the other end goes
                line.master = -1;
                const link_state expected = c.lost ? link_state::lost : link_state::reconnecting;
                ASSERT_TRUE(wait_until([&] { return link_get_state(link.get()) == expected; }));
            }
            std::vector<std::thread> receivers;
            for (int r = 0; r < c.receivers; ++r)
                receivers.emplace_back([&] {
                    uint8_t *data = nullptr;
                    int length = 0;
                    if (link_receive(link.get(), &data, &length, 20000) == link_ok)
                        std::free(data);
                });
            std::this_thread::sleep_for(20ms); // they wait, one of them driving the step
            std::atomic<bool> done{false};
            std::thread resetter([&] {
                link_reset_input(link.get());
                done = true;
            });
            EXPECT_TRUE(wait_until([&] { return done.load(); }, 5s))
                << "round " << round << ": the reset waits for a waiter's timeout or a byte";
            EXPECT_EQ(queued(link.get()), 0);
            link_close(link.get()); // ends the receivers, and a reset still waiting
            resetter.join();
            for (std::thread &t : receivers)
                t.join();
        }
    }
}

// A reset while the receive thread is reading a stream drops a prefix of
// it: what the link had read, queued or not, and what the line held; what
// comes after is kept, each message once, in order.  The thread may be in
// the middle of a read when the reset is asked: the messages it queues
// after that came before the reset and go with the rest, not leaving a
// gap between them and the bytes the reset drops from the line.
TEST_F(QuietLinkTest, AResetWhileTheThreadReadsDropsAPrefixOfTheStream)
{
    link_close(link.get());
    options.queue_size = 4096;
    ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    constexpr int count = 1500;
    int cut_mid_stream = 0;
    for (int round = 0; round < 40 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // The reset comes once the thread has queued a number of messages
        // that differs from round to round, and without a sleep between
        // looks, so that it comes while the stream is still arriving.
        const uint64_t reset_at = stats().messages_received + 1 + static_cast<uint64_t>(round * 37 % 1000);
        std::thread peer([&] { pty.write_all(numbered_stream(0, count)); });
        const auto deadline = steady::now() + 10s;
        while (stats().messages_received < reset_at && steady::now() < deadline)
            std::this_thread::yield();
        link_reset_input(link.get());
        peer.join();
        std::vector<int> kept;
        uint8_t *data = nullptr;
        int length = 0;
        // The last message ends what is kept; a reset after the whole stream
        // keeps nothing.
        while ((kept.empty() || kept.back() != count - 1) && link_receive(link.get(), &data, &length, 200) == link_ok) {
            kept.push_back(message_number(data, length));
            std::free(data);
        }
        std::vector<int> suffix(kept.size());
        std::iota(suffix.begin(), suffix.end(), count - static_cast<int>(kept.size()));
        EXPECT_EQ(kept, suffix) << "the messages kept are not the stream's end";
        cut_mid_stream += !kept.empty() && kept.size() < static_cast<size_t>(count);
    }
    EXPECT_GT(cut_mid_stream, 0) << "no reset came while the stream was being read";
    EXPECT_EQ(stats().queue_overflows, 0u);
}

// When a held queue frees, whoever holds the rest of a burst, every whole
// message in the link is announced: queued, with the event descriptor set.
// Two callers wait, so the one driving queues what it read beyond its own
// message and holds the rest; the other takes from the queue.
TEST_F(QuietLinkTest, AFreedHeldQueueAnnouncesEveryMessage)
{
    for (const int size : {1, 2, 4, 8}) {
        SCOPED_TRACE("queue_size " + std::to_string(size));
        for (int round = 0; round < 5 && !HasFailure(); ++round) {
            link_close(link.get());
            options.queue_size = size;
            options.when_full = link_when_full::wait;
            ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
            std::atomic<int> got{0};
            auto receiver = [&] {
                uint8_t *data = nullptr;
                int length = 0;
                if (link_receive(link.get(), &data, &length, 10000) == link_ok) {
                    std::free(data);
                    ++got;
                }
            };
            std::thread a(receiver), b(receiver);
            std::this_thread::sleep_for(30ms); // both wait, one drives
            bytes burst;
            for (int k = 0; k < size + 2; ++k) {
                const bytes wire = join(frames_of(pattern(5, static_cast<uint8_t>(k))));
                burst.insert(burst.end(), wire.begin(), wire.end());
            }
            pty.write_all(burst);
            a.join();
            b.join();
            EXPECT_EQ(got.load(), 2);
            EXPECT_TRUE(wait_until([&] { return queued(link.get()) == size; }, 3s))
                << "round " << round << ": " << queued(link.get()) << " queued, the rest sits unannounced";
            EXPECT_TRUE(readable(link_event_fd(link.get())));
        }
    }
}

// Four threads wait in receive while numbered messages arrive: each one
// goes to exactly one of them, and each thread gets its share in order.
TEST_F(QuietLinkTest, SeveralWaitingReceiversGetEachMessageOnceInOrder)
{
    constexpr int count = 2000;
    expect_receivers_share(4, count, [&] {
        for (int i = 0; i < count; i += 50) {
            pty.write_all(numbered_stream(i, 50));
            std::this_thread::sleep_for(1ms);
        }
    });
}

// Callers keep the line (when_full wait) and leave what they read ahead in
// the ring; one of them goes away now and then for longer than the grace,
// so the thread takes over and hands back, mid-stream, again and again.
TEST_F(QuietLinkTest, CallersThatKeepTheLineAndGoAwayGetEachMessageOnceInOrder)
{
    link_close(link.get());
    options.when_full = link_when_full::wait;
    options.queue_size = 8;
    options.baudrate = 3000000; // a grace of 54 ms
    ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    constexpr int count = 3000;
    expect_receivers_share(
        3, count,
        [&] {
            for (int i = 0; i < count; i += 100)
                pty.write_all(numbered_stream(i, 100));
        },
        [](int r, int n) {
            if (n % 400 == 0 && r == 0)
                std::this_thread::sleep_for(80ms); // away for longer than the grace
        });
}

// How long callers keep the line follows the rate, set at open or later,
// and is none once full queues drop or the event descriptor is asked for.
TEST_F(QuietLinkTest, TheGraceFollowsTheLinesRateAndItsReaders)
{
    const auto grace = [&] {
        std::lock_guard lock(link->queue_mutex);
        return link->owner.grace_ms;
    };
    EXPECT_EQ(grace(), 0) << "full queues drop: the line is read as it comes";
    link_close(link.get());
    options.when_full = link_when_full::wait;
    options.baudrate = 921600;
    ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
    EXPECT_EQ(grace(), owner_grace_for_rate(921600));
    link_options line = link_get_options(link.get());
    line.baudrate = 3000000;
    ASSERT_EQ(link_set_line(link.get(), &line, nullptr), link_ok);
    EXPECT_EQ(grace(), owner_grace_for_rate(3000000));
    link_event_fd(link.get());
    EXPECT_EQ(grace(), 0) << "the event descriptor watched: every message queued at once";
    line.baudrate = 115200;
    ASSERT_EQ(link_set_line(link.get(), &line, nullptr), link_ok);
    EXPECT_EQ(grace(), 0) << "and it stays so";
}

// A receive that drives the step and stops waiting hands it on: to a
// receiver still waiting, or else to the receive thread, which queues what
// comes next.  A close ends a receive that drives the step.
TEST_F(QuietLinkTest, AReceiverThatStopsWaitingHandsTheStepOn)
{
    uint8_t *data = nullptr;
    int length = 0;
    // Alone: it times out, and the thread takes the next message.
    EXPECT_EQ(link_receive(link.get(), &data, &length, 50), link_timeout);
    pty.write_all(join(frames_of(pattern(10, 1))));
    EXPECT_TRUE(wait_until([&] { return queued(link.get()) == 1; })) << "the thread queued it";
    ASSERT_EQ(link_receive(link.get(), &data, &length, 0), link_ok);
    std::free(data);

    // With another waiting: the first times out and the other gets the
    // message that comes after.
    std::atomic<int> second{1};
    std::thread first([&] {
        uint8_t *d = nullptr;
        int n = 0;
        EXPECT_EQ(link_receive(link.get(), &d, &n, 100), link_timeout);
    });
    std::this_thread::sleep_for(20ms);
    bytes got;
    std::thread waiter([&] {
        uint8_t *d = nullptr;
        int n = 0;
        second = link_receive(link.get(), &d, &n, 10000);
        if (second == link_ok)
            got.assign(d, d + n);
        std::free(d);
    });
    first.join();
    pty.write_all(join(frames_of(pattern(20, 2))));
    waiter.join();
    EXPECT_EQ(second, link_ok);
    EXPECT_EQ(got, pattern(20, 2));

    // A close while a receive drives the step.
    std::atomic<int> closed{1};
    std::thread driving([&] {
        uint8_t *d = nullptr;
        int n = 0;
        closed = link_receive(link.get(), &d, &n, -1);
    });
    std::this_thread::sleep_for(50ms);
    link_close(link.get());
    driving.join();
    EXPECT_EQ(closed, link_closed);
}

// A receive that reads a burst takes its own message and queues the rest
// at once: nothing waits in the ring where no descriptor would show it.
TEST_F(QuietLinkTest, AReceiverQueuesTheRestOfWhatItRead)
{
    std::atomic<int> result{1};
    bytes got;
    std::thread receiver([&] {
        uint8_t *d = nullptr;
        int n = 0;
        result = link_receive(link.get(), &d, &n, 10000);
        if (result == link_ok)
            got.assign(d, d + n);
        std::free(d);
    });
    std::this_thread::sleep_for(50ms); // it drives the step now
    pty.write_all(join({frames_of(pattern(5, 1))[0], frames_of(pattern(6, 2))[0], frames_of(pattern(7, 3))[0]}));
    receiver.join();
    ASSERT_EQ(result, link_ok);
    EXPECT_EQ(got, pattern(5, 1));
    EXPECT_TRUE(wait_until([&] { return queued(link.get()) == 2; }, 2s)) << "the rest is queued, not left in the ring";
    EXPECT_TRUE(readable(link_event_fd(link.get())));
}

// when_full wait: a full queue stops the reading, so the line holds the
// sender back and nothing is lost; drop drops and counts.
TEST_F(QuietLinkTest, AFullQueueHoldsTheLineOrDropsAsAsked)
{
    struct full_case {
        link_when_full when_full;
        bool all_arrive;
    };
    for (const full_case c : {full_case{link_when_full::wait, true}, full_case{link_when_full::drop, false}}) {
        SCOPED_TRACE(c.all_arrive ? "wait" : "drop");
        link_close(link.get());
        options.queue_size = 8;
        options.when_full = c.when_full;
        ASSERT_EQ(link_open(link.get(), pty.path.c_str(), &options, nullptr), link_ok);
        constexpr int count = 400;
        std::thread writer([&] {
            pty.write_all(numbered_stream(0, count)); // blocks while the link holds the line
        });
        std::this_thread::sleep_for(200ms); // the queue fills
        EXPECT_LE(queued(link.get()), 8);
        std::vector<int> got;
        for (;;) {
            uint8_t *data = nullptr;
            int length = 0;
            if (link_receive(link.get(), &data, &length, 500) != link_ok)
                break;
            got.push_back(message_number(data, length));
            std::free(data);
        }
        writer.join();
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        const link_stats st = stats();
        EXPECT_EQ(got.size() + st.queue_overflows, static_cast<size_t>(count)) << "every message counted";
        if (c.all_arrive)
            EXPECT_EQ(got.size(), static_cast<size_t>(count));
        else
            EXPECT_GT(st.queue_overflows, 0u);
    }
}

// Standard output piped to a reader that doesn't read: reception goes on,
// and the trace keeps whole lines, saying how many it had to drop.
TEST(LinkTrace, AStalledStandardOutputNeverCostsAMessage)
{
    pty_pair pty;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    trace_drain(2000);
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(pipe_fds[1], 1);

    link_handle owned{link_create()};
    framelink_link &link = *owned;
    link_options options; // traced, as the module functions are
    // A full queue holds the line rather than drop: a taker descheduled for
    // a few milliseconds on a busy machine must not pass for a trace fault.
    options.when_full = link_when_full::wait;
    ASSERT_EQ(link_open(&link, pty.path.c_str(), &options, nullptr), link_ok);
    constexpr int count = 20000; // about 1.7 MB of trace: more than the backlog holds
    std::thread peer([&] {
        for (int i = 0; i < count; ++i)
            pty.write_all(join(frames_of(pattern(20, static_cast<uint8_t>(i)))));
    });
    int got = 0;
    for (; got < count; ++got) {
        bytes m;
        if (!take(&link, m, 20s) || m != pattern(20, static_cast<uint8_t>(got)))
            break;
    }
    peer.join();

    std::string trace;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
            trace.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(trace_drain(20000));
    link_close(&link);
    trace_drain(20000);
    dup2(saved, 1);
    close(saved);
    close(pipe_fds[1]);
    reader.join();
    close(pipe_fds[0]);

    EXPECT_EQ(got, count) << "messages were lost while standard output was stalled";
    EXPECT_NE(trace.find("Trace backlog full, "), std::string::npos);
    // Whole lines only: every line is one the link writes.
    size_t bad = 0;
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the trace ends in half a line";
        const std::string line = trace.substr(at, end - at);
        for (const char *start : {"output len: ", "Received frame: seq=", "Received last frame!", "output_len2: ",
                                  "Trace backlog full, "})
            if (line.rfind(start, 0) == 0)
                goto known;
        ++bad;
    known:
        at = end + 1;
    }
    EXPECT_EQ(bad, 0u);
}

TEST(LinkReconnect, ARestartedCableIsReopenedAndMessagesFlowAgain)
{
    if (!have_program("socat"))
        GTEST_SKIP() << "socat is not installed";
    socat_cable cable;
    ASSERT_TRUE(cable.start());
    link_handle owned{link_create()};
    framelink_link &link = *owned;
    link_options options;
    options.trace = false;
    options.frame_interval_us = 0;
    options.reconnect = true;
    ASSERT_EQ(link_open(&link, cable.a.c_str(), &options, nullptr), link_ok);
    auto peer_send = [&](const bytes &m) {
        int fd = open_raw(cable.b);
        ASSERT_GE(fd, 0);
        const bytes wire = join(frames_of(m));
        ASSERT_EQ(write(fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        std::this_thread::sleep_for(100ms); // socat carries it before the end closes
        close(fd);
    };
    peer_send(pattern(50, 1));
    bytes got;
    ASSERT_TRUE(take(&link, got));
    EXPECT_EQ(got, pattern(50, 1));

    cable.stop(); // unplugged
    ASSERT_TRUE(wait_until([&] { return link_get_state(&link) == link_state::reconnecting; }));
    EXPECT_EQ(link_send(&link, pattern(5, 2), nullptr, nullptr, nullptr), link_lost);
    uint8_t *data = nullptr;
    int length = 0;
    EXPECT_EQ(link_receive(&link, &data, &length, 100), link_timeout) << "receive keeps waiting";

    ASSERT_TRUE(cable.start()); // plugged back in
    ASSERT_TRUE(wait_until([&] { return link_get_state(&link) == link_state::open; }, 5s));
    link_stats st{};
    link_read_stats(&link, &st);
    EXPECT_EQ(st.reconnects, 1u);
    peer_send(pattern(60, 3));
    ASSERT_TRUE(take(&link, got));
    EXPECT_EQ(got, pattern(60, 3));
    link_close(&link);
}

// ---------------------------------------------------------------------------
// One thread waiting on many links (link_wait_any).

// Quiet links over pseudo-terminals, opened as QuietLinkTest's is.
struct link_bank {
    std::vector<std::unique_ptr<pty_pair>> ptys;
    std::vector<link_handle> owned;
    std::vector<framelink_link *> links;

    explicit link_bank(size_t n)
    {
        link_options options;
        options.trace = false;
        options.frame_interval_us = 0;
        for (size_t i = 0; i < n; ++i) {
            ptys.push_back(std::make_unique<pty_pair>());
            owned.emplace_back(link_create());
            links.push_back(owned.back().get());
            EXPECT_EQ(link_open(links.back(), ptys.back()->path.c_str(), &options, nullptr), link_ok);
        }
    }
    ~link_bank()
    {
        for (framelink_link *link : links)
            link_close(link);
    }

    // The links ready after a wait of timeout_ms, by index; the status in *status.
    std::vector<size_t> wait(std::span<framelink_link *const> these, int timeout_ms, link_status *status = nullptr)
    {
        std::vector<uint8_t> ready(these.size(), 9);
        const link_status st = link_wait_any(these, timeout_ms, false, ready);
        if (status != nullptr)
            *status = st;
        std::vector<size_t> out;
        for (size_t i = 0; i < these.size(); ++i) {
            EXPECT_LE(ready[i], 1) << "every entry is answered";
            if (ready[i] == 1)
                out.push_back(i);
        }
        EXPECT_EQ(st == link_ok, !out.empty());
        return out;
    }
};

TEST(LinkWaitAny, ManyLinesBesideAReceiveOnOneOfThemEachMessageOnceInOrder)
{
    constexpr size_t lines = 4;
    constexpr int per_line = 300;
    link_bank bank(lines);
    // Line i's message n: its tag and number in the first bytes.
    const auto message = [](size_t line, int n) {
        bytes m = pattern(8 + n % 40, static_cast<uint8_t>(line));
        m[0] = static_cast<uint8_t>(line);
        m[1] = static_cast<uint8_t>(n);
        m[2] = static_cast<uint8_t>(n >> 8);
        return m;
    };
    std::vector<std::thread> writers;
    for (size_t i = 0; i < lines; ++i)
        writers.emplace_back([&, i] {
            for (int n = 0; n < per_line; ++n)
                bank.ptys[i]->write_all(join(frames_of(message(i, n))));
        });
    // Another thread receives from line 0 meanwhile.
    std::vector<bytes> by_thread; // the receiver's until it is joined
    std::atomic<size_t> thread_got{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        while (!stop.load()) {
            uint8_t *data = nullptr;
            int length = 0;
            if (link_receive(bank.links[0], &data, &length, 20) == link_ok) {
                by_thread.emplace_back(data, data + length);
                std::free(data);
                thread_got.fetch_add(1);
            }
        }
    });
    std::vector<std::vector<bytes>> by_wait(lines);
    size_t total = 0;
    const auto deadline = steady::now() + 30s;
    while (total + thread_got.load() < lines * per_line && steady::now() < deadline) {
        for (size_t i : bank.wait(bank.links, 1000)) {
            uint8_t *data = nullptr;
            int length = 0;
            while (link_receive(bank.links[i], &data, &length, 0) == link_ok) {
                by_wait[i].emplace_back(data, data + length);
                std::free(data);
                ++total;
            }
        }
    }
    stop = true;
    receiver.join();
    for (std::thread &t : writers)
        t.join();
    for (size_t i = 1; i < lines; ++i) {
        ASSERT_EQ(by_wait[i].size(), size_t{per_line}) << "line " << i;
        for (int n = 0; n < per_line; ++n)
            EXPECT_EQ(by_wait[i][n], message(i, n)) << "line " << i << " message " << n;
    }
    // Line 0's went to one or the other, each in order, none twice.
    std::vector<int> numbers;
    for (const auto *part : {&by_thread, &by_wait[0]}) {
        int last = -1;
        for (const bytes &m : *part) {
            const int n = m[1] | m[2] << 8;
            EXPECT_GT(n, last);
            EXPECT_EQ(m, message(0, n));
            last = n;
            numbers.push_back(n);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> all(per_line);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(numbers, all);
}

TEST(LinkWaitAny, AnswersReadyLinksTimeoutsAndClosesAndTakesNothing)
{
    link_bank bank(3);
    framelink_link *const a = bank.links[0], *const b = bank.links[1], *const c = bank.links[2];
    link_status status;
    // Nothing arrives: a look, a timed wait, no links at all.
    EXPECT_TRUE(bank.wait(bank.links, 0, &status).empty());
    EXPECT_EQ(status, link_timeout);
    EXPECT_TRUE(bank.wait(bank.links, 30, &status).empty());
    EXPECT_EQ(status, link_timeout);
    EXPECT_TRUE(bank.wait({}, 10, &status).empty());
    EXPECT_EQ(status, link_timeout);
    std::vector<uint8_t> short_ready(2);
    EXPECT_EQ(link_wait_any(bank.links, 0, false, short_ready), link_bad_argument);

    // A message on c wakes a wait without a timeout; a link given twice is
    // answered at each place; the message stays queued.
    std::thread peer([&] {
        std::this_thread::sleep_for(20ms);
        bank.ptys[2]->write_all(join(frames_of(pattern(300, 1))));
    });
    const std::array<framelink_link *, 4> twice{c, a, b, c};
    EXPECT_EQ(bank.wait(twice, -1), (std::vector<size_t>{0, 3}));
    peer.join();
    EXPECT_EQ(bank.wait(bank.links, 0), (std::vector<size_t>{2}));
    uint8_t *data = nullptr;
    int length = 0;
    ASSERT_EQ(link_receive(c, &data, &length, 0), link_ok);
    EXPECT_EQ(bytes(data, data + length), pattern(300, 1));
    std::free(data);

    // A close on another thread ends the wait with that link ready; a
    // closed link is ready at once after.
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        link_close(b);
    });
    EXPECT_EQ(bank.wait(bank.links, -1), (std::vector<size_t>{1}));
    closer.join();
    EXPECT_EQ(bank.wait(bank.links, -1), (std::vector<size_t>{1}));

    // A lost line: ready, and its receive says lost.
    close(bank.ptys[0]->master);
    bank.ptys[0]->master = -1;
    const std::array<framelink_link *, 2> open_ones{a, c};
    EXPECT_EQ(bank.wait(open_ones, 5000), (std::vector<size_t>{0}));
    EXPECT_EQ(link_receive(a, &data, &length, 0), link_lost);
}

// However a wait ends, its links are the receive threads' again: a message
// after it is queued with no caller waiting, and shows on the event
// descriptor (asked first, so the thread takes the line at once).
TEST(LinkWaitAny, AfterAWaitTheReceiveThreadsReadTheLinesAgain)
{
    enum class ending { timeout, message, beside_a_driving_receive };
    for (const ending how : {ending::timeout, ending::message, ending::beside_a_driving_receive}) {
        SCOPED_TRACE(static_cast<int>(how));
        link_bank bank(2);
        const int event_fd = link_event_fd(bank.links[1]);
        switch (how) {
        case ending::timeout:
            EXPECT_TRUE(bank.wait(bank.links, 20).empty());
            break;
        case ending::message:
            bank.ptys[0]->write_all(join(frames_of(pattern(20, 1))));
            EXPECT_EQ(bank.wait(bank.links, 5000), (std::vector<size_t>{0}));
            break;
        case ending::beside_a_driving_receive: {
            // Another caller drives line 1's step all through the wait.
            int got = 99;
            std::thread receiver([&] {
                uint8_t *data = nullptr;
                int length = 0;
                got = link_receive(bank.links[1], &data, &length, 5000);
                std::free(data);
            });
            std::this_thread::sleep_for(20ms);
            const std::array<framelink_link *, 1> one{bank.links[1]};
            EXPECT_TRUE(bank.wait(one, 20).empty());
            bank.ptys[1]->write_all(join(frames_of(pattern(20, 3))));
            receiver.join();
            EXPECT_EQ(got, link_ok);
            break;
        }
        }
        bank.ptys[1]->write_all(join(frames_of(pattern(20, 2))));
        EXPECT_TRUE(wait_until([&] {
            pollfd p{event_fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        }, 5s));
    }
}

// A thread keeps its set of descriptors from wait to wait: a link closed
// and opened again between two waits (its descriptors' numbers most likely
// the same, on other files) is watched on its new line.
TEST(LinkWaitAny, AWaitAfterALinkIsOpenedAgainWatchesItsNewLine)
{
    link_bank bank(2);
    EXPECT_TRUE(bank.wait(bank.links, 10).empty()); // the set is made
    link_close(bank.links[0]);
    link_options options;
    options.trace = false;
    options.frame_interval_us = 0;
    ASSERT_EQ(link_open(bank.links[0], bank.ptys[0]->path.c_str(), &options, nullptr), link_ok);
    std::thread peer([&] {
        std::this_thread::sleep_for(20ms);
        bank.ptys[0]->write_all(join(frames_of(pattern(30, 4))));
    });
    EXPECT_EQ(bank.wait(bank.links, 2000), (std::vector<size_t>{0}));
    peer.join();
}

// A reset asked of a link whose step a waiting thread holds is served by
// that thread, while it goes on waiting: the reset does not wait for the
// wait to end.
TEST(LinkWaitAny, AResetAskedDuringAWaitIsServedWhileItWaits)
{
    link_bank bank(2);
    std::atomic<bool> waiting{true};
    std::vector<size_t> ready;
    std::thread waiter([&] {
        ready = bank.wait(bank.links, 10000);
        waiting = false;
    });
    std::this_thread::sleep_for(20ms); // the waiter holds both steps
    link_reset_input(bank.links[0]); // nothing arrives meanwhile: only the waiter can serve it
    EXPECT_TRUE(waiting.load()) << "the reset waited for the wait to end";
    bank.ptys[0]->write_all(join(frames_of(pattern(40, 6))));
    waiter.join();
    EXPECT_EQ(ready, (std::vector<size_t>{0}));
    uint8_t *data = nullptr;
    int length = 0;
    ASSERT_EQ(link_receive(bank.links[0], &data, &length, 0), link_ok);
    EXPECT_EQ(bytes(data, data + length), pattern(40, 6));
    std::free(data);
}

} // namespace
