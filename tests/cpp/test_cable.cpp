// The cable: the damage of one direction as a function of its bytes and the
// seed, and the relay between two pseudo-terminals.
#include "cable.h"
#include "line_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Builds a frame around len patterned payload bytes, i * 13 + salt modulo 256. With salt 7, byte 6
// comes to 85, which is 0x55, and is stored as 0x56. A failed build_frame is reported by EXPECT
// and the array is still returned, because ASSERT can't be used in a function that returns a
// value.
bytes frame_with(uint8_t seq, size_t len, uint8_t salt)
{
    bytes payload(len);
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = static_cast<uint8_t>(i * 13 + salt);
        payload[i] = b == 0x55 ? 0x56 : b; // no header inside, so frames are found where they start
    }
    std::array<uint8_t, frame_size> f{};
    EXPECT_EQ(build_frame(f, seq, payload), 0);
    return bytes(f.begin(), f.end());
}

// count frames, every third one after a few bytes of chatter outside frames
// (a lone 0x55 among them).
bytes stream_of(int count)
{
    // The chatter's 0x55 is followed by 0x02, so it begins no header. For count 50 it goes in
    // before frames 0, 3, ... 48, 17 times, which makes 17 * 4 + 50 * 240 = 12068 bytes.
    bytes s;
    for (int i = 0; i < count; ++i) {
        if (i % 3 == 0)
            s.insert(s.end(), {0x01, 0x55, 0x02, 0x03});
        // The seq wraps to 0 at frame 256, and the payload length runs up from 0 and starts again
        // at frame_payload_size, so a long stream holds empty, short and nearly full frames.
        const bytes f = frame_with(static_cast<uint8_t>(i), static_cast<size_t>(i % frame_payload_size), static_cast<uint8_t>(i));
        s.insert(s.end(), f.begin(), f.end());
    }
    return s;
}

// What a line gives for in, fed in pieces of the sizes next() gives.
template <class Next>
bytes pass(const cable_damage &rates, uint64_t seed, const bytes &in, Next next, int direction = 0)
{
    // A fresh line for every call, so the result depends on the arguments alone and two calls can
    // be compared.
    damage_line line;
    damage_line_init(&line, rates, seed, direction);
    bytes out;
    size_t at = 0;
    while (at < in.size()) {
        // next() must give at least 1, or at stands still and the loop doesn't end. The last piece
        // is cut to what is left. std::min needs both sides to be size_t, hence the size_t{...} in
        // the callers' lambdas.
        const size_t n = std::min(in.size() - at, next());
        damage_line_feed(&line, {in.data() + at, n}, &out);
        at += n;
    }
    // The input may end in a byte the line is holding, such as a 0x55 that could begin a header.
    // Without the release it would be missing from out.
    damage_line_release(&line, &out);
    return out;
}

bytes pass_whole(const cable_damage &rates, uint64_t seed, const bytes &in, int direction = 0)
{
    return pass(rates, seed, in, [&] { return in.size(); }, direction);
}

// Five rates of 0.1 add up to 0.5: about half the frames are damaged, with one kind drawn for a
// frame, and the rest pass as they are.
cable_damage every_kind()
{
    cable_damage d;
    d.flip = d.lose = d.repeat = d.cut = d.garbage = 0.1;
    return d;
}

TEST(DamageLine, CleanPassesEveryByteAndCountsTheFrames)
{
    const bytes in = stream_of(50);
    damage_line line;
    damage_line_init(&line, cable_damage{}, 7, 0);
    bytes out;
    // One byte at a time is the hardest case for holding nothing: the 0x55 of the chatter and of
    // the headers arrives alone, and still has to come out before the next byte is fed.
    for (uint8_t b : in) {
        damage_line_feed(&line, {&b, 1}, &out);
        EXPECT_FALSE(damage_line_holding(&line)) << "a clean line holds nothing back";
    }
    EXPECT_EQ(out, in);
    EXPECT_EQ(line.frames, 50u);
}

TEST(DamageLine, SameSeedSameOutputHoweverTheReadsAreChunked)
{
    const bytes in = stream_of(400);
    const bytes whole = pass_whole(every_kind(), 42, in);
    // If this seed damaged nothing, the comparisons below would hold for a line that ignores its
    // rates.
    ASSERT_NE(whole, in);
    // A fixed seed repeats the same piece sizes in every run. The "random" lambda takes rng by
    // reference, so successive calls advance it and give sizes from 1 to 700.
    std::mt19937 rng(1);
    const std::vector<std::pair<const char *, std::function<size_t()>>> chunkings = {
        {"bytes", [] { return size_t{1}; }},
        {"pairs", [] { return size_t{2}; }},
        {"frame-sized", [] { return size_t{frame_size}; }},
        {"off-by-one frames", [] { return size_t{frame_size + 1}; }},
        {"random", [&] { return size_t{1} + rng() % 700; }},
    };
    for (const auto &[name, next] : chunkings)
        EXPECT_EQ(pass(every_kind(), 42, in, next), whole) << name;
}

TEST(DamageLine, SeedsAndDirectionsDrawApart)
{
    const bytes in = stream_of(200);
    const bytes one = pass_whole(every_kind(), 1, in);
    EXPECT_NE(pass_whole(every_kind(), 2, in), one);
    EXPECT_NE(pass_whole(every_kind(), 1, in, 1), one);
    // With both_ways off, direction 1 must return its input, while direction 0 must still draw
    // exactly what it drew with both_ways on.
    cable_damage one_way = every_kind();
    one_way.both_ways = false;
    EXPECT_EQ(pass_whole(one_way, 1, in, 1), in) << "b -> a is clean when both_ways is off";
    EXPECT_EQ(pass_whole(one_way, 1, in, 0), one);
}

// Each kind at rate 1: every frame of a stream of frames gets it, exactly
// as the kind says.
TEST(DamageLine, EachKindDoesWhatItSays)
{
    constexpr int n = 60;
    bytes in;
    std::vector<bytes> frames;
    for (int i = 0; i < n; ++i) {
        frames.push_back(frame_with(static_cast<uint8_t>(i), 100, static_cast<uint8_t>(i)));
        in.insert(in.end(), frames.back().begin(), frames.back().end());
    }
    // rate is a pointer to member, so one loop can set a different field of cable_damage for each
    // case.
    struct kind_case {
        const char *name;
        double cable_damage::*rate;
        damage_kind kind;
    };
    const kind_case cases[] = {
        {"flip", &cable_damage::flip, damage_kind::flip},
        {"lose", &cable_damage::lose, damage_kind::lose},
        {"repeat", &cable_damage::repeat, damage_kind::repeat},
        {"cut", &cable_damage::cut, damage_kind::cut},
        {"garbage", &cable_damage::garbage, damage_kind::garbage},
    };
    for (const kind_case &k : cases) {
        SCOPED_TRACE(k.name);
        cable_damage d;
        d.*k.rate = 1.0;
        // This line is never fed. It has the seed and direction that pass_whole uses below, so
        // damage_draw on it foretells what happens to frame i. Change the seed 9 in one place and
        // it must change in the other.
        damage_line line;
        damage_line_init(&line, d, 9, 0);
        bytes expected;
        for (int i = 0; i < n; ++i) {
            // Starts at -1 so that a kind which needs a parameter, but was given none, fails the
            // range checks below.
            int param = -1;
            ASSERT_EQ(damage_draw(&line, static_cast<uint64_t>(i), &param), k.kind);
            const bytes &f = frames[static_cast<size_t>(i)];
            switch (k.kind) {
            case damage_kind::flip: {
                // For a flip, param is a bit number within the frame. Bits 0 to 15 are the two
                // header bytes and are left alone, so the frame can still be found. A param of 19
                // means byte 19 / 8 = 2 and mask 1 << 3 = 0x08.
                ASSERT_GE(param, 16);
                ASSERT_LT(param, frame_size * 8);
                bytes bad = f;
                bad[static_cast<size_t>(param / 8)] ^= static_cast<uint8_t>(1 << (param % 8));
                expected.insert(expected.end(), bad.begin(), bad.end());
                break;
            }
            case damage_kind::lose:
                break;
            case damage_kind::repeat:
                expected.insert(expected.end(), f.begin(), f.end());
                expected.insert(expected.end(), f.begin(), f.end());
                break;
            case damage_kind::cut:
                // For a cut, param is the number of bytes kept: at least the header's two, at most
                // one short of the frame.
                ASSERT_GE(param, 2);
                ASSERT_LT(param, frame_size);
                expected.insert(expected.end(), f.begin(), f.begin() + param);
                break;
            case damage_kind::garbage: {
                ASSERT_GE(param, 1);
                ASSERT_LE(param, cable_garbage_max);
                // Zeros stand in for the noise, whose bytes are not foretold here. They make the
                // expected size right, and the content is checked separately after the switch.
                expected.resize(expected.size() + static_cast<size_t>(param));
                expected.insert(expected.end(), f.begin(), f.end());
                break;
            }
            case damage_kind::none:
                break;
            }
        }
        const bytes out = pass_whole(d, 9, in);
        ASSERT_EQ(out.size(), expected.size());
        if (k.kind != damage_kind::garbage) {
            EXPECT_EQ(out, expected);
            continue;
        }
        // Noise then the frame, intact; one noise in four or so with a false
        // header in it.
        size_t at = 0;
        int false_headers = 0;
        for (int i = 0; i < n; ++i) {
            int param = 0;
            // Drawing again for the same frame index gives the same param as in the loop above, so
            // at can step over exactly that much noise.
            damage_draw(&line, static_cast<uint64_t>(i), &param);
            const auto noise = out.begin() + static_cast<std::ptrdiff_t>(at);
            const uint8_t header[] = {0x55, 0xAA};
            // std::search returns the end of the range when it finds nothing, so the comparison
            // adds 1 for a noise that holds 0x55 0xAA and 0 otherwise.
            false_headers += std::search(noise, noise + param, header, header + 2) != noise + param;
            at += static_cast<size_t>(param);
            const bytes &f = frames[static_cast<size_t>(i)];
            EXPECT_TRUE(std::equal(f.begin(), f.end(), out.begin() + static_cast<std::ptrdiff_t>(at)));
            at += frame_size;
        }
        // With n = 60 the count has to lie between 7 and 29, wide bounds around the expected
        // quarter, 15.
        EXPECT_GT(false_headers, n / 10);
        EXPECT_LT(false_headers, n / 2);
    }
}

TEST(DamageLine, RatesGiveTheirShares)
{
    constexpr uint64_t n = 40000;
    const double rate = 0.07;
    // The spread of a binomial count: sqrt(40000 * 0.07 * 0.93) is about 51. Five of them allow
    // roughly 2800 plus or minus 255 damaged frames.
    const double sigma = std::sqrt(n * rate * (1 - rate));
    for (double cable_damage::*field : {&cable_damage::flip, &cable_damage::lose, &cable_damage::repeat,
                                        &cable_damage::cut, &cable_damage::garbage}) {
        cable_damage d;
        d.*field = rate;
        for (uint64_t seed : {1u, 77u}) {
            damage_line line;
            damage_line_init(&line, d, seed, 0);
            // Indexed by the value of damage_kind: the sums below take none to be 0 and the five
            // kinds to be 1 to 5. A new kind needs a larger array and a longer loop.
            uint64_t hit[6]{};
            for (uint64_t i = 0; i < n; ++i) {
                int param;
                hit[static_cast<int>(damage_draw(&line, i, &param))]++;
            }
            const uint64_t damaged = n - hit[0];
            EXPECT_NEAR(static_cast<double>(damaged), n * rate, 5 * sigma);
            int kinds = 0;
            for (int k = 1; k < 6; ++k)
                kinds += hit[k] > 0;
            EXPECT_EQ(kinds, 1);
        }
    }
}

TEST(DamageLine, ALone0x55WaitsForTheNextByteOnlyWhenDamaging)
{
    cable_damage d;
    // Nothing here is a frame, so nothing is lost. The rate just makes the line look for headers,
    // which is why it has to hold a 0x55 back.
    d.lose = 1.0;
    damage_line line;
    damage_line_init(&line, d, 3, 0);
    bytes out;
    const uint8_t lone[] = {0x10, 0x55};
    damage_line_feed(&line, lone, &out);
    EXPECT_TRUE(damage_line_holding(&line));
    EXPECT_EQ(out, bytes({0x10}));
    const uint8_t next[] = {0x20};
    // 0x20 is not the 0xAA that would complete a header, so the held 0x55 goes out first and 0x20
    // follows it.
    damage_line_feed(&line, next, &out);
    EXPECT_EQ(out, bytes({0x10, 0x55, 0x20}));
    // Released after the wait: the next byte is then seen on its own.
    damage_line_feed(&line, {lone + 1, 1}, &out);
    damage_line_release(&line, &out);
    EXPECT_FALSE(damage_line_holding(&line));
    EXPECT_EQ(out, bytes({0x10, 0x55, 0x20, 0x55}));
}

TEST(CableDamage, Validity)
{
    struct validity_case {
        cable_damage d;
        bool valid;
    };
    // The five rates, then both_ways. A sum of exactly 1 is accepted and 1.1 is refused. NAN has a
    // case of its own because comparisons such as < 0 or > 1 are false for it.
    const validity_case cases[] = {
        {{}, true},
        {{1.0, 0, 0, 0, 0, true}, true},
        {{0.2, 0.2, 0.2, 0.2, 0.2, true}, true},
        {{0.5, 0.5, 0.1, 0, 0, true}, false},
        {{-0.1, 0, 0, 0, 0, true}, false},
        {{0, 1.5, 0, 0, 0, true}, false},
        {{0, 0, NAN, 0, 0, true}, false},
    };
    for (const validity_case &c : cases)
        EXPECT_EQ(cable_damage_valid(c.d), c.valid) << c.d.flip << " " << c.d.lose << " " << c.d.repeat;
}

// ---- the relay ----

// An end opened raw and non-blocking.
int open_end(const char *path)
{
    // Raw, so the terminal neither echoes nor translates bytes. Non-blocking, so a read with
    // nothing waiting returns -1 at once, which the draining loop in the busy-line test needs in
    // order to end.
    const int fd = line_helpers::open_raw(path);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Writes data at from while reading at to until want bytes came (or 10 s).
bytes carry(int from, int to, const bytes &data, size_t want)
{
    // Sending and receiving share one loop because a pseudo-terminal buffers far less than the
    // 100000 bytes some callers pass: writing everything first would stall. On a timeout the short
    // result is returned, and the caller's comparison fails.
    bytes got;
    size_t sent = 0;
    uint8_t buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        // Once all is sent, no event is asked for on from. Otherwise its POLLOUT would make poll
        // return at once and the loop would spin.
        pollfd p[2] = {{to, POLLIN, 0}, {from, static_cast<short>(sent < data.size() ? POLLOUT : 0), 0}};
        poll(p, 2, 100);
        if ((p[1].revents & POLLOUT) != 0) {
            // The write may take fewer bytes than offered, so sent moves on by what was taken, and
            // a failed write is tried again on the next turn.
            const ssize_t n = write(from, data.data() + sent, std::min<size_t>(data.size() - sent, 1000));
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        if ((p[0].revents & POLLIN) != 0) {
            const ssize_t n = read(to, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
    }
    return got;
}

TEST(Cable, CarriesBothWaysAndLeavesNothingBehind)
{
    framelink_cable *cable = nullptr;
    int err = 0;
    cable_options o;
    o.seed = 5;
    ASSERT_EQ(cable_open(&cable, &o, &err), cable_ok) << err;
    const std::string a = cable_path(cable, 0), b = cable_path(cable, 1);
    const std::string dir = a.substr(0, a.rfind('/'));
    const int fa = open_end(a.c_str()), fb = open_end(b.c_str());
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    for (size_t n : {size_t{1}, size_t{239}, size_t{240}, size_t{241}, size_t{100000}}) {
        bytes data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + n);
        EXPECT_EQ(carry(fa, fb, data, n), data) << n << " bytes a -> b";
        EXPECT_EQ(carry(fb, fa, data, n), data) << n << " bytes b -> a";
    }
    cable_stats s{};
    cable_read_stats(cable, &s);
    EXPECT_EQ(s.bytes_a_to_b, s.bytes_b_to_a);
    // 100721 bytes, each way: the counters add up over all five rounds.
    EXPECT_EQ(s.bytes_a_to_b, 1u + 239 + 240 + 241 + 100000);
    close(fa);
    close(fb);
    cable_close(cable);
    // lstat looks at the link itself. A link left behind with its terminal gone would make stat
    // fail too, and would go unnoticed.
    struct stat st;
    EXPECT_NE(lstat(a.c_str(), &st), 0);
    EXPECT_NE(lstat(b.c_str(), &st), 0);
    EXPECT_NE(lstat(dir.c_str(), &st), 0) << "the private folder is removed";
}

TEST(Cable, DamagesFramesAsTheLineDoes)
{
    cable_options o;
    o.damage = every_kind();
    o.seed = 11;
    framelink_cable *cable = nullptr;
    ASSERT_EQ(cable_open(&cable, &o, nullptr), cable_ok);
    const int fa = open_end(cable_path(cable, 0)), fb = open_end(cable_path(cable, 1));
    const bytes in = stream_of(300);
    // The same rates and seed run through the line directly, direction 0 being a to b. How the
    // relay's reads split the stream is unknown, but the output doesn't depend on it.
    const bytes expected = pass_whole(o.damage, o.seed, in);
    // Waits for the damaged length, since lost, cut, repeated and garbage frames make it differ
    // from in.size().
    EXPECT_EQ(carry(fa, fb, in, expected.size()), expected);
    cable_stats s{};
    cable_read_stats(cable, &s);
    // Counts the frames that came in, so lost and cut ones are included.
    EXPECT_EQ(s.frames_a_to_b, 300u);
    EXPECT_GT(s.flipped + s.lost + s.repeated + s.cut + s.garbage, 0u);
    close(fa);
    close(fb);
    cable_close(cable);
}

// A 0x55 last in what a wrote waits for the byte after it, but goes on
// alone in the end even while b keeps the cable busy the other way.
TEST(Cable, ALone0x55GoesOnWhileTheOtherWayIsBusy)
{
    cable_options o;
    // Without some rate above zero the line would hold nothing back and the wait would not be
    // tested.
    o.damage.lose = 1.0;
    framelink_cable *cable = nullptr;
    ASSERT_EQ(cable_open(&cable, &o, nullptr), cable_ok);
    const int fa = open_end(cable_path(cable, 0)), fb = open_end(cable_path(cable, 1));
    const uint8_t lone[] = {0x10, 0x55};
    ASSERT_EQ(write(fa, lone, 2), 2);
    bytes got;
    const uint8_t chatter[64] = {};
    uint8_t buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        (void)!write(fb, chatter, sizeof chatter); // b -> a, never idle
        // Empties a's side so that the chatter from b doesn't fill the buffers and stop that
        // direction from being busy.
        while (read(fa, buf, sizeof buf) > 0) {
        }
        const ssize_t n = read(fb, buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        usleep(2000);
    }
    EXPECT_EQ(got, bytes({0x10, 0x55}));
    close(fa);
    close(fb);
    cable_close(cable);
}

TEST(Cable, RefusesBadRatesAndTakenNames)
{
    cable_options o;
    o.damage.flip = 2.0;
    framelink_cable *cable = nullptr;
    EXPECT_EQ(cable_open(&cable, &o, nullptr), cable_bad_damage);

    char tmpl[] = "/tmp/test_cable_dir_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string taken = dir + "/b";
    // A dangling link is enough to make the name taken. Since /nowhere need not exist, the check
    // further down has to use lstat.
    ASSERT_EQ(symlink("/nowhere", taken.c_str()), 0);
    cable_options named;
    named.dir = dir;
    int err = 0;
    // a is free and b is not, so the open fails halfway and has to undo what it did for a.
    EXPECT_EQ(cable_open(&cable, &named, &err), cable_exists);
    struct stat st;
    EXPECT_NE(lstat((dir + "/a").c_str(), &st), 0) << "a failed open leaves no link behind";
    EXPECT_EQ(lstat(taken.c_str(), &st), 0) << "and takes nobody else's";
    unlink(taken.c_str());
    ASSERT_EQ(cable_open(&cable, &named, &err), cable_ok);
    EXPECT_EQ(std::string(cable_path(cable, 0)), dir + "/a");
    cable_close(cable);
    EXPECT_EQ(lstat(dir.c_str(), &st), 0) << "a folder given stays";
    // rmdir removes only an empty folder, so this works once cable_close has taken both links
    // away.
    rmdir(dir.c_str());
}

} // namespace
