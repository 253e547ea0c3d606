// The receive step: ring, assembly, room making and the take-every-frame
// loop (see receive_step.h).
#include "receive_step.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "reassembly.h"

namespace {

using ev = frame_event_kind;

// The decoder of the step's mode, at most one frame; -1, 0 or 1 as
// reassembly_parse_frame and probe_parse_frame give them.
int parse_one(receive_step *step)
{
    if (step->mode == receive_mode::probe)
        return probe_parse_frame(&step->ring, &step->assembly, step->sink);
    return reassembly_parse_frame(&step->ring, &step->assembly, step->sink);
}

// ----------------------------------------------------------------- console

// The storage index of the stored byte at offset i from the oldest.
int ring_index(const zu_ringbuf *ring, int i)
{
    const int k = ring->tail + i;
    return k >= ring->size ? k - ring->size : k;
}

// Shows the stored bytes [from, to), each run of the storage at once.
void show_stored(receive_step *step, int from, int to)
{
    const zu_ringbuf *ring = &step->ring;
    while (from < to) {
        const int start = ring_index(ring, from);
        const int run = std::min(to - from, ring->size - start);
        step->console.fn(step->console.ctx, std::span<const uint8_t>(ring->buffer + start, static_cast<size_t>(run)));
        from += run;
    }
}

// The offset of the first stored byte at or after from that may begin a
// frame: a 0x55 followed by 0xAA, or a 0x55 that is the last stored byte.
// stored when there is none.  Every byte before it can only be discarded.
int first_possible_header(const zu_ringbuf *ring, int from, int stored)
{
    if (from < stored && ring->buffer[ring_index(ring, from)] == frame_header[0] &&
        (from + 1 == stored || ring->buffer[ring_index(ring, from + 1)] == frame_header[1]))
        return from; // a stream of frames: the next one's header is at the front
    int i = from;
    while (i < stored) {
        const int start = ring_index(ring, i);
        const int run = std::min(stored - i, ring->size - start);
        const uint8_t *base = ring->buffer + start;
        const void *hit = std::memchr(base, frame_header[0], static_cast<size_t>(run));
        if (hit == nullptr) {
            i += run;
            continue;
        }
        i += static_cast<int>(static_cast<const uint8_t *>(hit) - base);
        if (i + 1 == stored || ring->buffer[ring_index(ring, i + 1)] == frame_header[1])
            return i;
        ++i;
    }
    return stored;
}

// Before the decoder runs: shows the stored bytes that can no longer begin a
// frame, so that what the decoder then discards has been shown but for the
// false header's first byte (console_after).  Returns the shown count.
int console_before(receive_step *step)
{
    const int stored = zu_ringbuf_available_data(&step->ring);
    if (step->console_flushed) {
        // A flush showed bytes from a possible header on: while a header
        // still lies among them, the decoder may take a frame there, and the
        // bytes after the shown ones may be that frame's.
        const int header = zu_ringbuf_find(&step->ring, frame_header, 2);
        if (header >= 0 && header < step->console_shown)
            return step->console_shown;
        step->console_flushed = false;
    }
    const int shown = step->console_shown;
    const int next = first_possible_header(&step->ring, shown, stored);
    if (next > shown) {
        show_stored(step, shown, next);
        step->console_shown = next;
    }
    return step->console_shown;
}

// After the decoder consumed `consumed` bytes from the front.  Unless a
// flush left a header among the shown bytes, they end at the header the
// decoder found, so it took exactly: them (the header's frame incomplete),
// them and the false header's first byte (its CRC failed), or them and a
// frame of 240 bytes.
void console_after(receive_step *step, int shown, int consumed)
{
    if (consumed <= 0)
        return;
    if (!step->console_flushed && consumed == shown + 1) {
        static constexpr uint8_t false_header_start[1] = {frame_header[0]};
        step->console.fn(step->console.ctx, std::span<const uint8_t>(false_header_start));
    }
    step->console_shown = std::max(0, shown - consumed);
    if (step->console_shown == 0)
        step->console_flushed = false;
}

void console_forget(receive_step *step)
{
    step->console_shown = 0;
    step->console_flushed = false;
}

// ----------------------------------------------------------------- the step

void start_afresh(receive_step *step)
{
    if (step->delivered) {
        step->assembly.length = 0;
        step->delivered = false;
    }
}

} // namespace

int receive_step_init(receive_step *step, receive_mode mode, int ring_size, std::span<uint8_t> buffer,
                      frame_sink sink)
{
    *step = receive_step{};
    step->mode = mode;
    step->sink = sink;
    step->assembly.buffer = buffer;
    if (zu_ringbuf_init(&step->ring, ring_size) != 0) {
        step->ring = zu_ringbuf{};
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

void receive_step_free(receive_step *step)
{
    zu_ringbuf_free(&step->ring);
    step->ring = zu_ringbuf{};
}

int receive_step_room(receive_step *step)
{
    if (step->console.fn != nullptr)
        console_before(step); // the bytes given up below have all been shown
    int discarded = 0;
    const int room = frame_ring_make_room(&step->ring, frame_size, &discarded);
    if (discarded > 0) {
        step->console_shown = std::max(0, step->console_shown - discarded);
        if (step->mode == receive_mode::link) {
            frame_report(step->sink, {ev::room_made, discarded});
            reassembly_discarded(&step->assembly, discarded); // they lie between frames like any garbage
        }
    }
    return room;
}

int receive_step_feed(receive_step *step, std::span<const uint8_t> bytes)
{
    const int n = static_cast<int>(std::min<size_t>(bytes.size(), static_cast<size_t>(zu_ringbuf_available_space(&step->ring))));
    return n > 0 ? zu_ringbuf_append(&step->ring, bytes.data(), n) : 0;
}

int receive_step_read(receive_step *step, int max, int (*read)(void *ctx, uint8_t *buf, int n), void *ctx)
{
    // Straight into the ring: its free run after the head, then, when that
    // run was filled and there is room and want left, the run at its start.
    int left = std::min(receive_step_room(step), max);
    int total = 0;
    for (int run_no = 0; run_no < 2 && left > 0; ++run_no) {
        int run = 0;
        uint8_t *at = zu_ringbuf_space(&step->ring, &run);
        const int want = std::min(run, left);
        if (want <= 0)
            break;
        const int n = read(ctx, at, want);
        if (n < 0)
            return total > 0 ? total : n; // what came first is taken; the error shows at the next read
        zu_ringbuf_commit(&step->ring, n);
        total += n;
        left -= n;
        if (n < want)
            break;
    }
    return total;
}

step_result receive_step_one(receive_step *step)
{
    start_afresh(step);
    const int before = zu_ringbuf_available_data(&step->ring);
    int r;
    if (step->console.fn == nullptr) {
        r = parse_one(step);
    } else {
        const int shown = console_before(step);
        r = parse_one(step);
        console_after(step, shown, before - zu_ringbuf_available_data(&step->ring));
    }
    if (r == 1) {
        step->delivered = true;
        return step_result::message;
    }
    if (r == 0) {
        if (step->mode == receive_mode::link)
            frame_report(step->sink, {ev::frame_continues, step->assembly.length});
        return step_result::frame;
    }
    return zu_ringbuf_available_data(&step->ring) == before ? step_result::need_more : step_result::progressed;
}

step_result receive_step_take(receive_step *step)
{
    for (;;) {
        const step_result r = receive_step_one(step);
        if (r == step_result::message || r == step_result::need_more)
            return r;
    }
}

std::span<const uint8_t> receive_step_message(const receive_step *step)
{
    if (!step->delivered)
        return {};
    return step->assembly.buffer.first(static_cast<size_t>(step->assembly.length));
}

int receive_step_stored(const receive_step *step)
{
    return zu_ringbuf_available_data(&step->ring);
}

void receive_step_drop_stored(receive_step *step)
{
    zu_ringbuf_pop(&step->ring, nullptr, zu_ringbuf_available_data(&step->ring));
    console_forget(step);
}

void receive_step_set_console(receive_step *step, console_sink console)
{
    step->console = console;
    console_forget(step);
}

int receive_step_console_held(const receive_step *step)
{
    if (step->console.fn == nullptr)
        return 0;
    return zu_ringbuf_available_data(&step->ring) - step->console_shown;
}

int receive_step_console_flush(receive_step *step)
{
    if (step->console.fn == nullptr)
        return 0;
    console_before(step);
    const int stored = zu_ringbuf_available_data(&step->ring);
    const int held = stored - step->console_shown;
    if (held <= 0)
        return 0;
    show_stored(step, step->console_shown, stored);
    step->console_shown = stored;
    step->console_flushed = true;
    return held;
}

void receive_step_reset(receive_step *step)
{
    start_afresh(step);
    if (step->mode == receive_mode::link &&
        (step->assembly.length > 0 || step->assembly.mode == frame_assembly::taking))
        frame_report(step->sink, {ev::message_dropped});
    if (step->mode == receive_mode::link) {
        reassembly_reset(&step->assembly);
    } else {
        step->assembly.length = 0;
        step->assembly.mode = frame_assembly::await_start;
    }
    receive_step_drop_stored(step);
}
