// Frame codec: the 240-byte layout, the sender's rule and the two decoders.
//
// Both decoders share the search for a frame (locate_frame); they differ in
// what they do with the frame once its 240 bytes are stored: the link's
// checks the CRC and the seq order (take_link_frame), the probe's checks
// neither and traces every frame (take_probe_frame).
#include "frame_codec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <zlib.h>

void frame_trace(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stdout); // keep a line and its flush together across threads
    std::vprintf(format, args);
    std::fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

uint32_t calculate_crc32(const uint8_t *data, int len)
{
    if (data == nullptr || len <= 0)
        return 0; // zlib's CRC of nothing
    return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(len)));
}

size_t frame_count(size_t message_len)
{
    if (message_len == 0)
        return 0;
    // Every full 232 bytes make a frame, and one short frame (possibly
    // len 0) closes the message.
    return message_len / frame_payload_size + 1;
}

int build_frame(std::span<uint8_t, frame_size> out, uint8_t seq, std::span<const uint8_t> payload)
{
    if (payload.size() > static_cast<size_t>(frame_payload_size))
        return -1;
    uint8_t *f = out.data();
    std::memset(f, 0, frame_size);
    f[0] = frame_header[0];
    f[1] = frame_header[1];
    f[frame_seq_offset] = seq;
    f[frame_len_offset] = static_cast<uint8_t>(payload.size());
    if (!payload.empty())
        std::memcpy(f + frame_payload_offset, payload.data(), payload.size());
    uint32_t crc = calculate_crc32(f, frame_crc_span);
    for (int i = 0; i < 4; ++i)
        f[frame_crc_offset + i] = static_cast<uint8_t>(crc >> (8 * i));
    return 0;
}

int build_message_frame(std::span<uint8_t, frame_size> out, std::span<const uint8_t> message, size_t index)
{
    if (index >= frame_count(message.size()))
        return -1;
    size_t offset = index * frame_payload_size;
    size_t len = std::min(static_cast<size_t>(frame_payload_size), message.size() - offset);
    build_frame(out, static_cast<uint8_t>(index & 0xFF), message.subspan(offset, len));
    return static_cast<int>(len);
}

namespace {

// Finds the next frame and peeks its 240 bytes into frame, leaving them in
// the ring.  Discards the bytes before a header.  Returns 0 when a whole
// frame is stored from the front of the ring, -1 when more bytes are needed.
int locate_frame(zu_ringbuf *ring, frame_decoder decoder, uint8_t *frame)
{
    if (zu_ringbuf_available_data(ring) < frame_min_search)
        return -1;
    int pos = zu_ringbuf_find(ring, frame_header, 2);
    if (decoder == frame_decoder::probe)
        frame_trace("Header pos: %d\n", pos);
    if (pos < 0)
        return -1;
    zu_ringbuf_pop(ring, nullptr, pos);
    if (zu_ringbuf_peek(ring, 0, frame, frame_size) != frame_size)
        return -1; // incomplete: the header stays at the front
    return 0;
}

uint32_t frame_crc_field(const uint8_t *frame)
{
    const uint8_t *c = frame + frame_crc_offset;
    return uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | uint32_t{c[3]} << 24;
}

// True when len more bytes fit behind the message's current length.
bool fits(const frame_assembly *msg, int len)
{
    return msg->length >= 0 && static_cast<size_t>(msg->length) + static_cast<size_t>(len) <= msg->buffer.size();
}

void append_payload(frame_assembly *msg, const uint8_t *frame, int len)
{
    if (len > 0)
        std::memcpy(msg->buffer.data() + msg->length, frame + frame_payload_offset, static_cast<size_t>(len));
    msg->length += len;
}

// Appends a frame that is in sequence to the link's message.
int link_append(frame_assembly *msg, const uint8_t *frame, uint8_t seq, int len)
{
    msg->mode = frame_assembly::taking;
    if (!fits(msg, len)) {
        frame_trace("Message too long, dropping it!\n");
        msg->length = 0;
        if (len < frame_payload_size) {
            msg->next_seq = 0; // the oversized message ended with this frame
        } else {
            msg->mode = frame_assembly::skip_to_end;
            msg->next_seq = (seq + 1) & 0xFF;
        }
        return -1;
    }
    append_payload(msg, frame, len);
    msg->next_seq = (seq + 1) & 0xFF;
    frame_trace("output len: %d\n", msg->length);
    frame_trace("Received frame: seq=%d, len=%d\r\n", seq, len);
    if (len > frame_payload_size - 1)
        return 0;
    frame_trace("Received last frame!\n");
    msg->next_seq = 0;
    return 1;
}

// The link's decoder, given a whole frame at the front of the ring.
int take_link_frame(zu_ringbuf *ring, frame_assembly *msg, const uint8_t *frame)
{
    uint32_t computed = calculate_crc32(frame, frame_crc_span);
    uint32_t received = frame_crc_field(frame);
    if (computed != received) {
        frame_trace("CRC mismatch! Expected: %08X, Received: %08X\n", computed, received);
        // Drop only the false header's first byte: a real frame may start
        // inside these 240 bytes.
        zu_ringbuf_pop(ring, nullptr, 1);
        return -1;
    }
    zu_ringbuf_pop(ring, nullptr, frame_size);

    uint8_t seq = frame[frame_seq_offset];
    int len = frame[frame_len_offset];
    // A seq 0 right after a full seq 255 is the wrap inside a long message,
    // not the start of a new one.
    bool is_start = seq == 0 && !msg->after_full_255;
    msg->after_full_255 = seq == 255 && len == frame_payload_size;

    if (len > frame_payload_size) {
        frame_trace("Invalid frame length: %d\n", len);
        msg->length = 0;
        msg->mode = frame_assembly::skip_to_start;
        return -1;
    }

    switch (msg->mode) {
    case frame_assembly::skip_to_end:
        // The message is being dropped for its size; follow it to its end.
        if (seq == msg->next_seq) {
            msg->next_seq = (seq + 1) & 0xFF;
            if (len < frame_payload_size) {
                msg->mode = frame_assembly::taking;
                msg->next_seq = 0;
            }
            return -1;
        }
        msg->mode = frame_assembly::skip_to_start;
        [[fallthrough]];
    case frame_assembly::skip_to_start:
        if (!is_start)
            return -1;
        msg->length = 0;
        return link_append(msg, frame, seq, len);
    case frame_assembly::taking:
        break;
    }

    if (seq != msg->next_seq) {
        frame_trace("Sequence break! Expected: %d, Received: %d\n", msg->next_seq, seq);
        msg->length = 0;
        if (!is_start) {
            msg->mode = frame_assembly::skip_to_start;
            return -1;
        }
    }
    return link_append(msg, frame, seq, len);
}

// The probe's decoder: no CRC check, no seq tracking, every frame traced.
int take_probe_frame(zu_ringbuf *ring, frame_assembly *msg, const uint8_t *frame)
{
    zu_ringbuf_pop(ring, nullptr, frame_size);
    int seq = frame[frame_seq_offset];
    int len = frame[frame_len_offset];
    frame_trace("Received frame: %d, valid_data_len: %d, received_crc: %08X\n", seq, len, frame_crc_field(frame));
    bool last = len < frame_payload_size;
    int take = std::min(len, frame_payload_size); // never beyond the payload area

    if (msg->mode == frame_assembly::skip_to_end) {
        if (last)
            msg->mode = frame_assembly::taking;
        return -1;
    }
    msg->mode = frame_assembly::taking;
    if (!fits(msg, take)) {
        frame_trace("Message too long, dropping it!\n");
        msg->length = 0;
        if (!last)
            msg->mode = frame_assembly::skip_to_end;
        return -1;
    }
    append_payload(msg, frame, take);
    return last ? 1 : 0;
}

} // namespace

int parse_frame(zu_ringbuf *ring, frame_assembly *msg, frame_decoder decoder)
{
    uint8_t frame[frame_size];
    if (locate_frame(ring, decoder, frame) != 0)
        return -1;
    if (decoder == frame_decoder::probe)
        return take_probe_frame(ring, msg, frame);
    return take_link_frame(ring, msg, frame);
}

int frame_ring_make_room(zu_ringbuf *ring, int want)
{
    int space = zu_ringbuf_available_space(ring);
    if (want <= space || zu_ringbuf_find(ring, frame_header, 2) >= 0)
        return space;
    int stored = zu_ringbuf_available_data(ring);
    uint8_t last = 0;
    int keep = stored > 0 && zu_ringbuf_peek(ring, stored - 1, &last, 1) == 1 && last == frame_header[0] ? 1 : 0;
    zu_ringbuf_pop(ring, nullptr, stored - keep);
    return zu_ringbuf_available_space(ring);
}
