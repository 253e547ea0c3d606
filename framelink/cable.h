// cable.h -- a virtual null-modem cable for testing without hardware: two
// pseudo-terminals, reached through the symlinks a and b in a folder, with
// a relay thread between them that can damage the frames on the way.
//
// Whatever a program writes to one end arrives at the other.  The relay
// finds frames in each direction's byte stream by their header and length
// (0x55 0xAA, then 240 bytes in all) and, with the rates of cable_damage,
// gives a frame one kind of damage:
//   flip     one bit of bytes 2..239 turned over (the frame fails its CRC)
//   lose     none of its bytes go on
//   repeat   it goes on twice, back to back
//   cut      only its first 2..239 bytes go on
//   garbage  1..400 random bytes go on before it, one noise in four with a
//            false header (0x55 0xAA) in it; the frame itself is intact
// Bytes outside frames pass as they are.
//
// Invariant: what comes out of a direction is a function of the bytes that
// went in, the seed and the direction alone -- never of how the reads were
// chunked or when they came.  Each frame's draw is made from the seed and
// the frame's place in its direction's stream (damage_draw).  The one
// concession to time: a 0x55 seen last in a read, outside a frame, waits
// for the byte after it to know whether a frame starts; if none comes for
// cable_hold_ms it goes on alone.  A frame whose header was split that way
// still gets its draw, but a lost or noisy one can't take back its first
// byte.  The wait counts only while the 0x55's source is read (not while a
// full far end holds it back).  A direction without damage holds nothing.
//
// Flow: the relay never drops bytes of its own accord.  An end nobody has
// open keeps what was sent to it (the pseudo-terminal's buffer, then the
// relay's) and the writer at the other end is held back, as with hardware
// flow control.
//
// Thread rules: cable_open starts the relay thread and cable_close joins it;
// between them cable_read_stats and cable_path may be called from any
// thread.  No call takes the Python interpreter lock or knows of it; a
// caller holding it releases it around cable_open and cable_close.
//
// Fork: every descriptor is close-on-exec.  A child that calls cable_close
// closes its copies only: the parent's relay and paths stay as they were.
#ifndef FRAMELINK_CABLE_H
#define FRAMELINK_CABLE_H

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame_codec.h"

struct cable_damage {
    double flip = 0.0, lose = 0.0, repeat = 0.0, cut = 0.0, garbage = 0.0; // per frame
    bool both_ways = true; // false: b -> a is clean
};

bool cable_damage_valid(const cable_damage &damage);
// True when every rate is from 0 to 1 and they add up to 1 at most.

bool cable_damage_any(const cable_damage &damage);
// True when some rate is above 0.

enum class damage_kind : uint8_t { none, flip, lose, repeat, cut, garbage };

inline constexpr int cable_garbage_max = 400; // most bytes of noise before a frame
inline constexpr int cable_hold_ms = 100;    // longest a lone 0x55 waits

// What a cable did: bytes taken from each end, frames found on the way and
// the damage done (both directions together).
struct cable_stats {
    uint64_t bytes_a_to_b, bytes_b_to_a, frames_a_to_b, frames_b_to_a, flipped, lost, repeated, cut, garbage;
};

struct cable_counter_info {
    const char *name;
    const char *doc;
    uint64_t cable_stats::*value;
};

#define CABLE_COUNTER(name, doc) cable_counter_info{#name, doc, &cable_stats::name}
inline constexpr cable_counter_info cable_counter_table[] = {
    CABLE_COUNTER(bytes_a_to_b, "bytes written at a, relayed towards b"),
    CABLE_COUNTER(bytes_b_to_a, "bytes written at b, relayed towards a"),
    CABLE_COUNTER(frames_a_to_b, "frames found on the way from a to b"),
    CABLE_COUNTER(frames_b_to_a, "frames found on the way from b to a"),
    CABLE_COUNTER(flipped, "frames with one bit turned over"),
    CABLE_COUNTER(lost, "frames not passed on"),
    CABLE_COUNTER(repeated, "frames passed on twice"),
    CABLE_COUNTER(cut, "frames cut short"),
    CABLE_COUNTER(garbage, "frames given noise before them"),
};
#undef CABLE_COUNTER
inline constexpr int cable_counter_count = sizeof cable_counter_table / sizeof cable_counter_table[0];
static_assert(sizeof(cable_stats) == cable_counter_count * sizeof(uint64_t), "a counter is missing from the table");

// ------------------------------------------------------- one direction

// The damage of one direction: a frame finder that runs over the stream as
// it comes and the frame being passed on.  Plain data; one thread.
struct damage_line {
    cable_damage rates;
    bool damaging = false; // some rate above 0 for this direction
    uint64_t seed = 0;     // the seed mixed with the direction
    enum class at : uint8_t { outside, header_first, inside } state = at::outside;
    bool held = false;     // header_first: the 0x55 has not gone on yet
    uint64_t frames = 0;   // frames found so far
    int pos = 0;           // inside: bytes of the frame seen
    damage_kind kind = damage_kind::none;
    int param = 0;         // flip: the bit; cut: the bytes kept
    uint8_t copy[frame_size]{}; // repeat: the frame so far
    uint64_t done[6]{};    // frames given each damage_kind
};

void damage_line_init(damage_line *line, const cable_damage &rates, uint64_t seed, int direction);
// Direction 0 is a -> b, 1 is b -> a (clean unless rates.both_ways).

damage_kind damage_draw(const damage_line *line, uint64_t frame, int *param);
// The damage of the frame-th frame (0 first) found on line, and its
// parameter: the bit to turn over (16..1919), the bytes a cut keeps (2..239)
// or the bytes of noise (1..400).  A pure function of the seed, the direction
// and frame.

void damage_line_feed(damage_line *line, std::span<const uint8_t> in, std::vector<uint8_t> *out);
// Passes in through the line, appending what goes on to *out.

bool damage_line_holding(const damage_line *line);
// True while a 0x55 waits for the byte after it.

void damage_line_release(damage_line *line, std::vector<uint8_t> *out);
// Lets a waiting 0x55 go on (after cable_hold_ms with nothing more).

// ------------------------------------------------------------- the cable

struct cable_options {
    cable_damage damage;
    uint64_t seed = 0;
    // The folder for the links a and b; empty: a private one made in
    // $TMPDIR (or /tmp), removed by cable_close.  A folder given must exist
    // and is left; only the links are removed.
    std::string dir;
};

enum cable_status {
    cable_ok = 0,
    cable_failed = -1,      // errno in *err: a pseudo-terminal, the folder, the thread
    cable_bad_damage = -2,  // a rate outside 0..1, or rates adding up to more than 1
    cable_exists = -3,      // dir already holds a or b
};

struct framelink_cable; // opaque

cable_status cable_open(framelink_cable **out, const cable_options *options, int *err);
// Makes the two pseudo-terminals, raw, 8 data bits, no echo; the links a
// and b to them; and starts the relay.  On failure nothing is left behind.

const char *cable_path(const framelink_cable *cable, int end);
// The path of end 0 (a) or 1 (b).

void cable_read_stats(const framelink_cable *cable, cable_stats *out);

void cable_close(framelink_cable *cable);
// Stops the relay, closes the pseudo-terminals (a program with an end open
// sees the line hang up), removes the links and a private folder, and frees
// the record.  In a forked child: closes its descriptors and frees only.

#endif // FRAMELINK_CABLE_H
