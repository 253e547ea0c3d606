// frame_codec.h -- the 240-byte frame, the sender's rule and the decoder.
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
// The decoder reads frames from a zu_ringbuf into a frame_assembly, the
// caller's reassembly buffer and its state.  Invariant: 0 <= length <=
// buffer.size(); the decoder never writes past the buffer and never reads
// past the 232-byte payload area.  Trace lines go to standard output, each
// flushed as it is written.
//
// Thread rules: none.  A ring and an assembly are used by one thread.
#ifndef FRAMELINK_FRAME_CODEC_H
#define FRAMELINK_FRAME_CODEC_H

#include <cstddef>
#include <cstdint>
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

void frame_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes one printf-style trace line to standard output (file descriptor 1)
// and flushes it, so a log piped to a file or a program is complete and in
// order.  Safe to call from any thread.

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

int build_message_frame(std::span<uint8_t, frame_size> out, std::span<const uint8_t> message, size_t index);
// Builds frame number index (0-based, index < frame_count(message.size()))
// of message by the sender's rule: seq = index mod 256, payload = the
// message bytes from index * 232, at most 232 of them.  Returns the frame's
// len, or -1 when index is out of range.

// Which decoder: the link's, which checks the CRC and the seq order, or the
// probe's, which checks neither and traces every header search and frame.
enum class frame_decoder { link, probe };

struct frame_assembly {
    std::span<uint8_t> buffer; // reassembly buffer, owned by the caller
    int length = 0;            // bytes of the current message in buffer
    int next_seq = 0;          // seq the next frame of the message must carry
    // What the decoder does with frames until the next message starts.
    enum { taking, skip_to_start, skip_to_end } mode = taking;
    // The last frame that passed its CRC was full with seq 255, so a seq 0
    // after it is the wrap inside a long message, not a new message.
    bool after_full_255 = false;
};

int parse_frame(zu_ringbuf *ring, frame_assembly *msg, frame_decoder decoder);
// Takes at most one frame from ring.  Returns
//   -1  no frame was added to the message: too few bytes, no header, an
//       incomplete frame, or a frame that was dropped (link: bad CRC, len
//       above 232, out of sequence; both: belonging to a message dropped
//       for its size);
//    0  a full frame was appended; the message continues;
//    1  the last frame was appended; buffer holds msg->length bytes of the
//       whole message.  The caller sets msg->length to 0 before the next.
// Bytes before a header are discarded; bytes with no header in them stay.
// After a CRC failure only the false header's first byte is discarded, so a
// real frame behind a stray 0x55 0xAA is still found.  The link decoder
// drops a partial message on any gap in seq and waits for a frame with seq
// 0; both decoders drop a message that outgrows buffer and take the next.
// The probe decoder checks no CRC and no seq, and takes at most 232 bytes of
// a frame whose len is above 232 (such a frame does not end the message).

int frame_ring_make_room(zu_ringbuf *ring, int want);
// Called before appending want received bytes.  When they don't fit and the
// ring holds no header, the stored bytes are garbage that can never become a
// frame: they are discarded, all but a final 0x55 that may start a header.
// Returns the free space afterwards.

#endif // FRAMELINK_FRAME_CODEC_H
