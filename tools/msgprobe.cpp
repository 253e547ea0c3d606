// msgprobe -- listens on a serial device until one framed message has
// arrived (or N with --count), tracing every header search and frame, and
// prints the length of each.
//
// usage: msgprobe [-b RATE] [--timeout SECONDS] [--count N] [--] [DEVICE]
//        (DEVICE defaults to /dev/ttyUSB1, RATE to 115200)
//
// The probe's decoder checks no CRC and no seq, so damaged frames are taken
// and their data counted.  Whatever arrives after the last message's last
// frame is dropped with the ring.  A line that hangs up or fails, or (with
// --timeout) a message that takes longer than SECONDS, ends the probe with
// an error line on standard error and status 1.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <span>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "receive_step.h"
#include "qo_serial.h"
#include "options.h"
#include "tool_support.h"
#include "trace.h"

namespace {

// What the command line asked for; the defaults are the probe's behaviour
// without options.
struct probe_args {
    const char *device = default_device;
    bool device_given = false;
    int baud = default_baud;
    double timeout = -1; // seconds to wait for each message; negative: no limit
    int count = 1;       // messages to wait for
};

constexpr option_def probe_options[] = {
    {'b', "baud", "RATE", "line speed in bits per second (default 115200)",
     [](void *a, const char *v) { return options_baud(v, &static_cast<probe_args *>(a)->baud); },
     "--baud: unsupported rate '{}'"},
    {0, "timeout", "SECONDS", "fail when one message takes longer than this to arrive\n"
                              "(counted for each message, from the end of the one before)",
     [](void *a, const char *v) { return options_seconds(v, 1e9, &static_cast<probe_args *>(a)->timeout); },
     "--timeout: bad value '{}'"},
    {0, "count", "N", "wait for N messages (default 1)",
     [](void *a, const char *v) {
         long n;
         if (!options_integer(v, 1, INT_MAX, &n))
             return false;
         static_cast<probe_args *>(a)->count = static_cast<int>(n);
         return true;
     },
     "--count: bad value '{}'"},
};

constexpr option_program msgprobe_program = {
    .name = "msgprobe",
    .usage = nullptr,
    .operands = "[--] [DEVICE]",
    .usage_note = tool_device_note,
    .error_hint = nullptr,
    .about = "Waits for framed messages on DEVICE, tracing every frame, and prints the length of each.\n",
    .after = tool_device_only,
    .options = probe_options,
    .dash_is_operand = false,
    .errors_as_written = true,
    .operand = [](void *a, const char *arg) {
        auto *args = static_cast<probe_args *>(a);
        return tool_take_device(&args->device, &args->device_given, arg);
    },
};

constexpr int ring_size = 4096;
constexpr int message_size = 4096;
constexpr unsigned poll_interval_us = 1000;

int read_port(void *ctx, uint8_t *buf, int n)
{
    return zu_serial_read(static_cast<zu_serial_port *>(ctx), buf, n);
}

// One read of at most one frame's worth of bytes into the step, then every
// complete frame it holds.  Returns 0 when the message is complete, -1 when
// more bytes are needed, -2 when the line has hung up or failed (errno
// tells why) and the step holds no complete message: frames that arrived
// before a hang-up still count.
int parse_serial_data(zu_serial_port *port, receive_step *step)
{
    // Read no more than the ring can take, so no chunk is read into nowhere;
    // a ring clogged with header-less bytes is emptied first.
    const int got = receive_step_read(step, frame_size, read_port, port);
    const int cause = errno;
    if (receive_step_take(step) == step_result::message)
        return 0;
    errno = cause;
    return got < 0 ? -2 : -1;
}

// Waits for one message into msg.  Returns 0 when it is complete, 1 after
// writing an error line on standard error: the line was lost, or no message
// was complete timeout seconds (when not negative) after the call.
int wait_for_message(zu_serial_port *port, receive_step *step, const probe_args *args)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(args->timeout);
    for (;;) {
        const int result = parse_serial_data(port, step);
        if (result == 0)
            return 0;
        if (result == -2) {
            int cause = errno != 0 ? errno : EIO;
            std::fputs("Error reading from serial port\n", stderr);
            tool_report(args->device, cause);
            return 1;
        }
        if (args->timeout >= 0 && clock::now() >= deadline) {
            std::fprintf(stderr, "%s: no message within %g %s\n", args->device, args->timeout,
                         args->timeout == 1 ? "second" : "seconds");
            return 1;
        }
        usleep(poll_interval_us);
    }
}

} // namespace

int main(int argc, char **argv)
{
    tool_keep_standard_streams();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    probe_args args;
    const std::span<char *const> arguments(argv + 1, static_cast<size_t>(argc - 1));
    if (int status = options_parse(&msgprobe_program, arguments, &args); status != options_run)
        return status;

    zu_serial_port port;
    if (tool_open_port(&port, args.device) != 0) {
        int cause = errno;
        std::fputs("Failed to initialize serial port\n", stderr);
        tool_report(args.device, cause);
        return 1;
    }
    if (args.baud != default_baud && tool_set_rate(&port, args.baud) != 0) {
        int cause = errno;
        std::fprintf(stderr, "%s: cannot set the line to %d bits per second: %s\n", args.device,
                     args.baud, std::strerror(cause));
        return 1;
    }

    uint8_t message[message_size];
    receive_step step;
    if (receive_step_init(&step, receive_mode::probe, ring_size, message, trace_print_sink()) != 0) {
        std::fputs("Failed to initialize ring buffer\n", stderr);
        return 1;
    }

    int status = 0;
    for (int n = 0; n < args.count && status == 0; ++n) {
        status = wait_for_message(&port, &step, &args);
        if (status == 0)
            std::printf("Parsed data length: %d\n", static_cast<int>(receive_step_message(&step).size()));
    }
    receive_step_free(&step);
    close(port.fd);
    return status;
}
