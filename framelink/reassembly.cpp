// The link's decoder: the rules are stated in reassembly.h, numbered as
// there.
#include "reassembly.h"

#include <algorithm>
#include <cstring>

namespace {

using ev = frame_event_kind;
using cause = frame_drop_cause;

bool is_short(int len)
{
    return len < frame_payload_size;
}

void report_drop(frame_sink sink, cause why)
{
    frame_report(sink, {ev::message_dropped, static_cast<int64_t>(why)});
}

// After the frame: a short one ended its message, a full one leaves the
// rest of that message to drop.
void drop_rest(frame_assembly *msg, int seq, int len)
{
    msg->length = 0;
    msg->mode = is_short(len) ? frame_assembly::await_start : frame_assembly::drop_to_end;
    msg->next_seq = is_short(len) ? 0 : (seq + 1) & 0xFF;
}

// FNV-1a of a frame's len and payload (its first len bytes, at most 232):
// what stands for the frame when the buffer holds nothing to compare.  Not
// its CRC: with the message CRC a one-frame message's payload ends with the
// CRC-32 of the bytes before it, so every frame of such messages of one
// length carries the same frame CRC.
uint32_t payload_sum(const uint8_t *frame, int len)
{
    uint32_t h = (2166136261u ^ static_cast<uint32_t>(len)) * 16777619u;
    for (int i = 0; i < std::min(len, frame_payload_size); ++i)
        h = (h ^ frame[frame_payload_offset + i]) * 16777619u;
    return h;
}

// 1a: a full frame identical to the last good frame.
bool is_repeat(const frame_assembly *msg, const uint8_t *frame, int seq, int len)
{
    if (is_short(len) || seq != msg->prev_full_seq)
        return false;
    if (msg->mode != frame_assembly::taking) // the buffer holds nothing to compare
        return msg->prev_sum == payload_sum(frame, len);
    return len == frame_payload_size && msg->length >= frame_payload_size &&
           std::memcmp(msg->buffer.data() + msg->length - frame_payload_size, frame + frame_payload_offset,
                       frame_payload_size) == 0;
}

// 1b: a short frame identical to a last good frame that closed a message
// given up (or one taken across the wrap).
bool is_closing_repeat(const frame_assembly *msg, const uint8_t *frame, int seq, int len)
{
    return is_short(len) && seq == msg->prev_closing_seq && msg->prev_sum == payload_sum(frame, len);
}

// 7: checks and strips the message CRC.  False when the message fails.
bool message_crc_holds(frame_assembly *msg)
{
    if (msg->length < message_crc_size)
        return false;
    const int body = msg->length - message_crc_size;
    uint8_t expected[message_crc_size];
    message_crc_trailer(msg->buffer.first(static_cast<size_t>(body)), expected);
    if (std::memcmp(expected, msg->buffer.data() + body, message_crc_size) != 0)
        return false;
    msg->length = body;
    return true;
}

// Appends a frame with len 0..232 that belongs to the message being taken.
int take_in_sequence(frame_assembly *msg, const uint8_t *frame, int seq, int len, frame_sink sink)
{
    if (!frame_assembly_append(msg, frame, len)) { // 6
        frame_report(sink, {ev::too_long});
        report_drop(sink, cause::too_long);
        frame_report(sink, {ev::ignored, seq, len});
        msg->length = 0;
        msg->mode = is_short(len) ? frame_assembly::await_start : frame_assembly::follow_to_end;
        msg->next_seq = is_short(len) ? 0 : (seq + 1) & 0xFF;
        return -1;
    }
    frame_report(sink, {ev::frame_taken, seq, len, msg->length});
    if (!is_short(len)) {
        msg->mode = frame_assembly::taking;
        msg->next_seq = (seq + 1) & 0xFF;
        return 0;
    }
    msg->mode = frame_assembly::await_start;
    msg->next_seq = 0;
    if (msg->message_crc && !message_crc_holds(msg)) {
        msg->length = 0;
        report_drop(sink, cause::message_crc);
        return -1;
    }
    frame_report(sink, {ev::message_done, msg->length});
    return 1;
}

// 2: the frame carries the seq due next and no frame's worth was lost
// before it (with the message CRC, a message being taken ignores the gap).
bool continues(const frame_assembly *msg, int seq, int gap)
{
    if (msg->mode == frame_assembly::await_start || seq != msg->next_seq)
        return false;
    return gap < frame_size || (msg->message_crc && msg->mode == frame_assembly::taking);
}

enum class start_verdict { begins, ambiguous, stray };

// 4: what a frame that continues no message is.
start_verdict judge_as_start(int seq, int prev_full_seq, bool message_crc)
{
    if (seq != 0)
        return start_verdict::stray;
    if (!message_crc && prev_full_seq >= reassembly_wrap_guard)
        return start_verdict::ambiguous;
    return start_verdict::begins;
}

int judge_good_frame(frame_assembly *msg, const uint8_t *frame, frame_sink sink)
{
    const int seq = frame[frame_seq_offset];
    const int len = frame[frame_len_offset];
    const int gap = msg->gap;
    msg->gap = 0;
    if (is_repeat(msg, frame, seq, len) || is_closing_repeat(msg, frame, seq, len)) {
        frame_report(sink, {ev::repeated_frame, seq, len});
        return -1;
    }
    const int prev_full_seq = msg->prev_full_seq;
    msg->prev_full_seq = is_short(len) ? -1 : seq;
    msg->prev_closing_seq = -1;

    const frame_assembly::mode_t mode = msg->mode;
    const bool goes_on = continues(msg, seq, gap);
    if (mode == frame_assembly::taking && !goes_on) { // 3
        if (seq != msg->next_seq)
            frame_report(sink, {ev::seq_break, msg->next_seq, seq});
        else
            frame_report(sink, {ev::gap_break, gap, seq});
        report_drop(sink, cause::sequence_break);
        msg->length = 0;
        msg->mode = frame_assembly::await_start;
    }
    const start_verdict verdict =
        goes_on ? start_verdict::stray : judge_as_start(seq, prev_full_seq, msg->message_crc);

    if (len > frame_payload_size) { // 5
        frame_report(sink, {ev::invalid_len, len});
        if (goes_on && mode == frame_assembly::taking)
            report_drop(sink, cause::invalid_len);
        else if (!goes_on && verdict == start_verdict::begins)
            report_drop(sink, cause::invalid_len);
        else if (!goes_on && verdict == start_verdict::ambiguous)
            frame_report(sink, {ev::ambiguous_drop});
        drop_rest(msg, seq, len);
        return -1;
    }

    if (goes_on) {
        if (mode == frame_assembly::taking) {
            const int r = take_in_sequence(msg, frame, seq, len, sink);
            if (is_short(len) && (r != 1 || seq == 0)) // 1b: a closing frame a repeat of may follow
                msg->prev_closing_seq = seq;
            return r;
        }
        // follow_to_end or drop_to_end: the message given up goes on.
        frame_report(sink, {ev::ignored, seq, len});
        if (is_short(len)) {
            drop_rest(msg, seq, len);
            msg->prev_closing_seq = seq; // 1b
        } else {
            msg->next_seq = (seq + 1) & 0xFF;
        }
        return -1;
    }

    switch (verdict) {
    case start_verdict::begins:
        msg->length = 0;
        return take_in_sequence(msg, frame, seq, len, sink);
    case start_verdict::ambiguous:
        frame_report(sink, {ev::ambiguous_drop});
        frame_report(sink, {ev::ignored, seq, len});
        break;
    case start_verdict::stray:
        if (mode == frame_assembly::await_start)
            frame_report(sink, {ev::seq_break, 0, seq}); // its start was lost
        frame_report(sink, {ev::stray_frame, seq, len});
        break;
    }
    drop_rest(msg, seq, len);
    return -1;
}

// Every good frame; when no message is being taken after it, its payload's
// sum is kept for the repeat rule (1).
int take_good_frame(frame_assembly *msg, const uint8_t *frame, frame_sink sink)
{
    const int r = judge_good_frame(msg, frame, sink);
    if (msg->mode != frame_assembly::taking)
        msg->prev_sum = payload_sum(frame, frame[frame_len_offset]);
    return r;
}

void add_gap(frame_assembly *msg, int bytes)
{
    if (bytes > 0)
        msg->gap = std::min(frame_size, msg->gap + std::min(bytes, frame_size));
}

} // namespace

int reassembly_parse_frame(zu_ringbuf *ring, frame_assembly *msg, frame_sink sink)
{
    uint8_t scratch[frame_size];
    const uint8_t *frame = nullptr;
    int pos = -1;
    const frame_find_result found = frame_find(ring, scratch, &frame, &pos);
    if (found != frame_find_result::too_few && pos > 0) {
        frame_report(sink, {ev::skipped, pos});
        add_gap(msg, pos);
    }
    if (found != frame_find_result::found)
        return -1;

    uint32_t computed = 0;
    if (!frame_crc_ok(frame, &computed)) {
        frame_report(sink, {ev::crc_mismatch, computed, frame_crc_field(frame)});
        // Drop only the false header's first byte: a real frame may start
        // inside these 240 bytes.
        zu_ringbuf_pop(ring, nullptr, 1);
        frame_report(sink, {ev::skipped, 1});
        add_gap(msg, 1);
        return -1;
    }
    zu_ringbuf_pop(ring, nullptr, frame_size);
    return take_good_frame(msg, frame, sink);
}

void reassembly_discarded(frame_assembly *msg, int bytes)
{
    add_gap(msg, bytes);
}

void reassembly_reset(frame_assembly *msg)
{
    msg->length = 0;
    msg->next_seq = 0;
    msg->mode = frame_assembly::await_start;
    msg->prev_full_seq = -1;
    msg->prev_closing_seq = -1;
    msg->prev_sum = 0;
    msg->gap = 0;
}
