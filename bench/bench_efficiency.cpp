// bench_efficiency: how many of the messages a perfect receiver would get
// the link's receive step delivers, on a line that damages frames the way
// the Link soak's injector does (tests/python/test_soak_link.py), with and
// without the message CRC.
//
//   bench_efficiency [MESSAGES [SEED]]     (default 10^6 messages a setting)
//
// Each frame, with the setting's chance, is flipped (one bit), lost whole,
// repeated, cut after 1 to 239 bytes, or has a burst of 1 to 400 garbage
// bytes inside it or after it (4 in 10 bursts hold false 0x55 0xAA
// headers).  Message sizes are the soak's: 0 to 8192 bytes, a third of them
// one frame, every tenth a multiple of 232.  The receiver is the receive
// step the link runs, max_message 8192, fed 240 bytes at a time.
//
// The perfect receiver knows which frames are whose and delivers every
// message all of whose frames arrived intact at least once, whatever came
// between them.  efficiency = the deliveries that are such a message / the
// messages it delivers.  A false accept is a delivery that equals no
// message sent among the last few (a splice, or a frame made by damage).
// The four settings run side by side, one thread each; the figures depend
// only on the seed.  One corner counts against the receiver here though no
// receiver could do better: a frame cut after 239 bytes whose CRC ends in
// 0x55 is completed by the next frame's first byte and is good, so that
// next frame is lost, while the perfect receiver still counts its message.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "frame_codec.h"
#include "receive_step.h"

namespace {

constexpr int max_message = 8192;
constexpr uint64_t closing_number = ~uint64_t{0}; // the clean messages after the last

struct setting {
    const char *name;
    double rate;
    bool message_crc;
};

struct figures {
    uint64_t messages = 0, frames = 0, damaged = 0, perfect = 0, delivered = 0, kept = 0, false_accepts = 0,
             twice = 0;
    uint64_t dropped = 0, sequence_breaks = 0, oversize = 0, crc_failed = 0, ambiguous = 0, stray = 0,
             repeated = 0;
};

void count_event(void *ctx, const frame_event &e)
{
    auto *f = static_cast<figures *>(ctx);
    using k = frame_event_kind;
    switch (e.kind) {
    case k::message_dropped:
        ++f->dropped;
        f->sequence_breaks += e.a == static_cast<int64_t>(frame_drop_cause::sequence_break);
        f->oversize += e.a == static_cast<int64_t>(frame_drop_cause::too_long);
        f->crc_failed += e.a == static_cast<int64_t>(frame_drop_cause::message_crc);
        break;
    case k::ambiguous_drop: ++f->ambiguous; break;
    case k::stray_frame: ++f->stray; break;
    case k::repeated_frame: ++f->repeated; break;
    default: break;
    }
}

size_t draw_size(std::mt19937_64 &rng)
{
    const double kind = std::uniform_real_distribution<double>(0, 1)(rng);
    auto between = [&](int a, int b) { return static_cast<size_t>(std::uniform_int_distribution<int>(a, b)(rng)); };
    if (kind < 0.01)
        return between(0, 3);
    if (kind < 0.40)
        return between(4, frame_payload_size - 1);
    if (kind < 0.50)
        return frame_payload_size * between(1, max_message / frame_payload_size);
    if (kind < 0.96)
        return between(0, max_message);
    return between(max_message - frame_payload_size, max_message);
}

struct sent {
    uint64_t number;
    std::vector<uint8_t> bytes;
    bool perfect;   // every frame arrived intact at least once
    int delivered;  // times it came out
    bool one_frame; // a repeat of its frame is a second message
};

figures run(const setting &s, uint64_t messages, uint64_t seed)
{
    figures f;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> chance(0, 1);
    std::vector<uint8_t> buffer(static_cast<size_t>(max_message + (s.message_crc ? message_crc_size : 0)));
    receive_step rs{};
    if (receive_step_init(&rs, receive_mode::link, 10240, buffer, frame_sink{count_event, &f}) != 0) {
        std::fprintf(stderr, "bench_efficiency: no memory\n");
        std::exit(1);
    }
    rs.assembly.message_crc = s.message_crc;
    std::deque<sent> recent; // the messages a delivery may be
    std::vector<uint8_t> line, pending;
    std::array<uint8_t, frame_size> frame{};

    auto garbage = [&](std::vector<uint8_t> &out) {
        const size_t at = out.size(), n = std::uniform_int_distribution<size_t>(1, 400)(rng);
        for (size_t i = 0; i < n; ++i)
            out.push_back(static_cast<uint8_t>(rng()));
        if (chance(rng) < 0.4) {
            const int headers = std::uniform_int_distribution<int>(1, 4)(rng);
            for (int h = 0; h < headers; ++h) {
                const size_t p = at + std::uniform_int_distribution<size_t>(0, n - 1)(rng);
                out[p] = 0x55;
                if (p + 1 < out.size())
                    out[p + 1] = 0xAA;
            }
        }
    };
    // A delivery is the newest recent message with its bytes not delivered
    // yet (a message completes while its own frames are fed, and empty ones
    // with the message CRC all have the same bytes), or else a one-frame
    // one delivered again (its frame repeated).
    auto settle = [&](const std::span<const uint8_t> m) {
        for (int again = 0; again < 2; ++again) {
            for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
                sent &c = *it;
                if (c.bytes.size() != m.size() || std::memcmp(c.bytes.data(), m.data(), m.size()) != 0 ||
                    (again ? !c.one_frame : c.delivered != 0))
                    continue;
                f.delivered += c.number != closing_number;
                if (c.delivered == 0 && c.perfect)
                    ++f.kept;
                f.twice += c.delivered > 0;
                ++c.delivered;
                return;
            }
        }
        ++f.delivered;
        ++f.false_accepts;
    };
    auto feed = [&](std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            const size_t k = std::min<size_t>({bytes.size(), frame_size, static_cast<size_t>(receive_step_room(&rs))});
            receive_step_feed(&rs, bytes.first(k));
            bytes = bytes.subspan(k);
            while (receive_step_take(&rs) == step_result::message)
                settle(receive_step_message(&rs));
        }
    };

    for (uint64_t n = 0; n < messages; ++n) {
        sent m{n, std::vector<uint8_t>(draw_size(rng)), true, 0, false};
        for (size_t i = 0; i < m.bytes.size(); i += 8) {
            const uint64_t w = rng() ^ n;
            std::memcpy(m.bytes.data() + i, &w, std::min<size_t>(8, m.bytes.size() - i));
        }
        std::array<uint8_t, message_crc_size> trailer{};
        message_crc_trailer(m.bytes, trailer);
        const std::span<const uint8_t> tail = s.message_crc ? std::span<const uint8_t>(trailer) : std::span<const uint8_t>();
        const size_t frames = frame_count(m.bytes.size() + tail.size());
        m.one_frame = frames == 1;
        if (frames == 0) // an empty message without the message CRC puts nothing on the line
            continue;
        ++f.messages;
        line.clear();
        for (size_t i = 0; i < frames; ++i) {
            build_message_frame(frame, m.bytes, i, tail);
            ++f.frames;
            if (chance(rng) >= s.rate) {
                line.insert(line.end(), frame.begin(), frame.end());
                continue;
            }
            ++f.damaged;
            const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
            const size_t cut = std::uniform_int_distribution<size_t>(1, frame_size - 1)(rng);
            switch (kind) {
            case 0: // flipped
                frame[std::uniform_int_distribution<size_t>(0, frame_size - 1)(rng)] ^=
                    static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng));
                line.insert(line.end(), frame.begin(), frame.end());
                m.perfect = false;
                break;
            case 1: m.perfect = false; break; // lost whole
            case 2: // repeated
                line.insert(line.end(), frame.begin(), frame.end());
                line.insert(line.end(), frame.begin(), frame.end());
                break;
            case 3: // cut
                line.insert(line.end(), frame.begin(), frame.begin() + static_cast<long>(cut));
                m.perfect = false;
                break;
            case 4: // a burst inside it
                line.insert(line.end(), frame.begin(), frame.begin() + static_cast<long>(cut));
                garbage(line);
                line.insert(line.end(), frame.begin() + static_cast<long>(cut), frame.end());
                m.perfect = false;
                break;
            default: // a burst after it
                line.insert(line.end(), frame.begin(), frame.end());
                garbage(line);
                break;
            }
        }
        f.perfect += m.perfect;
        recent.push_back(std::move(m));
        if (recent.size() > 8)
            recent.pop_front();
        feed(line);
    }
    // Two clean messages close the line, so the last one's fate is known.
    for (int i = 0; i < 2; ++i) {
        const std::vector<uint8_t> end(10, static_cast<uint8_t>(0xE0 + i));
        std::array<uint8_t, message_crc_size> trailer{};
        message_crc_trailer(end, trailer);
        build_message_frame(frame, end, 0, s.message_crc ? std::span<const uint8_t>(trailer) : std::span<const uint8_t>());
        recent.push_back({closing_number, end, false, 0, true});
        feed(frame);
    }
    receive_step_free(&rs);
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261225;
    const setting settings[] = {{"1%", 0.01, false}, {"5%", 0.05, false}, {"1% message CRC", 0.01, true},
                                {"5% message CRC", 0.05, true}};
    figures results[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { results[i] = run(settings[i], messages, seed + static_cast<uint64_t>(i)); });
    for (std::thread &t : threads)
        t.join();
    std::printf("drop efficiency against a perfect receiver, %" PRIu64 " messages a setting (seed %" PRIu64 ")\n",
                messages, seed);
    std::printf("%-16s %9s %9s %9s %9s %10s %7s %5s | %8s %8s %8s %6s %7s %7s\n", "setting", "on line",
                "perfect", "delivered", "of them", "efficiency", "false", "twice", "seq brk", "oversize",
                "msg crc", "ambig", "stray", "repeat");
    for (int i = 0; i < 4; ++i) {
        const figures &f = results[i];
        std::printf("%-16s %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %10.6f %7" PRIu64 " %5" PRIu64
                    " | %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %6" PRIu64 " %7" PRIu64 " %7" PRIu64 "\n",
                    settings[i].name, f.messages, f.perfect, f.delivered, f.kept,
                    f.perfect ? static_cast<double>(f.kept) / static_cast<double>(f.perfect) : 0.0, f.false_accepts,
                    f.twice, f.sequence_breaks, f.oversize, f.crc_failed, f.ambiguous, f.stray, f.repeated);
    }
    std::printf("ratio of the message CRC's efficiency to the gap rule's: 1%% %.4f, 5%% %.4f\n",
                static_cast<double>(results[2].kept) * static_cast<double>(results[0].perfect) /
                    (static_cast<double>(results[2].perfect) * static_cast<double>(results[0].kept)),
                static_cast<double>(results[3].kept) * static_cast<double>(results[1].perfect) /
                    (static_cast<double>(results[3].perfect) * static_cast<double>(results[1].kept)));
    return 0;
}
