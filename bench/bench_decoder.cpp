// bench_decoder: the link decoder's cost per frame against a floor on the
// same bytes.
//
// Two streams of about 24 MB: clean frames of random messages (1 to 8192
// bytes), and the same frames damaged (a bit flipped in about one byte in
// 2,000, and after about one frame in 20 a burst of 1 to 400 garbage bytes,
// a third of them holding false 0x55 0xAA headers).  Each goes through a
// receive step with a ring of link_ring_size bytes as the receive thread
// drives it: make room, append as much as the ring has room for, then every
// frame that is ready, its events counted as the link counts them.  Trace off is the figure; trace on also formats each pass's
// lines and hands them to the trace writer (writing to /dev/null), which
// drops lines once its backlog is full, as it does on a link.
//
// The floor on the same bytes: zlib crc32 over the 236 checked bytes of
// every 240-byte block plus one copy of its 232 payload bytes -- the work no
// decoder can skip.  Beside it the same work through the link's ring (append,
// peek each block out, pop), to show what holding the bytes in a ring costs.
// Best of five runs each; figures in ns per frame sent (the clean stream's
// frame count, for both streams).
//
// With the console on, the bytes outside frames go to a link console of the
// default size, as a Link(console=True) keeps them: on the clean stream the
// console shows nothing, and the figure against the console off (the same
// stream, the same run) is what watching for it costs.
//
// Prints one JSON object on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <zlib.h>

#include "frame_codec.h"
#include "link.h"
#include "link_console.h"
#include "qo_ringbuffer.h"
#include "reassembly.h"
#include "receive_step.h"
#include "trace.h"

#include "bench_common.h"

namespace {

constexpr size_t target_bytes = 24u << 20;
constexpr int repeats = 5;

// What the receive thread's sink does per event: count it (relaxed atomic
// adds, one counter per kind here) and, with tracing on, append its lines.
struct counting_sink {
    std::atomic<uint64_t> counts[32]{};
    std::string *lines = nullptr;
};

void on_event(void *ctx, const frame_event &e)
{
    auto *c = static_cast<counting_sink *>(ctx);
    auto &n = c->counts[static_cast<int>(e.kind) & 31]; // one writer, as on a link
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (c->lines != nullptr)
        trace_append(c->lines, e);
}

struct decode_result {
    double seconds;
    long messages;
};

// What the link does with each run of console bytes: keep it, counting the
// bytes and what the buffer drops.
struct console_keeper {
    link_console console;
    uint64_t bytes = 0;
    uint64_t overflows = 0;
};

void on_console(void *ctx, std::span<const uint8_t> b)
{
    auto *k = static_cast<console_keeper *>(ctx);
    k->bytes += b.size();
    k->overflows += console_put(&k->console, b);
}

decode_result decode(const std::vector<uint8_t> &stream, bool trace, bool console = false)
{
    static uint8_t output[8192];
    counting_sink counter;
    std::string lines;
    if (trace)
        counter.lines = &lines;
    receive_step step;
    receive_step_init(&step, receive_mode::link, link_ring_size, output, frame_sink{on_event, &counter});
    console_keeper keeper;
    if (console) {
        console_open(&keeper.console, link_console_size);
        receive_step_set_console(&step, console_sink{on_console, &keeper});
    }
    long messages = 0;
    size_t pos = 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int room = receive_step_room(&step);
        const size_t take = std::min(static_cast<size_t>(room), stream.size() - pos);
        receive_step_feed(&step, std::span<const uint8_t>(stream).subspan(pos, take));
        pos += take;
        while (receive_step_take(&step) == step_result::message)
            ++messages;
        if (trace && !lines.empty()) {
            trace_submit(lines);
            lines.clear();
        }
        if (pos == stream.size() && take == 0)
            break;
    }
    double s = seconds_since(start);
    receive_step_free(&step);
    console_free(&keeper.console);
    return {s, messages};
}

volatile uint32_t floor_sink;

double floor_pass(const std::vector<uint8_t> &stream)
{
    static uint8_t output[8192];
    uint32_t acc = 0;
    size_t k = 0;
    auto start = std::chrono::steady_clock::now();
    for (size_t off = 0; off + frame_size <= stream.size(); off += frame_size, ++k) {
        const uint8_t *f = stream.data() + off;
        acc ^= static_cast<uint32_t>(crc32(0L, f, frame_crc_span));
        std::memcpy(output + (k % 35) * frame_payload_size, f + frame_payload_offset, frame_payload_size);
        acc ^= output[(k * 7) % 8192];
    }
    double s = seconds_since(start);
    floor_sink = acc;
    return s;
}

// The floor's work done the way the link holds the bytes: appended to a
// ring of link_ring_size as room allows, each 240-byte block peeked out into
// a frame buffer, checked, its payload copied, then popped.  What the ring
// itself costs, between the floor and the decoder.
double ring_floor_pass(const std::vector<uint8_t> &stream)
{
    static uint8_t output[8192];
    uint8_t frame[frame_size];
    zu_ringbuf ring{};
    zu_ringbuf_init(&ring, link_ring_size);
    uint32_t acc = 0;
    size_t k = 0, pos = 0;
    auto start = std::chrono::steady_clock::now();
    while (pos < stream.size() || zu_ringbuf_available_data(&ring) >= frame_size) {
        const int take = static_cast<int>(
            std::min(static_cast<size_t>(zu_ringbuf_available_space(&ring)), stream.size() - pos));
        zu_ringbuf_append(&ring, stream.data() + pos, take);
        pos += static_cast<size_t>(take);
        while (zu_ringbuf_peek(&ring, 0, frame, frame_size) == frame_size) {
            acc ^= static_cast<uint32_t>(crc32(0L, frame, frame_crc_span));
            std::memcpy(output + (k % 35) * frame_payload_size, frame + frame_payload_offset, frame_payload_size);
            acc ^= output[(k * 7) % 8192];
            zu_ringbuf_pop(&ring, nullptr, frame_size);
            ++k;
        }
        if (take == 0 && pos == stream.size())
            break;
    }
    double s = seconds_since(start);
    floor_sink = acc;
    zu_ringbuf_free(&ring);
    return s;
}

} // namespace

int main()
{
    // The results go to the original standard output; the decoder's trace
    // lines, written to file descriptor 1, to /dev/null.
    int results = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (results < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        std::perror("bench_decoder");
        return 1;
    }
    close(null);

    std::mt19937 rng(20261222);
    auto clean = clean_stream(rng, target_bytes);
    auto noisy = noisy_stream(clean, rng);
    const double frames = static_cast<double>(clean.size() / frame_size);

    // Best seconds: clean, noisy, floor clean, floor noisy, traced clean,
    // traced noisy, ring floor clean, ring floor noisy, console clean,
    // console noisy.
    double best[10] = {1e9, 1e9, 1e9, 1e9, 1e9, 1e9, 1e9, 1e9, 1e9, 1e9};
    long messages[2] = {0, 0};
    for (int i = 0; i < repeats; ++i) {
        auto c = decode(clean, false);
        auto n = decode(noisy, false);
        best[0] = std::min(best[0], c.seconds);
        best[1] = std::min(best[1], n.seconds);
        best[8] = std::min(best[8], decode(clean, false, true).seconds);
        best[9] = std::min(best[9], decode(noisy, false, true).seconds);
        best[2] = std::min(best[2], floor_pass(clean));
        best[3] = std::min(best[3], floor_pass(noisy));
        best[6] = std::min(best[6], ring_floor_pass(clean));
        best[7] = std::min(best[7], ring_floor_pass(noisy));
        best[4] = std::min(best[4], decode(clean, true).seconds);
        trace_drain(10000);
        best[5] = std::min(best[5], decode(noisy, true).seconds);
        trace_drain(10000);
        messages[0] = c.messages;
        messages[1] = n.messages;
    }
    auto ns = [frames](double s) { return s * 1e9 / frames; };
    char line[768];
    int len = std::snprintf(line, sizeof line,
                            "{\"frames\": %.0f, \"clean_bytes\": %zu, \"noisy_bytes\": %zu, "
                            "\"clean_ns\": %.1f, \"noisy_ns\": %.1f, "
                            "\"floor_clean_ns\": %.1f, \"floor_noisy_ns\": %.1f, "
                            "\"traced_clean_ns\": %.1f, \"traced_noisy_ns\": %.1f, "
                            "\"ring_floor_clean_ns\": %.1f, \"ring_floor_noisy_ns\": %.1f, "
                            "\"console_clean_ns\": %.1f, \"console_noisy_ns\": %.1f, "
                            "\"clean_messages\": %ld, \"noisy_messages\": %ld}\n",
                            frames, clean.size(), noisy.size(), ns(best[0]), ns(best[1]), ns(best[2]), ns(best[3]),
                            ns(best[4]), ns(best[5]), ns(best[6]), ns(best[7]), ns(best[8]), ns(best[9]),
                            messages[0], messages[1]);
    if (write(results, line, static_cast<size_t>(len)) != len)
        return 1;
    return 0;
}
