// msgprobe -- listens on a serial device until one framed message has
// arrived, tracing every header search and frame, and prints its length.
//
// usage: msgprobe [DEVICE]      (DEVICE defaults to /dev/ttyUSB1)
//
// The probe's decoder checks no CRC and no seq, so damaged frames are taken
// and their data counted.  One run takes exactly one message; whatever
// arrives after its last frame is dropped with the ring.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "frame_codec.h"
#include "qo_ringbuffer.h"
#include "qo_serial.h"
#include "tool_args.h"
#include "trace.h"

namespace {

constexpr int ring_size = 4096;
constexpr int message_size = 4096;
constexpr unsigned poll_interval_us = 1000;

// One read of at most one frame's worth of bytes into the ring, then every
// complete frame the ring holds.  Returns 0 when the message is complete,
// -1 when more bytes are needed.
int parse_serial_data(zu_serial_port *port, zu_ringbuf *ring, frame_assembly *msg)
{
    uint8_t chunk[frame_size];
    // Read no more than the ring can take, so no chunk is read into nowhere;
    // a ring clogged with header-less bytes is emptied first.
    int room = std::min(frame_ring_make_room(ring, frame_size), frame_size);
    if (room > 0) {
        int got = zu_serial_read(port, chunk, room);
        if (got > 0)
            zu_ringbuf_append(ring, chunk, got);
    }
    for (;;) {
        int result = probe_parse_frame(ring, msg, trace_print_sink());
        if (result == 1)
            return 0;
        if (result == -1)
            return -1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const char *device;
    if (int status = tool_parse_args(argc, argv, "msgprobe", &device); status >= 0)
        return status;

    zu_serial_port port;
    if (zu_serial_init(&port, device) != 0) {
        std::fputs("Failed to initialize serial port\n", stderr);
        return 1;
    }

    zu_ringbuf ring{};
    if (zu_ringbuf_init(&ring, ring_size) != 0) {
        std::fputs("Failed to initialize ring buffer\n", stderr);
        return 1;
    }

    uint8_t message[message_size];
    frame_assembly msg{.buffer = message};

    while (parse_serial_data(&port, &ring, &msg) != 0)
        usleep(poll_interval_us);

    std::printf("Parsed data length: %d\n", msg.length);
    zu_ringbuf_free(&ring);
    return 0;
}
