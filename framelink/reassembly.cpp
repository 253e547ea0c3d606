// The link's decoder: the modes and moves are stated in reassembly.h.
#include "reassembly.h"

namespace {

using ev = frame_event_kind;

bool is_short(int len)
{
    return len < frame_payload_size;
}

// After a dropped frame: a short one ended its message, a full one leaves
// the rest of that message to drop.
int drop_frame(frame_assembly *msg, int seq, int len, frame_sink sink)
{
    frame_report(sink, {ev::ignored, seq, len});
    msg->mode = is_short(len) ? frame_assembly::await_start : frame_assembly::drop_to_end;
    msg->next_seq = is_short(len) ? 0 : (seq + 1) & 0xFF;
    return -1;
}

// Appends the frame that is next in sequence to the message being taken.
int take_in_sequence(frame_assembly *msg, const uint8_t *frame, int seq, int len, frame_sink sink)
{
    if (!frame_assembly_append(msg, frame, len)) {
        frame_report(sink, {ev::too_long});
        frame_report(sink, {ev::message_dropped});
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
    frame_report(sink, {ev::message_done, msg->length});
    msg->mode = frame_assembly::await_start;
    msg->next_seq = 0;
    return 1;
}

// A frame that does not continue the message being taken or followed: a
// seq 0 starts a new message unless it may be the old one's wrap.
int judge_as_start(frame_assembly *msg, const uint8_t *frame, int seq, int len, int prev_full_seq,
                   frame_sink sink)
{
    if (seq != 0)
        return drop_frame(msg, seq, len, sink);
    if (prev_full_seq >= reassembly_wrap_guard) {
        frame_report(sink, {ev::ambiguous_drop});
        return drop_frame(msg, seq, len, sink);
    }
    msg->length = 0;
    return take_in_sequence(msg, frame, seq, len, sink);
}

int take_good_frame(frame_assembly *msg, const uint8_t *frame, frame_sink sink)
{
    const int seq = frame[frame_seq_offset];
    const int len = frame[frame_len_offset];
    const int prev_full_seq = msg->prev_full_seq;
    msg->prev_full_seq = is_short(len) ? -1 : seq;

    if (len > frame_payload_size) {
        frame_report(sink, {ev::invalid_len, len});
        if (msg->mode == frame_assembly::taking || msg->mode == frame_assembly::await_start)
            frame_report(sink, {ev::message_dropped});
        msg->length = 0;
        msg->mode = frame_assembly::drop_to_end; // a len of 232 or more says the message goes on
        msg->next_seq = (seq + 1) & 0xFF;
        return -1;
    }

    switch (msg->mode) {
    case frame_assembly::await_start:
        if (seq == 0)
            return take_in_sequence(msg, frame, seq, len, sink);
        frame_report(sink, {ev::seq_break, 0, seq});
        frame_report(sink, {ev::message_dropped}); // its start was lost
        return drop_frame(msg, seq, len, sink);

    case frame_assembly::taking:
        if (seq == msg->next_seq)
            return take_in_sequence(msg, frame, seq, len, sink);
        frame_report(sink, {ev::seq_break, msg->next_seq, seq});
        frame_report(sink, {ev::message_dropped});
        msg->length = 0;
        return judge_as_start(msg, frame, seq, len, prev_full_seq, sink);

    case frame_assembly::follow_to_end:
        if (seq == msg->next_seq) {
            // A seq 0 after a full 255 is the wrap, or the start of a message
            // whose sender cut the long one there: the frames to drop are
            // the same either way, but one message may go with them.
            if (seq == 0)
                frame_report(sink, {ev::ambiguous_drop});
            frame_report(sink, {ev::ignored, seq, len});
            msg->next_seq = (seq + 1) & 0xFF;
            if (is_short(len)) {
                msg->mode = frame_assembly::await_start;
                msg->next_seq = 0;
            }
            return -1;
        }
        return judge_as_start(msg, frame, seq, len, prev_full_seq, sink);

    case frame_assembly::drop_to_end:
        if (seq == msg->next_seq) // the dropped message goes on, its wrap included
            return drop_frame(msg, seq, len, sink);
        return judge_as_start(msg, frame, seq, len, prev_full_seq, sink);
    }
    return -1;
}

} // namespace

int reassembly_parse_frame(zu_ringbuf *ring, frame_assembly *msg, frame_sink sink)
{
    uint8_t scratch[frame_size];
    const uint8_t *frame = nullptr;
    int pos = -1;
    const frame_find_result found = frame_find(ring, scratch, &frame, &pos);
    if (found != frame_find_result::too_few && pos > 0)
        frame_report(sink, {ev::skipped, pos});
    if (found != frame_find_result::found)
        return -1;

    uint32_t computed = 0;
    if (!frame_crc_ok(frame, &computed)) {
        frame_report(sink, {ev::crc_mismatch, computed, frame_crc_field(frame)});
        // Drop only the false header's first byte: a real frame may start
        // inside these 240 bytes.
        zu_ringbuf_pop(ring, nullptr, 1);
        frame_report(sink, {ev::skipped, 1});
        return -1;
    }
    zu_ringbuf_pop(ring, nullptr, frame_size);
    return take_good_frame(msg, frame, sink);
}

void reassembly_reset(frame_assembly *msg)
{
    msg->length = 0;
    msg->next_seq = 0;
    msg->mode = frame_assembly::await_start;
    msg->prev_full_seq = -1;
}
