// fuzz_decoder: the link's decoder and the probe's, fed the way the receive
// loops feed them, in two modes chosen by byte 0 of the input.
//
// Plain mode (byte 0 below 0x80): arbitrary bytes on the line.  Bits 0-1 of
// byte 0 pick the reassembly capacity (8192, 8192, 1000, 232), bit 2 turns
// the step's console on (receive_step.h): then every byte of the line is
// either in the console or in a frame that passed its CRC, once and in
// order, and the decoder's oracles below hold as without it; bytes 1-3 are
// three chunk sizes (v % 240 + 1) used in turn; the rest is the line.  One
// decoder call per read.  Oracle: every completed message is one that the
// line carried whole as valid frames -- header, good CRC, len <= 232, seq 0,
// 1, 2, ... in line order, every frame full but the last -- and the messages
// come out in line order.  The oracle scans the raw line with zlib's crc32,
// independent of the decoder.
//
// Stream mode (byte 0 at or above 0x80): the input describes what a sender
// sent and what the line did to it; the harness builds the frames with
// build_message_frame (valid CRCs), applies the damage and feeds the result
// in chunks.
//   byte 0  bit 0: decode one frame per read instead of all the ring holds;
//           bit 1: also run the probe decoder on the line; bit 2: the
//           sender appends and the receiver checks the message CRC; bits
//           3-5 all set: a long line (300 frames, 16 kB of garbage), else
//           a short one (12 frames, 2 kB): most inputs stay cheap, and
//           only long ones reach the seq wrap
//   byte 1  capacity, v % 8: 8192 8192 232 1000 4640 59391 64000, or 7: two
//           more bytes, u16 % 59392 (the link's max_message range).  64000 is
//           above what the link allows; the decoder takes any buffer, and
//           only a buffer that large takes a message across the seq wrap.
//   byte 2  chunk sizes, v % 4: 1..240, 1..16, 1..1000, or always the room
//           (a port with bytes waiting: each read fills the ring)
//   byte 3  seed of the chunk sizes
//   then records, an op byte (v % 8) and its arguments (missing bytes read
//   as 0).  Ops 0 and 7 add messages:
//   0 message   size (see read_size), content (see make_content)
//   7 messages  count (u8 % 32 + 1), size, content: that many messages
//   The others damage the last message added, and each reads at (u16), a
//   byte b and, for 2, 4 and 6, a u16 w, applied or not; at is taken
//   modulo the message's frame count:
//   1 drop      frames at .. at + b % 127 are lost
//   2 flip      bit w % 1920 of frame at is inverted
//   3 duplicate frame at arrives twice in a row (up to 4 times)
//   4 garbage   w % 16384 bytes of kind b (see make_garbage) arrive before
//               frame at, at modulo frames + 1: the last is after the message
//   5 cut       only the first b % 239 + 1 bytes of frame at arrive
//   6 join      the first (w & 255) % 240 bytes of frame at and the last
//               (w >> 8) % 240 of frame at + b % 127 arrive back to back,
//               the bytes between are lost (an overrun)
//
// What an 8-bit seq and a per-frame CRC can protect, and so the bounds the
// stream keeps (damage that would break one is not applied, or the oracle
// that cannot hold is not checked):
//   - every run of consecutive damaged or lost frames stays below 128
//     (reassembly_wrap_guard): a seq 0 frame after a longer run that ends
//     at a frame 255 follows a full frame with a seq below 128 and begins a
//     message, and a run of 256 looks like no loss at all;
//   - a loss the line shows no trace of (fewer than 240 bytes between two
//     good frames) that leaves the seq continuing joins two messages, and
//     no decoder can see it (without the message CRC);
//   - a valid frame the harness did not place (a CRC matched by chance in
//     garbage or damage) is another sender's frame: the input is skipped.
// A wrap's seq 0 (frame 256 and every 256th after it) never begins a
// message without the message CRC: it follows a full frame with seq 128 or
// more however the frames before it were lost, and is ambiguous; a repeat
// of a closing frame with seq 0 is skipped, unless that frame was let go as
// ambiguous (it may have been a one-frame message, and its twin may be the
// next): that repeat begins a message.  With the message CRC such a seq 0
// may begin a message, whose CRC then fails.
//
// Oracles of the stream mode:
//   1. the chain: every delivered message is the payloads of the good
//      frames that arrived before its end, the last ones in line order,
//      repeats skipped, their seq 0, 1, 2, ..., each joined to the one
//      before with fewer than 240 bytes between (the rule's bound; with
//      the message CRC any number), the first a seq 0 that may begin a
//      message (without the message CRC, not after a full frame with seq
//      128 or more), the message CRC stripped when on;
//   2. when no join the format cannot see happened, every delivered
//      message equals one that was sent, from its first frame (or a wrap's
//      closing frame, the ambiguous one's repeat), in order,
//      none twice: each delivery is matched to a first frame that arrived
//      after the previous delivery ended and before it ended.  With the message
//      CRC on, whatever the losses: every delivery has the bytes of a sent
//      message, in order, none twice but a one-frame message whose frame
//      arrived twice (messages with equal bytes stand for each other);
//   3. a message is due when all its frames arrived intact, one after
//      another with nothing between them but repeats of the frame before
//      and (without the message CRC) fewer than 240 bytes of damage between
//      any two good frames, it fits the buffer, its first frame does not
//      repeat the good frame before it, and that frame (if any) ended a
//      message or was full with a seq below 128 (with the message CRC:
//      any seq but 255 with the wrap in sequence), and it is not a short
//      frame with its bytes that closed a message at its wrap.  Every due
//      message is delivered, completed by its own last frame.
// Both modes also check every decoder call's events: a call that takes a
// good frame reports exactly one frame_taken, ignored, stray_frame,
// repeated_frame or invalid_len (its len is above 232), a call that takes
// none reports none of them; the skipped counts add up to the bytes the
// call removed; message_done comes with result 1 and the message's length,
// or a message CRC drop instead; and the number of good frames taken
// equals the number the line carried.
//
// With FUZZ_DECODER_COUNTS naming a file, each process appends a line
// "plain N stream M" to it every 65536 inputs and at exit: the inputs run
// in each mode.
//
// The probe decoder runs on the same chunks with its own ring of 4096 and
// buffer of 4096 bytes, taking every complete frame per pass as msgprobe
// does; it checks no CRC, so only crashes and bounds are checked there.
//
// Cost: every input runs every check above; what is saved is only work
// that gives the same answers.  A message's bytes, trailer and frames are
// made once per (size, content byte, number, message CRC) and kept for the
// inputs after (message_image_of); the line and its frame lists are reused
// from input to input; the frame searches jump from 0x55 to 0x55.  Left
// without coverage: the harness's per-byte and per-frame helpers and its
// oracles' scans (NO_COVERAGE), the decoder's payload sum
// (coverage_ignore.txt), and the ring (fuzz_ringbuf covers it); the codec's
// frame search and the receive step keep their edges but not the tracing of
// their comparisons (CMakeLists.txt).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "frame_codec.h"
#include "qo_ringbuffer.h"
#include "reassembly.h"
#include "receive_step.h"

// The harness's loops over every byte of a message or of the line, its
// receive loop with the checks after every call, and its oracles' scans over
// the frames that arrived: their coverage tells the fuzzer nothing and would
// cost most of the run time.  (The stream's parsing, the damage it applies
// and the due-message oracle keep theirs: which ops took effect and which
// cases an input reached.)
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))

namespace {

constexpr int link_ring = 10240; // link_ring_size
constexpr int probe_ring = 4096;
constexpr int probe_capacity = 4096;
constexpr int max_message_limit = 256 * frame_payload_size - 1; // link_max_message_limit
constexpr int plain_capacities[4] = {8192, 8192, 1000, 232};
constexpr int stream_capacities[7] = {8192, 8192, 232, 1000, 4640, max_message_limit, 64000};
constexpr int run_bound = reassembly_wrap_guard; // runs of damaged frames stay below it
// One input's line: at most max_frames frames sent (72 kB), 16 kB of garbage,
// and the duplicates (each frame at most 3 more times).
constexpr size_t max_frames = 300;
constexpr size_t max_garbage = 16384;
constexpr size_t short_frames = 12; // a short line's budget
constexpr size_t short_garbage = 2048;

[[noreturn]] void fail(const char *what, long a, long b)
{
    std::fprintf(stderr, "fuzz_decoder: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

// Reads the input front to back; past its end every byte reads as 0.
struct reader {
    std::span<const uint8_t> data;
    size_t pos = 0;
    bool more() const { return pos < data.size(); }
    uint8_t u8() { return pos < data.size() ? data[pos++] : 0; }
    unsigned u16()
    {
        unsigned lo = u8();
        return lo | unsigned{u8()} << 8;
    }
};

// splitmix64: message contents, garbage and chunk sizes from a seed.
struct prng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// A header's CRC against the one its frame carries: the one comparison of
// the harness's CRC checks that is traced for the mutator, which takes the
// computed CRC from it and writes it over the stored one of a plain-mode
// line, forging a valid frame.  (The decoder's own comparisons of its CRC
// code are not traced: see CMakeLists.txt.)  Not inlined into its uncovered
// caller, so it keeps its tracing.
__attribute__((noinline)) bool crc_matches(uint32_t computed, uint32_t stored)
{
    return computed == stored;
}

NO_COVERAGE bool crc_good(const uint8_t *f)
{
    uint32_t crc = static_cast<uint32_t>(crc32(0L, f, frame_crc_span));
    uint32_t stored = f[236] | f[237] << 8 | f[238] << 16 | static_cast<uint32_t>(f[239]) << 24;
    return crc_matches(crc, stored);
}

// Positions of the frames a decoder takes from line: a header with a good
// CRC (any len), found left to right, the search going on after each frame.
// Frames at the positions in known (ascending) are taken as good unchecked.
// Into out (emptied first), reused from input to input.
NO_COVERAGE void good_frame_positions(std::span<const uint8_t> line, std::span<const size_t> known,
                                      std::vector<size_t> &out)
{
    out.clear();
    if (line.size() < frame_size)
        return;
    const size_t end = line.size() - frame_size + 1; // past the last position a frame fits at
    size_t k = 0;
    for (size_t p = 0; p < end;) {
        while (k < known.size() && known[k] < p)
            ++k;
        if (k < known.size() && known[k] == p) {
            out.push_back(p);
            p += frame_size;
            continue;
        }
        // Nothing before the next 0x55 (or the next known frame) can begin one.
        const size_t limit = std::min(end, k < known.size() ? known[k] : end);
        const void *hit = std::memchr(line.data() + p, frame_header[0], limit - p);
        if (hit == nullptr) {
            p = limit;
            continue;
        }
        p = static_cast<size_t>(static_cast<const uint8_t *>(hit) - line.data());
        if (line[p + 1] == frame_header[1] && crc_good(line.data() + p)) {
            out.push_back(p);
            p += frame_size;
        } else {
            ++p;
        }
    }
}

// ---------------------------------------------------------------- chunks

// Sizes of the successive reads: three fixed sizes in turn (plain mode) or
// drawn from a seed, with the read never above the room.
struct chunker {
    enum kind_t { cycle, up_to_240, up_to_16, up_to_1000, whole_room } kind = cycle;
    int sizes[3] = {240, 240, 240};
    int turn = 0;
    prng rng{0};

    NO_COVERAGE int next(int room)
    {
        int n = 0;
        switch (kind) {
        case cycle:
            n = sizes[turn];
            turn = (turn + 1) % 3;
            break;
        case up_to_240: n = 1 + rng.below(240); break;
        case up_to_16: n = 1 + rng.below(16); break;
        case up_to_1000: n = 1 + rng.below(1000); break;
        case whole_room: n = room; break;
        }
        return std::min(n, std::max(room, 0));
    }
};

// -------------------------------------------------------- event checking

struct event_tally {
    int taken = 0, ignored = 0, invalid = 0, done = 0, crc_bad = 0, message_crc_drops = 0;
    int64_t skipped = 0, done_length = -1, taken_length = -1, room_made = 0;
};

NO_COVERAGE void tally_event(void *ctx, const frame_event &e)
{
    auto *t = static_cast<event_tally *>(ctx);
    switch (e.kind) {
    case frame_event_kind::frame_taken:
        ++t->taken;
        t->taken_length = e.c;
        break;
    case frame_event_kind::ignored:
    case frame_event_kind::stray_frame:
    case frame_event_kind::repeated_frame: ++t->ignored; break;
    case frame_event_kind::invalid_len: ++t->invalid; break;
    case frame_event_kind::message_done:
        ++t->done;
        t->done_length = e.a;
        break;
    case frame_event_kind::crc_mismatch: ++t->crc_bad; break;
    case frame_event_kind::message_dropped:
        t->message_crc_drops += e.a == static_cast<int64_t>(frame_drop_cause::message_crc);
        break;
    case frame_event_kind::skipped: t->skipped += e.a; break;
    case frame_event_kind::room_made: t->room_made += e.a; break;
    default: break;
    }
}

// ------------------------------------------------------------ link run

struct delivery {
    std::vector<uint8_t> bytes;
    size_t end; // line offset just past the frame that completed it
};

// The link's receive side: the receive step the link runs, its
// reassembly buffer and what came out.
struct link_rx {
    int capacity;
    std::vector<uint8_t> buffer; // exactly capacity bytes, so a write past it is caught
    receive_step rs{};
    size_t appended = 0; // line bytes appended so far
    size_t good_frames = 0;
    std::vector<delivery> delivered;
    // With the console on: what it showed, and where on the line each good
    // frame began.
    bool console_on = false;
    std::vector<uint8_t> console;
    std::vector<size_t> frame_starts;

    NO_COVERAGE static void on_console(void *ctx, std::span<const uint8_t> bytes)
    {
        auto *rx = static_cast<link_rx *>(ctx);
        rx->console.insert(rx->console.end(), bytes.begin(), bytes.end());
    }
    void set_console()
    {
        console_on = true;
        receive_step_set_console(&rs, console_sink{on_console, this});
    }

    // cap is the longest message taken; with the message CRC on the buffer
    // holds its 4 bytes more.
    explicit link_rx(int cap, bool message_crc = false)
        : capacity(cap + (message_crc ? message_crc_size : 0)), buffer(static_cast<size_t>(capacity))
    {
        if (receive_step_init(&rs, receive_mode::link, link_ring, std::span<uint8_t>(buffer), frame_sink{}) != 0)
            fail("ring init", 0, 0);
        rs.assembly.message_crc = message_crc;
    }
    ~link_rx() { receive_step_free(&rs); }
    link_rx(const link_rx &) = delete;
    link_rx &operator=(const link_rx &) = delete;

    int stored() const { return receive_step_stored(&rs); }

    // One decoder call, its result and events checked.
    NO_COVERAGE step_result step()
    {
        event_tally t;
        const int before = stored();
        const size_t front = appended - static_cast<size_t>(before); // the line offset of the ring's front
        rs.sink = frame_sink{tally_event, &t};
        const step_result res = receive_step_one(&rs);
        const frame_assembly &msg = rs.assembly;
        const int r = res == step_result::message ? 1 : res == step_result::frame ? 0 : -1;
        const int removed = before - stored();
        if ((res == step_result::need_more) != (removed == 0))
            fail("need_more and the bytes removed disagree", removed, static_cast<int>(res));
        if (msg.length < 0 || msg.length > capacity)
            fail("message length outside the buffer", msg.length, capacity);
        const int64_t frame_bytes = removed - t.skipped;
        if (frame_bytes != 0 && frame_bytes != frame_size)
            fail("skipped counts do not add up to the bytes removed", removed, static_cast<long>(t.skipped));
        const bool took_frame = frame_bytes == frame_size;
        const int reports = t.taken + t.ignored + t.invalid;
        if (took_frame && (reports != 1 || t.crc_bad != 0))
            fail("a good frame must yield one frame_taken, ignored, stray, repeated or invalid_len", t.taken, t.ignored);
        if (!took_frame && reports != 0)
            fail("frame events from a call that took no frame", t.taken, t.ignored);
        if ((r >= 0 || t.message_crc_drops == 1) != (t.taken == 1))
            fail("frame_taken and the result disagree", r, t.taken);
        if (t.message_crc_drops != 0 && (r != -1 || !rs.assembly.message_crc))
            fail("a message CRC drop without the message CRC on", r, t.message_crc_drops);
        const int stripped = r == 1 && msg.message_crc ? message_crc_size : 0; // frame_taken counts the trailer
        if (r >= 0 && t.taken_length != msg.length + stripped)
            fail("frame_taken's length is not the message's", static_cast<long>(t.taken_length), msg.length);
        if ((r == 1) != (t.done == 1))
            fail("message_done and the result disagree", r, t.done);
        if (r == 1 && t.done_length != msg.length)
            fail("message_done's length is not the message's", static_cast<long>(t.done_length), msg.length);
        good_frames += took_frame;
        if (took_frame)
            frame_starts.push_back(front + static_cast<size_t>(t.skipped));
        if (r == 1) {
            const std::span<const uint8_t> m = receive_step_message(&rs);
            if (m.data() != buffer.data() || m.size() != static_cast<size_t>(msg.length))
                fail("the step's message is not the buffer's", static_cast<long>(m.size()), msg.length);
            delivered.push_back({std::vector<uint8_t>(m.begin(), m.end()), appended - static_cast<size_t>(stored())});
        }
        return res;
    }

    // Decodes until a call neither takes a frame nor removes a byte.
    NO_COVERAGE void drain()
    {
        while (step() != step_result::need_more) {
        }
    }

    // The receive loop over the whole line: make room, read no more than
    // the room, append, decode (one call, or all the ring holds).
    NO_COVERAGE void receive(std::span<const uint8_t> line, chunker chunks, bool one_call_per_read)
    {
        size_t pos = 0;
        while (pos < line.size()) {
            const int stored_before = stored();
            int discarded = -1;
            event_tally t;
            rs.sink = frame_sink{tally_event, &t};
            const int room = receive_step_room(&rs);
            discarded = static_cast<int>(t.room_made);
            if (room != zu_ringbuf_available_space(&rs.ring))
                fail("make_room result is not the free space", room, zu_ringbuf_available_space(&rs.ring));
            if (discarded != stored_before - stored())
                fail("make_room's discarded count", discarded, stored_before - stored());
            const size_t n = std::min(static_cast<size_t>(chunks.next(room)), line.size() - pos);
            if (receive_step_feed(&rs, line.subspan(pos, n)) != static_cast<int>(n))
                fail("append of no more than the room refused", static_cast<long>(n), room);
            pos += n;
            appended += n;
            if (one_call_per_read)
                step();
            else
                drain();
        }
        drain(); // nothing more arrives
        if (console_on)
            check_console(line);
    }

    // The line quiet at its end: the held bytes are shown, and the console
    // is the line without its good frames.
    NO_COVERAGE void check_console(std::span<const uint8_t> line)
    {
        receive_step_console_flush(&rs);
        if (receive_step_console_held(&rs) != 0)
            fail("console bytes held after a flush", receive_step_console_held(&rs), 0);
        size_t at = 0, c = 0;
        auto expect = [&](size_t until) {
            for (; at < until; ++at, ++c)
                if (c >= console.size() || console[c] != line[at])
                    fail("the console is not the line without its frames (line offset, console offset)",
                         static_cast<long>(at), static_cast<long>(c));
        };
        for (size_t start : frame_starts) {
            if (start < at || start + frame_size > line.size())
                fail("a good frame outside the line or over the one before", static_cast<long>(start),
                     static_cast<long>(at));
            expect(start);
            at = start + frame_size;
        }
        expect(line.size());
        if (c != console.size())
            fail("the console shows bytes the line did not carry", static_cast<long>(console.size()),
                 static_cast<long>(c));
    }
};

NO_COVERAGE void run_probe(std::span<const uint8_t> line, chunker chunks)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(probe_capacity));
    receive_step rs{};
    if (receive_step_init(&rs, receive_mode::probe, probe_ring, std::span<uint8_t>(buffer), frame_sink{}) != 0)
        fail("ring init", 0, 0);

    // msgprobe takes every complete frame the ring holds per read; it stops
    // at its first message, the fuzzer goes on with the next.
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t n = std::min(static_cast<size_t>(chunks.next(receive_step_room(&rs))), line.size() - pos);
        if (receive_step_feed(&rs, line.subspan(pos, n)) != static_cast<int>(n))
            fail("probe: append of no more than the room refused", static_cast<long>(n), 0);
        pos += n;
        while (receive_step_take(&rs) == step_result::message) {
            if (receive_step_message(&rs).size() > static_cast<size_t>(probe_capacity))
                fail("probe: message length outside the buffer", static_cast<long>(receive_step_message(&rs).size()),
                     probe_capacity);
        }
        if (rs.assembly.length < 0 || rs.assembly.length > probe_capacity)
            fail("probe: message length outside the buffer", rs.assembly.length, probe_capacity);
    }
    receive_step_free(&rs);
}

// ---------------------------------------------------------- plain mode

// A frame of the line with a good CRC and len <= 232.
struct found_frame {
    size_t pos;
    uint8_t seq;
    uint8_t len;
};

NO_COVERAGE std::vector<found_frame> scan_frames(std::span<const uint8_t> s)
{
    std::vector<found_frame> out;
    for (size_t p = 0; p + frame_size <= s.size(); ++p) {
        const void *hit = std::memchr(s.data() + p, frame_header[0], s.size() - frame_size + 1 - p);
        if (hit == nullptr)
            break;
        p = static_cast<size_t>(static_cast<const uint8_t *>(hit) - s.data());
        const uint8_t *f = s.data() + p;
        if (f[1] == frame_header[1] && f[3] <= frame_payload_size && crc_good(f))
            out.push_back({p, f[2], f[3]});
    }
    return out;
}

// Finds message as a chain of valid frames starting at or after *from, the
// earliest such chain; on success *from is moved past its last frame.
NO_COVERAGE bool carried_whole(std::span<const uint8_t> s, const std::vector<found_frame> &frames,
                   const std::vector<uint8_t> &message, size_t *from)
{
    size_t full = message.size() / frame_payload_size;
    size_t pos = *from;
    auto it = frames.begin();
    for (size_t i = 0; i <= full; ++i) {
        uint8_t want_len = static_cast<uint8_t>(i < full ? frame_payload_size : message.size() % frame_payload_size);
        const uint8_t *want = message.data() + i * frame_payload_size;
        for (;; ++it) {
            if (it == frames.end())
                return false;
            if (it->pos >= pos && it->seq == static_cast<uint8_t>(i) && it->len == want_len &&
                (want_len == 0 || std::memcmp(s.data() + it->pos + 4, want, want_len) == 0))
                break;
        }
        pos = it->pos + frame_size;
    }
    *from = pos;
    return true;
}

void run_plain(std::span<const uint8_t> data)
{
    if (data.size() < 4)
        return;
    chunker chunks;
    for (int i = 0; i < 3; ++i)
        chunks.sizes[i] = data[1 + i] % 240 + 1;
    std::span<const uint8_t> line = data.subspan(4);

    link_rx rx(plain_capacities[data[0] & 3]);
    if (data[0] & 4)
        rx.set_console();
    rx.receive(line, chunks, true);
    static std::vector<size_t> good;
    good_frame_positions(line, {}, good);
    if (rx.good_frames != good.size())
        fail("good frames taken differ from those on the line", static_cast<long>(rx.good_frames),
             static_cast<long>(good.size()));

    auto frames = scan_frames(line);
    size_t from = 0;
    for (size_t k = 0; k < rx.delivered.size(); ++k) {
        if (!carried_whole(line, frames, rx.delivered[k].bytes, &from))
            fail("delivered a message the line did not carry whole, in order (message, length)",
                 static_cast<long>(k), static_cast<long>(rx.delivered[k].bytes.size()));
    }
    run_probe(line, chunks);
}

// --------------------------------------------------------- stream mode

// Message sizes, by the top three bits of the second byte: 0-3 small
// (0..511), 4-5 up to 16383, 6 any size up to 62000 (a third byte), 7 a
// multiple of 232 (up to 268 of them) plus -2..2.  Small ones are the most
// likely: a long message costs its length in every run.
size_t read_size(reader &in)
{
    const unsigned lo = in.u8(), hi = in.u8();
    switch (hi >> 5) {
    case 4:
    case 5: return (hi & 63) << 8 | lo;
    case 6: return (((hi & 31) << 16) | lo << 8 | in.u8()) % 62001;
    case 7: {
        const long k = static_cast<long>((((hi & 31) << 3) | (lo & 7)) % 269);
        return static_cast<size_t>(std::max(0L, k * frame_payload_size + static_cast<long>((lo >> 3) % 5) - 2));
    }
    default: return (hi & 1) << 8 | lo;
    }
}

// Message bytes, by the top two bits of v: random (0, 1), random with
// false headers 55 AA sown through it (2), or one byte repeated (3).  The
// message's number goes into the seed, so random messages differ.
NO_COVERAGE std::vector<uint8_t> make_content(size_t size, uint8_t v, size_t number)
{
    std::vector<uint8_t> m(size);
    prng rng{uint64_t{v} << 32 ^ number};
    switch (v >> 6) {
    case 0:
    case 1:
        for (size_t i = 0; i < size; i += 8) {
            const uint64_t w = rng.next();
            std::memcpy(m.data() + i, &w, std::min<size_t>(8, size - i));
        }
        break;
    case 2:
        for (size_t i = 0; i < size; ++i)
            m[i] = rng.below(8) == 0 ? 0x55 : (i > 0 && m[i - 1] == 0x55 && rng.below(2)) ? 0xAA : rng.byte();
        break;
    default: std::fill(m.begin(), m.end(), static_cast<uint8_t>((v & 63) * 4 + 1)); break;
    }
    return m;
}

// Bytes that are no frame, by kind % 5: random (0); random with no header
// in it (1); the same ending in 0x55, the first byte of a header (2); a
// soup of headers with random seq and len (3); the first bytes of the given
// frame with its CRC broken, a false header that looks like the real one (4).
NO_COVERAGE std::vector<uint8_t> make_garbage(uint8_t kind, size_t length, uint64_t seed, std::span<const uint8_t> frame)
{
    std::vector<uint8_t> g(length);
    prng rng{seed};
    switch (kind % 5) {
    case 0:
        for (uint8_t &b : g)
            b = rng.byte();
        break;
    case 1:
    case 2:
        for (size_t i = 0; i < length; ++i) {
            g[i] = rng.byte();
            if (i > 0 && g[i - 1] == 0x55 && g[i] == 0xAA)
                g[i] = 0xAB;
        }
        if (kind % 5 == 2 && length > 0)
            g.back() = 0x55;
        break;
    case 3:
        for (size_t i = 0; i < length; ++i)
            g[i] = i % 4 == 0 ? 0x55 : i % 4 == 1 ? 0xAA : rng.byte();
        break;
    default:
        g.resize(std::min(length, static_cast<size_t>(frame_size)));
        std::copy_n(frame.begin(), g.size(), g.begin());
        if (g.size() == frame_size)
            g[frame_crc_offset + rng.below(4)] ^= static_cast<uint8_t>(1 + rng.below(255));
        break;
    }
    return g;
}

// A message as the sender makes it: its bytes, their message CRC trailer
// and its frames, intact.
struct message_image {
    std::vector<uint8_t> bytes;
    std::array<uint8_t, message_crc_size> trailer{};
    std::vector<std::array<uint8_t, frame_size>> frames;
};

// The images made so far, by size, content byte, number and message CRC:
// an input and the mutations of it the fuzzer runs next send mostly the same
// messages, and making them (their content, a CRC per frame) took a sixth
// of the run time.  An image depends on nothing but its key; the cache is
// emptied when it holds more than image_cache_limit bytes (the images of
// the input being run stay alive through their owners).
constexpr size_t image_cache_limit = size_t{64} << 20;

NO_COVERAGE std::shared_ptr<const message_image> message_image_of(size_t size, uint8_t content, size_t number,
                                                                  bool message_crc)
{
    static std::unordered_map<uint64_t, std::shared_ptr<const message_image>> cache;
    static size_t cached = 0;
    const uint64_t key = uint64_t{size} | uint64_t{content} << 20 | uint64_t{number} << 28 |
                         uint64_t{message_crc} << 60;
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    auto image = std::make_shared<message_image>();
    image->bytes = make_content(size, content, number);
    if (message_crc)
        message_crc_trailer(image->bytes, image->trailer);
    const size_t n = frame_count(size + (message_crc ? message_crc_size : 0));
    image->frames.resize(n);
    for (size_t i = 0; i < n; ++i)
        build_message_frame(image->frames[i], image->bytes, i,
                            message_crc ? std::span<const uint8_t>(image->trailer) : std::span<const uint8_t>{});
    const size_t footprint = size + n * frame_size;
    if (cached + footprint > image_cache_limit) {
        cache.clear();
        cached = 0;
    }
    cached += footprint;
    cache.emplace(key, image);
    return image;
}

struct sent_message {
    std::shared_ptr<const message_image> image;
    const std::vector<uint8_t> &bytes; // image->bytes
    size_t first;  // its first frame in the stream's frame list
    size_t frames; // frame_count of its bytes (and trailer)
};

// One frame the sender wrote, and what the line does to it.
struct sent_frame {
    size_t msg = 0, index = 0;
    int head = frame_size;      // its first head bytes arrive ...
    int tail = 0;               // ... then its last tail bytes
    std::vector<uint16_t> flips; // bits inverted
    int copies = 0;             // intact repeats right after it
    bool touched = false;       // damaged or lost (a bound on runs of these)
    std::vector<uint8_t> before; // garbage ahead of it
};

// A frame that arrives intact (with a good CRC, as the decoder sees it).
struct arrival {
    size_t pos; // line offset of its header
    size_t msg, index;
    int seq, len;
    bool repeat; // a duplicate, not the original
};

struct stream {
    int capacity = 8192;
    bool message_crc = false;
    size_t frame_budget = short_frames, garbage_budget = short_garbage;
    std::vector<sent_message> messages;
    std::vector<sent_frame> frames;
    std::vector<uint8_t> pending; // garbage for before the next frame sent
    size_t garbage = 0;
};

// The damaged frames in a row before frame a (step -1) or after frame b
// (step 1), counted up to run_bound.
NO_COVERAGE size_t touched_beside(const stream &s, size_t a, size_t b, int step)
{
    size_t n = 0;
    if (step < 0) {
        while (n < a && s.frames[a - 1 - n].touched && n < static_cast<size_t>(run_bound))
            ++n;
    } else {
        while (b + 1 + n < s.frames.size() && s.frames[b + 1 + n].touched && n < static_cast<size_t>(run_bound))
            ++n;
    }
    return n;
}

NO_COVERAGE void mark_touched(stream &s, size_t a, size_t b)
{
    for (size_t i = a; i <= b; ++i)
        s.frames[i].touched = true;
}

// Marks frames a..b damaged unless that makes a run of run_bound or more.
bool touch(stream &s, size_t a, size_t b)
{
    const size_t left = touched_beside(s, a, b, -1), right = touched_beside(s, a, b, 1);
    if (left + (b - a + 1) + right >= static_cast<size_t>(run_bound))
        return false;
    mark_touched(s, a, b);
    return true;
}

void add_message(stream &s, size_t size, uint8_t content)
{
    const size_t n = frame_count(size + (s.message_crc ? message_crc_size : 0));
    if (s.frames.size() + n > s.frame_budget)
        return;
    const size_t number = s.messages.size();
    auto image = message_image_of(size, content, number, s.message_crc);
    const std::vector<uint8_t> &bytes = image->bytes;
    s.messages.push_back({std::move(image), bytes, s.frames.size(), n});
    for (size_t i = 0; i < n; ++i) {
        sent_frame f;
        f.msg = number;
        f.index = i;
        s.frames.push_back(std::move(f));
    }
    if (n > 0) {
        s.frames[s.messages.back().first].before = std::move(s.pending);
        s.pending.clear();
    }
}

NO_COVERAGE const std::array<uint8_t, frame_size> &frame_bytes(const stream &s, size_t msg, size_t index)
{
    return s.messages[msg].image->frames[index];
}

void parse_stream(reader &in, stream &s)
{
    while (in.more()) {
        const uint8_t op = in.u8() % 8;
        if (op == 0 || op == 7) {
            const int count = op == 7 ? in.u8() % 32 + 1 : 1;
            const size_t size = read_size(in);
            const uint8_t content = in.u8();
            for (int i = 0; i < count; ++i)
                add_message(s, size, content);
            continue;
        }
        // Every op reads all its arguments, applied or not.
        const unsigned at_v = in.u16();
        const uint8_t a1 = in.u8();
        const unsigned a2 = op == 2 || op == 4 || op == 6 ? in.u16() : 0;
        const size_t frames = s.messages.empty() ? 0 : s.messages.back().frames;
        const size_t first = s.messages.empty() ? 0 : s.messages.back().first;
        if (op == 4) { // garbage: before frame at, or after the message
            const size_t at = at_v % (frames + 1);
            const size_t length = a2 % 16384;
            if (s.garbage + length > s.garbage_budget)
                continue;
            s.garbage += length;
            std::array<uint8_t, frame_size> f{};
            if (frames > 0)
                f = frame_bytes(s, s.messages.size() - 1, std::min(at, frames - 1));
            auto g = make_garbage(a1, length, uint64_t{at_v} << 16 ^ s.garbage, f);
            auto &to = at < frames ? s.frames[first + at].before : s.pending;
            to.insert(to.end(), g.begin(), g.end());
            continue;
        }
        if (frames == 0)
            continue;
        const size_t at = first + at_v % frames;
        const size_t last = std::min(at + a1 % 127, first + frames - 1); // drop, join
        sent_frame &f = s.frames[at];
        switch (op) {
        case 1: // drop
            if (touch(s, at, last))
                for (size_t i = at; i <= last; ++i)
                    s.frames[i].head = s.frames[i].tail = 0;
            break;
        case 2: // flip
            if (touch(s, at, at))
                f.flips.push_back(static_cast<uint16_t>(a2 % (frame_size * 8)));
            break;
        case 3: // duplicate
            f.copies = std::min(f.copies + 1, 3);
            break;
        case 5: // cut
            if (touch(s, at, at)) {
                f.head = std::min(f.head, a1 % 239 + 1);
                f.tail = 0;
            }
            break;
        case 6: { // join
            const int head = (a2 & 0xFF) % 240, tail = (a2 >> 8) % 240;
            if (!touch(s, at, last))
                break;
            for (size_t i = at; i <= last; ++i)
                s.frames[i].head = s.frames[i].tail = 0;
            f.head = head;
            if (at == last)
                f.tail = std::min(tail, frame_size - 1 - head);
            else
                s.frames[last].tail = tail;
            break;
        }
        default: break;
        }
    }
}

// Lays the stream out on the line; the frames that arrive intact go to
// arrivals, in line order.
// Into line and arrivals (emptied first), reused from input to input.
NO_COVERAGE void build_line(const stream &s, std::vector<uint8_t> &line, std::vector<arrival> &arrivals)
{
    line.clear();
    arrivals.clear();
    size_t size = s.pending.size();
    for (const sent_frame &f : s.frames)
        size += f.before.size() + static_cast<size_t>(frame_size) * (1 + static_cast<size_t>(f.copies));
    line.reserve(size);
    for (const sent_frame &f : s.frames) {
        line.insert(line.end(), f.before.begin(), f.before.end());
        const auto good = frame_bytes(s, f.msg, f.index);
        auto bad = good;
        for (uint16_t bit : f.flips)
            bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const int seq = good[frame_seq_offset], len = good[frame_len_offset];
        if (f.head == frame_size && bad == good)
            arrivals.push_back({line.size(), f.msg, f.index, seq, len, false});
        line.insert(line.end(), bad.begin(), bad.begin() + f.head);
        if (f.head < frame_size)
            line.insert(line.end(), bad.end() - f.tail, bad.end());
        for (int c = 0; c < f.copies; ++c) {
            arrivals.push_back({line.size(), f.msg, f.index, seq, len, true});
            line.insert(line.end(), good.begin(), good.end());
        }
    }
    line.insert(line.end(), s.pending.begin(), s.pending.end());
}

// Bytes discarded between arrival k and the good frame before it (from
// the line's start for the first).
NO_COVERAGE size_t gap_before(const std::vector<arrival> &arrivals, size_t k)
{
    return arrivals[k].pos - (k == 0 ? 0 : arrivals[k - 1].pos + frame_size);
}

// Whether arrivals a and b carry the same 240 bytes.
NO_COVERAGE bool identical(const stream &s, const arrival &a, const arrival &b)
{
    if (a.seq != b.seq || a.len != b.len)
        return false;
    if (a.msg == b.msg && a.index == b.index)
        return true;
    return frame_bytes(s, a.msg, a.index) == frame_bytes(s, b.msg, b.index);
}

// Arrival k is skipped by the repeat rule: a full frame identical to the
// good frame before it.
NO_COVERAGE bool skipped_as_repeat(const stream &s, const std::vector<arrival> &arrivals, size_t k)
{
    return k > 0 && arrivals[k].len >= frame_payload_size && identical(s, arrivals[k], arrivals[k - 1]);
}

// A loss the format cannot see: a full frame, then, with fewer than 240
// bytes between, a frame with the next seq that is not the frame after it.
NO_COVERAGE bool has_unseen_join(const stream &s, const std::vector<arrival> &arrivals)
{
    size_t last = 0; // the good frame before, repeats skipped
    for (size_t k = 1; k < arrivals.size(); ++k) {
        if (skipped_as_repeat(s, arrivals, k))
            continue;
        const arrival &p = arrivals[last], &q = arrivals[k];
        const bool joined = p.len == frame_payload_size && q.seq == ((p.seq + 1) & 0xFF) &&
                            !(q.msg == p.msg && q.index == p.index + 1) && gap_before(arrivals, k) < frame_size;
        if (joined)
            return true;
        last = k;
    }
    return false;
}

NO_COVERAGE std::span<const uint8_t> message_from(const stream &s, size_t msg, size_t index)
{
    return std::span<const uint8_t>(s.messages[msg].bytes).subspan(index * frame_payload_size);
}

NO_COVERAGE bool same(std::span<const uint8_t> a, const std::vector<uint8_t> &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Oracle 1: the delivery is the chain of good frames that ends at its end.
NO_COVERAGE void check_chain(const stream &s, const std::vector<arrival> &arrivals, const delivery &got, size_t d)
{
    // The arrival that completed it, then back through the chain.
    auto it = std::lower_bound(arrivals.begin(), arrivals.end(), got.end - frame_size,
                               [](const arrival &a, size_t pos) { return a.pos < pos; });
    if (it == arrivals.end() || it->pos + frame_size != got.end)
        fail("a delivery ends where no good frame does (delivery, end)", static_cast<long>(d),
             static_cast<long>(got.end));
    // As many frames as its length on the line takes, repeats skipped.
    const size_t wire = got.bytes.size() + (s.message_crc ? message_crc_size : 0);
    const size_t frames = wire == 0 ? 1 : frame_count(wire);
    std::vector<size_t> chain;
    for (size_t k = static_cast<size_t>(it - arrivals.begin()); chain.size() < frames; --k) {
        if (!skipped_as_repeat(s, arrivals, k))
            chain.push_back(k);
        if (k == 0)
            break;
    }
    if (chain.size() != frames)
        fail("a delivery longer than the frames that arrived before it (delivery, frames)", static_cast<long>(d),
             static_cast<long>(frames));
    std::reverse(chain.begin(), chain.end());
    std::vector<uint8_t> bytes;
    for (size_t j = 0; j < chain.size(); ++j) {
        const arrival &a = arrivals[chain[j]];
        if (a.seq != static_cast<int>(j & 0xFF) || (j + 1 < chain.size()) != (a.len == frame_payload_size))
            fail("a delivery is no chain of frames with seq 0, 1, 2, ... (delivery, frame)", static_cast<long>(d),
                 static_cast<long>(j));
        if (j > 0 && !s.message_crc && gap_before(arrivals, chain[j]) >= frame_size)
            fail("a delivery joins frames with a frame's worth of damage between (delivery, frame)",
                 static_cast<long>(d), static_cast<long>(j));
        const auto &f = frame_bytes(s, a.msg, a.index);
        bytes.insert(bytes.end(), f.begin() + frame_payload_offset, f.begin() + frame_payload_offset + a.len);
    }
    const size_t first = chain.front();
    if (first > 0) {
        const arrival &p = arrivals[first - 1], &a = arrivals[first];
        const size_t gap = gap_before(arrivals, first);
        const bool full = p.len >= frame_payload_size;
        if (full && a.seq == ((p.seq + 1) & 0xFF) && gap < frame_size)
            fail("a delivery begins at a frame that continues the one before (delivery, frame)",
                 static_cast<long>(d), static_cast<long>(first));
        if (full && p.seq >= reassembly_wrap_guard && !s.message_crc)
            fail("a delivery begins at an ambiguous seq 0 (delivery, frame)", static_cast<long>(d),
                 static_cast<long>(first));
    }
    if (s.message_crc) {
        if (bytes.size() < static_cast<size_t>(message_crc_size))
            fail("a delivery too short for its message CRC", static_cast<long>(d), static_cast<long>(bytes.size()));
        bytes.resize(bytes.size() - message_crc_size);
    }
    if (bytes != got.bytes)
        fail("a delivery is not the payloads of its chain (delivery, length)", static_cast<long>(d),
             static_cast<long>(got.bytes.size()));
}

// Oracle 2: each delivery is a sent message (or the closing frame above),
// whose first frame arrived after the previous delivery ended.
NO_COVERAGE void check_all_sent(const stream &s, const std::vector<arrival> &arrivals, const std::vector<delivery> &delivered)
{
    // A message's first frame; or the repeat of a wrap's closing frame
    // (seq 0, short), which begins a message when the frame it repeats was
    // let go as ambiguous: two damage events, a loss and a repeat.
    std::vector<const arrival *> starts;
    for (size_t k = 0; k < arrivals.size(); ++k) {
        const arrival &a = arrivals[k];
        // The frame a repeat repeats closed the wrap in sequence (after a
        // full 255, less than 240 bytes between): then the repeat is skipped.
        const bool closed_in_sequence = k >= 2 && arrivals[k - 2].len >= frame_payload_size &&
                                        arrivals[k - 2].seq == 255 && gap_before(arrivals, k - 1) < frame_size;
        if (a.index == 0 || (a.seq == 0 && a.repeat && a.len < frame_payload_size && !closed_in_sequence))
            starts.push_back(&a);
    }
    size_t next = 0, prev_end = 0;
    for (size_t d = 0; d < delivered.size(); ++d) {
        const delivery &got = delivered[d];
        size_t k = next;
        while (k < starts.size() && starts[k]->pos < prev_end)
            ++k;
        while (k < starts.size() && starts[k]->pos < got.end &&
               !same(message_from(s, starts[k]->msg, starts[k]->index), got.bytes))
            ++k;
        if (k == starts.size() || starts[k]->pos >= got.end)
            fail("delivered a message that was not sent, or twice (delivery, length)", static_cast<long>(d),
                 static_cast<long>(got.bytes.size()));
        next = k + 1;
        prev_end = got.end;
    }
}

// Oracle 2 with the message CRC on: each delivery has the bytes of a sent
// message, later than the one the delivery before matched, one of whose
// frames arrived after that delivery ended and before this one did.
// (Messages with equal bytes may stand for each other: a join of two of
// them is one of them.)
NO_COVERAGE void check_all_sent_crc(const stream &s, const std::vector<arrival> &arrivals, const std::vector<delivery> &delivered)
{
    size_t last_msg = 0, last_pos = 0, prev_end = 0;
    bool any = false;
    for (size_t d = 0; d < delivered.size(); ++d) {
        const delivery &got = delivered[d];
        const arrival *found = nullptr;
        // Arrivals are in line order: the first one at or after prev_end on.
        auto from = std::lower_bound(arrivals.begin(), arrivals.end(), prev_end,
                                     [](const arrival &a, size_t pos) { return a.pos < pos; });
        for (auto it = from; it != arrivals.end(); ++it) {
            const arrival &a = *it;
            if (a.pos >= got.end)
                break;
            // A later message, or the repeat of a one-frame message's frame
            // (that is two messages).
            const bool later = !any || a.msg > last_msg ||
                               (a.msg == last_msg && a.repeat && s.messages[a.msg].frames == 1 && a.pos > last_pos);
            if (a.pos >= prev_end && later && s.messages[a.msg].bytes == got.bytes &&
                (found == nullptr || a.msg < found->msg)) {
                found = &a;
            }
        }
        if (found == nullptr)
            fail("delivered a message that was not sent, or twice (delivery, length)", static_cast<long>(d),
                 static_cast<long>(got.bytes.size()));
        any = true;
        last_msg = found->msg;
        last_pos = found->pos;
        prev_end = got.end;
    }
}

// Oracle 3: every due message is delivered, completed by its last frame.
void check_due_delivered(const stream &s, const std::vector<arrival> &arrivals,
                         const std::vector<delivery> &delivered)
{
    for (size_t k = 0; k < arrivals.size(); ++k) {
        const arrival &a = arrivals[k];
        if (a.index != 0 || a.repeat)
            continue;
        const sent_message &m = s.messages[a.msg];
        if (m.bytes.size() > static_cast<size_t>(s.capacity))
            continue;
        // Its frames in order, each full one maybe followed by its repeats
        // (skipped, and the gap starts again after them).
        size_t at = k, end = 0;
        bool whole = true;
        for (size_t i = 0; i < m.frames && whole; ++i) {
            whole = at < arrivals.size() && arrivals[at].msg == a.msg && arrivals[at].index == i &&
                    !arrivals[at].repeat && (i == 0 || s.message_crc || gap_before(arrivals, at) < frame_size);
            end = arrivals[std::min(at, arrivals.size() - 1)].pos + frame_size;
            for (++at; whole && i + 1 < m.frames && at < arrivals.size() && arrivals[at].repeat; ++at) {
            }
        }
        if (!whole)
            continue;
        if (k > 0) {
            const arrival &p = arrivals[k - 1];
            const size_t gap = gap_before(arrivals, k);
            // A buffer of 256 frames or more (with the message CRC it holds
            // 4 bytes more than the capacity) may be taking a message across
            // its wrap, where with the message CRC no gap breaks it.
            const bool taken_across = s.message_crc && s.capacity + message_crc_size >= 256 * frame_payload_size;
            if (p.len >= frame_payload_size &&
                (identical(s, p, a) || (p.seq >= reassembly_wrap_guard && !s.message_crc) ||
                 (p.seq == 255 && (gap < frame_size || taken_across))))
                continue; // skipped as a repeat, ambiguous, or the wrap of the message before: by design
            // A copy of a closing frame at a wrap, and every copy of it in a
            // row: one-frame messages with the bytes of a closing frame
            // (seq 0) of the message before, or of a one-frame message that,
            // its seq 0 in sequence after a full 255, closed that message.
            size_t first = k;
            while (first > 0 && arrivals[first - 1].len < frame_payload_size && identical(s, arrivals[first - 1], a))
                --first;
            if (first < k) {
                const bool closed_a_wrap = arrivals[first].index > 0 ||
                                           (first > 0 && arrivals[first - 1].len >= frame_payload_size &&
                                            arrivals[first - 1].seq == 255);
                if (closed_a_wrap)
                    continue;
            }
        }
        auto it = std::lower_bound(delivered.begin(), delivered.end(), end,
                                   [](const delivery &d, size_t e) { return d.end < e; });
        if (it == delivered.end() || it->end != end || it->bytes != m.bytes)
            fail("a message that arrived whole was not delivered (message, length)", static_cast<long>(a.msg),
                 static_cast<long>(m.bytes.size()));
    }
}

// With FUZZ_DECODER_SUMMARY set: what was sent and what came out, on
// standard error, for reading a finding.
void print_summary(const stream &s, const std::vector<arrival> &arrivals, const std::vector<delivery> &delivered,
                   size_t line_size, bool unseen_join)
{
    std::fprintf(stderr, "capacity %d, line %zu bytes, %zu frames sent, %zu arrived intact%s\n", s.capacity,
                 line_size, s.frames.size(), arrivals.size(), unseen_join ? ", a join the seq cannot show" : "");
    for (size_t i = 0; i < s.messages.size(); ++i)
        std::fprintf(stderr, "  sent %zu: %zu bytes, %zu frames\n", i, s.messages[i].bytes.size(),
                     s.messages[i].frames);
    for (const delivery &d : delivered)
        std::fprintf(stderr, "  delivered %zu bytes, ending at %zu\n", d.bytes.size(), d.end);
}

void run_stream(std::span<const uint8_t> data)
{
    reader in{data};
    const uint8_t flags = in.u8();
    const bool one_call_per_read = flags & 1;
    stream s;
    s.message_crc = flags & 4;
    if ((flags & 0x38) == 0x38) {
        s.frame_budget = max_frames;
        s.garbage_budget = max_garbage;
    }
    const uint8_t cap = in.u8();
    s.capacity = cap % 8 < 7 ? stream_capacities[cap % 8] : static_cast<int>(in.u16() % (max_message_limit + 1));
    chunker chunks;
    chunks.kind = static_cast<chunker::kind_t>(chunker::up_to_240 + in.u8() % 4);
    chunks.rng.state = in.u8();
    parse_stream(in, s);

    // The line and what is known of it, reused from input to input.
    static std::vector<uint8_t> line;
    static std::vector<arrival> arrivals;
    static std::vector<size_t> placed, good;
    build_line(s, line, arrivals);
    // Every intact frame is on the line where the decoder will find it.  A
    // valid frame nobody sent (a CRC matched by chance) is outside what a
    // CRC protects: the input is skipped.
    placed.clear();
    for (const arrival &a : arrivals)
        placed.push_back(a.pos);
    good_frame_positions(line, placed, good);
    size_t g = 0;
    for (const arrival &a : arrivals) {
        if (g < good.size() && good[g] < a.pos)
            return;
        if (g == good.size() || good[g] != a.pos)
            fail("harness: an intact frame is not on the line (position, frames found)", static_cast<long>(a.pos),
                 static_cast<long>(g));
        ++g;
    }
    if (g != good.size())
        return;

    link_rx rx(s.capacity, s.message_crc);
    rx.receive(line, chunks, one_call_per_read);
    if (rx.good_frames != arrivals.size())
        fail("good frames taken differ from those on the line", static_cast<long>(rx.good_frames),
             static_cast<long>(arrivals.size()));
    const bool unseen_join = has_unseen_join(s, arrivals);
    if (std::getenv("FUZZ_DECODER_SUMMARY") != nullptr)
        print_summary(s, arrivals, rx.delivered, line.size(), unseen_join);
    for (size_t d = 0; d < rx.delivered.size(); ++d)
        check_chain(s, arrivals, rx.delivered[d], d);
    if (s.message_crc)
        check_all_sent_crc(s, arrivals, rx.delivered);
    else if (!unseen_join)
        check_all_sent(s, arrivals, rx.delivered);
    check_due_delivered(s, arrivals, rx.delivered);
    if (flags & 2)
        run_probe(line, chunks);
}

// Inputs run in each mode, for FUZZ_DECODER_COUNTS: added since the last
// line written.
struct mode_counts {
    unsigned long long plain = 0, stream = 0;
    void write()
    {
        const char *path = std::getenv("FUZZ_DECODER_COUNTS");
        if (path == nullptr || plain + stream == 0)
            return;
        if (FILE *f = std::fopen(path, "a")) {
            std::fprintf(f, "plain %llu stream %llu\n", plain, stream);
            std::fclose(f);
        }
        plain = stream = 0;
    }
    ~mode_counts() { write(); }
};
mode_counts counts;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::span<const uint8_t> input(data, size);
    if (data[0] < 0x80) {
        run_plain(input);
        ++counts.plain;
    } else {
        run_stream(input);
        ++counts.stream;
    }
    if (((counts.plain + counts.stream) & 0xFFFF) == 0)
        counts.write();
    return 0;
}
