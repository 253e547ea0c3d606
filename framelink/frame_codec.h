// frame_codec.h -- the 240-byte frame, the sender's rule, the frame finder,
// the probe's appender and the events every decoder step reports.
//
// Frame layout (offsets from the first byte):
//   0   header 0x55      1   header 0xAA
//   2   seq: frame number within its message, 0 first, wrapping 255 -> 0
//   3   len: valid payload bytes, 0 to 232
//   4   payload: 232 bytes, zero after the first len
//   236 crc: CRC-32 (zlib crc32 from 0) of bytes 0..235, least significant
//       byte first
// A frame with len 232 says the message continues; any shorter frame ends
// it.  A message whose length is a positive multiple of 232 is closed by an
// extra frame with len 0, so every message ends at a short frame.
//
// Decoders read frames from a zu_ringbuf into a frame_assembly, the caller's
// reassembly buffer and its state.  Invariant: 0 <= length <= buffer.size();
// a decoder never writes past the buffer and never reads past the 232-byte
// payload area.  Decoders print nothing: each step reports what it did as
// frame_events to the caller's sink (trace.h turns them into the trace lines,
// the link counts them).  The link's decoder is in reassembly.h.
//
// Thread rules: none.  A ring and an assembly are used by one thread.
#ifndef FRAMELINK_FRAME_CODEC_H
#define FRAMELINK_FRAME_CODEC_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "qo_ringbuffer.h"

inline constexpr int frame_size = 240;
inline constexpr int frame_payload_size = 232;
inline constexpr int frame_crc_span = 236;   // bytes covered by the CRC
inline constexpr int frame_seq_offset = 2;
inline constexpr int frame_len_offset = 3;
inline constexpr int frame_payload_offset = 4;
inline constexpr int frame_crc_offset = 236;
inline constexpr uint8_t frame_header[2] = {0x55, 0xAA};
// Fewer stored bytes than this and the decoder does not even search.
inline constexpr int frame_min_search = 8;

uint32_t calculate_crc32(const uint8_t *data, int len);
// CRC-32 of len bytes, computed with zlib's crc32 from a start of 0.

size_t frame_count(size_t message_len);
// Number of frames the sender writes for a message of message_len bytes:
// one per 232 bytes or part of them, plus a closing len 0 frame when
// message_len is a positive multiple of 232.  0 for an empty message.

int build_frame(std::span<uint8_t, frame_size> out, uint8_t seq, std::span<const uint8_t> payload);
// Lays out one frame in out: zeroes it, writes the header, seq, len =
// payload.size() and the payload, and stores the CRC.  Returns 0, or -1
// (out untouched) when the payload is longer than 232 bytes.

int build_message_frame(std::span<uint8_t, frame_size> out, std::span<const uint8_t> message, size_t index,
                        std::span<const uint8_t> trailer = {});
// Builds frame number index (0-based, index < frame_count(message.size() +
// trailer.size())) of message followed by trailer, by the sender's rule:
// seq = index mod 256, payload = the bytes of message then trailer from
// index * 232, at most 232 of them.  The two are not copied together first.
// Returns the frame's len, or -1 when index is out of range.

// ------------------------------------------------------------ message CRC

// With message_crc on, both ends agree that every message carries its own
// CRC-32 inside it: the sender appends the trailer below to the caller's
// bytes and frames the result; the receiver (reassembly.h) checks and strips
// it when the message completes.  The frames are ordinary frames: a peer
// that doesn't use message_crc sees 4 more message bytes.  A caller's
// max_message counts the caller's bytes; the reassembly buffer holds
// message_crc_size more.
inline constexpr int message_crc_size = 4;

void message_crc_trailer(std::span<const uint8_t> message, std::span<uint8_t, message_crc_size> out);
// The trailer of message: zlib's crc32 of all its bytes from a start of 0,
// least significant byte first.

// ------------------------------------------------------------------ events

// What a decoder step (or the link around it) did, with the numbers its
// trace line needs.  a, b, c are named per kind below.
enum class frame_event_kind : uint8_t {
    header_pos,      // probe: a = header search result, -1 for none
    skipped,         // a = bytes discarded before a header or of a false header
    frame_taken,     // link: a = seq, b = len, c = message length with it
    message_done,    // link: a = message length; the message is complete
    probe_frame,     // probe: a = seq, b = len, c = CRC field
    crc_mismatch,    // a = computed CRC, b = the frame's CRC field
    seq_break,       // a = expected seq, b = received seq
    invalid_len,     // a = len (above 232, CRC good)
    too_long,        // the message outgrew the buffer and is dropped
    ignored,         // a = seq, b = len: a good frame of a message being dropped
    message_dropped, // a = frame_drop_cause: a message begun is given up (once per message)
    ambiguous_drop,  // a seq 0 that may begin a message is let go (see reassembly.h)
    repeated_frame,  // a = seq, b = len: a frame identical to the one before, skipped
    stray_frame,     // a = seq, b = len: a good frame that neither starts nor continues a message
    gap_break,       // a = bytes discarded, b = seq: damage between two frames broke the message
    frame_continues, // link thread: a = message length after a full frame
    queued,          // link thread: a = message length, now in the queue
    queue_full,      // link thread: a completed message found the queue full
    out_of_memory,   // link thread: no memory for a completed message's copy
    room_made,       // a = header-less bytes discarded to make room in the ring
    line_lost,       // a = errno: the line hung up or failed
    reconnected,     // the line came back and was reopened
};

// Why a message was dropped (frame_event a of message_dropped): each drop
// has exactly one cause.
enum class frame_drop_cause : uint8_t {
    other = 0,      // the caller's own: the line was lost, the queue was full ...
    sequence_break, // a frame out of sequence, or damage between two frames
    invalid_len,    // a frame with len above 232 came in the message
    too_long,       // the message outgrew the reassembly buffer
    message_crc,    // its message CRC failed (or it was too short to carry one)
};

struct frame_event {
    frame_event_kind kind;
    int64_t a = 0;
    int64_t b = 0;
    int64_t c = 0;
};

// Where a decoder reports: fn(ctx, event) for each event, in order.  A sink
// with fn NULL discards everything.
struct frame_sink {
    void (*fn)(void *ctx, const frame_event &event) = nullptr;
    void *ctx = nullptr;
};

inline void frame_report(const frame_sink &sink, const frame_event &event)
{
    if (sink.fn != nullptr)
        sink.fn(sink.ctx, event);
}

// ----------------------------------------------------------- frame finder

enum class frame_find_result {
    too_few,    // fewer than 8 bytes stored: not even searched
    no_header,  // no 0x55 0xAA stored; nothing consumed
    incomplete, // a header is at the front, its 240 bytes are not all here
    found,      // a whole frame is at the front of the ring; *frame points at it
};

frame_find_result frame_find(zu_ringbuf *ring, uint8_t *scratch, const uint8_t **frame, int *header_pos);
// Searches ring for a header, discards the bytes before it and, when its 240
// bytes are all stored, sets *frame to them, leaving them in the ring: to the
// ring's own storage when they lie in one run of it, else to scratch (240
// bytes) with the frame copied in.  *frame stays valid until the ring is next
// appended to, a pop of the frame included.
// *header_pos is the search result (-1 when there is no header; untouched
// when too_few).  Bytes without a header in them stay in the ring.

uint32_t frame_crc_field(const uint8_t *frame);
// The CRC field of a frame (bytes 236..239, least significant first).

bool frame_crc_ok(const uint8_t *frame, uint32_t *computed);
// True when the frame's CRC field matches the CRC of its bytes 0..235;
// *computed is that CRC.

// ------------------------------------------------------ reassembly record

struct frame_assembly {
    std::span<uint8_t> buffer; // reassembly buffer, owned by the caller
    int length = 0;            // bytes of the current message in buffer
    int next_seq = 0;          // link: seq the next frame of the message must carry
    // link: what the decoder does with the next frames (reassembly.h);
    // probe: taking or, while dropping a message too long, follow_to_end.
    enum mode_t { await_start, taking, follow_to_end, drop_to_end } mode = await_start;
    // link: seq of the last frame that passed its CRC when that frame was
    // full (the message it belongs to goes on), -1 when it ended a message
    // or there was none.  A seq 0 after a full seq 255 is the wrap.
    int prev_full_seq = -1;
    // link: seq of the last good frame when it was short and closed what no
    // one-frame message and no delivery explains (reassembly.h, rule 1b),
    // -1 otherwise.
    int prev_closing_seq = -1;
    // link: FNV-1a of the last good frame's len and payload, kept when no
    // message was being taken after it (the repeat rules compare it then).
    uint32_t prev_sum = 0;
    // link: bytes discarded since the last good frame, counted up to 240
    // (frame_size): the damage between two frames (reassembly.h).
    int gap = 0;
    // link: the message CRC is checked and stripped at each message's end
    // (set by the owner; reassembly_reset keeps it).
    bool message_crc = false;
};

// Appends the first len (0..232) payload bytes of frame to the message.
// False, with nothing written, when they don't fit behind its length.
inline bool frame_assembly_append(frame_assembly *msg, const uint8_t *frame, int len)
{
    if (msg->length < 0 || static_cast<size_t>(msg->length) + static_cast<size_t>(len) > msg->buffer.size())
        return false;
    if (len > 0)
        std::memcpy(msg->buffer.data() + msg->length, frame + frame_payload_offset, static_cast<size_t>(len));
    msg->length += len;
    return true;
}

int probe_parse_frame(zu_ringbuf *ring, frame_assembly *msg, frame_sink sink);
// The probe's decoder: takes at most one frame.  Reports header_pos after
// every search (8 or more bytes stored), then probe_frame for a frame taken.
// Checks no CRC and no seq; takes at most 232 bytes of a frame whose len is
// above 232 (such a frame does not end the message); a message that
// outgrows buffer is dropped (too_long) and followed to its end.  Returns
// -1 (no frame added), 0 (a full frame appended) or 1 (the last frame
// appended: buffer holds msg->length bytes; the caller resets length).

int frame_ring_make_room(zu_ringbuf *ring, int want, int *discarded = nullptr);
// Called before appending want received bytes.  When they don't fit and the
// ring holds no header, the stored bytes are garbage that can never become a
// frame: they are discarded, all but a final 0x55 that may start a header.
// Returns the free space afterwards; *discarded (when given) is the number
// of bytes discarded.

#endif // FRAMELINK_FRAME_CODEC_H
