// hexlog -- records the raw bytes arriving on a serial device as hex text in
// a file (serial_data.txt in the current directory unless -o names another),
// until ENTER, SIGINT, SIGTERM or SIGHUP, or until the port fails.
//
// usage: hexlog [-o FILE] [-b RATE] [--timestamps] [--] [DEVICE]
//        (DEVICE defaults to /dev/ttyUSB1, RATE to 115200)
//
// The line is set to RATE 8N1.  Every byte read is written to the file as
// "%02X " and nothing else; with --timestamps each read instead makes one
// line, its UTC time first.  The file goes through a buffered stream and is
// complete once it is closed, which every way of ending the capture does;
// only a file that closed with every byte written is reported as saved.  A
// write error on standard output (a pipe whose reader has gone: SIGPIPE is
// ignored) ends the capture too, with the file complete.  With -o - the
// capture goes to standard output and the status lines to standard error.
// A write past the file-size limit (SIGXFSZ is ignored) fails with EFBIG and
// ends the capture like any failed write: "serial_data.txt: File too large".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include <poll.h>
#include <unistd.h>

#include "qo_serial.h"
#include "options.h"
#include "tool_support.h"

namespace {

// What the command line asked for; the defaults are the tool's behaviour
// without options.
struct hexlog_args {
    const char *device = default_device;
    bool device_given = false;
    const char *output = "serial_data.txt"; // "-": standard output
    int baud = default_baud;
    bool timestamps = false;
};

constexpr option_def hexlog_options[] = {
    {'o', "output", "FILE", "write the capture to FILE (default serial_data.txt);\n"
                            "-: to standard output, the status lines to standard error",
     [](void *a, const char *v) {
         if (*v == '\0')
             return false;
         static_cast<hexlog_args *>(a)->output = v;
         return true;
     },
     "--output: bad value '{}'"},
    {'b', "baud", "RATE", "line speed in bits per second (default 115200)",
     [](void *a, const char *v) { return options_baud(v, &static_cast<hexlog_args *>(a)->baud); },
     "--baud: unsupported rate '{}'"},
    {0, "timestamps", nullptr, "start each read's hex on a new line after its UTC time",
     [](void *a, const char *) { return static_cast<hexlog_args *>(a)->timestamps = true; }, ""},
};

constexpr option_program hexlog_program = {
    .name = "hexlog",
    .usage = nullptr,
    .operands = "[--] [DEVICE]",
    .usage_note = tool_device_note,
    .error_hint = nullptr,
    .about = "Records the bytes arriving on DEVICE as hex text until ENTER, Ctrl-C, SIGTERM or SIGHUP.\n",
    .after = tool_device_only,
    .options = hexlog_options,
    .dash_is_operand = false,
    .errors_as_written = true,
    .operand = [](void *a, const char *arg) {
        auto *args = static_cast<hexlog_args *>(a);
        return tool_take_device(&args->device, &args->device_given, arg);
    },
};

constexpr int read_size = 1024;
constexpr int idle_wait_ms = 100; // longest wait while nothing is waiting; bytes arriving end it
// "2026-12-22T08:30:01.123456+00:00 ": the time a read starts its line with.
constexpr int stamp_size = 33;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// SIGINT, SIGTERM and SIGHUP end the capture like ENTER.  No SA_RESTART, so
// a signal cuts the idle wait short with EINTR and the loop sees the flag at
// once.  SIGPIPE is ignored: a reader of standard output that has gone is a
// write error, which ends the capture with the file complete.
void install_signal_handlers()
{
    struct sigaction action{};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : stop_signals)
        sigaction(sig, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit fails with EFBIG, which the capture
    // reports ("File too large"), instead of killing the tool.
    std::signal(SIGXFSZ, SIG_IGN);
}

// Standard input, watched for the line that ends the capture.  Once it is at
// end of file, closed or failing it is no longer watched: that is no ENTER.
struct enter_watch {
    bool active;
};

// Waits up to timeout_ms (0: just looks) for input on stdin or for bytes on
// the port, whichever comes first; a signal ends the wait early.  Returns
// true when a line feed has arrived on stdin.
bool enter_pressed(enter_watch *watch, int port_fd, int timeout_ms)
{
    pollfd pfds[2] = {{watch->active ? STDIN_FILENO : -1, POLLIN, 0}, {port_fd, POLLIN, 0}};
    if (poll(pfds, 2, timeout_ms) <= 0 || !watch->active || pfds[0].revents == 0)
        return false; // nothing yet, a signal, or only the port is ready
    if (pfds[0].revents & POLLNVAL) {
        watch->active = false;
        return false;
    }
    char input[256];
    ssize_t got = read(STDIN_FILENO, input, sizeof input);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return false;
    if (got <= 0) {
        watch->active = false;
        return false;
    }
    return std::memchr(input, '\n', static_cast<size_t>(got)) != nullptr;
}

// Writes the time now as "YYYY-MM-DDTHH:MM:SS.uuuuuu+00:00 " (UTC) at text;
// returns the count of characters, stamp_size.
int write_stamp(char *text)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char seconds[24];
    std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::snprintf(text, stamp_size + 1, "%s.%06ld+00:00 ", seconds, now.tv_nsec / 1000);
}

// Writes each of the count bytes as two uppercase hex digits and a space,
// after the time and before a line feed when stamped.  Returns true when
// the stream took it all; otherwise errno tells why.
bool write_hex(FILE *out, const unsigned char *data, int count, bool stamped)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    char text[stamp_size + 3 * read_size + 2];
    char *p = text;
    if (stamped)
        p += write_stamp(p);
    for (int i = 0; i < count; ++i) {
        *p++ = digits[data[i] >> 4];
        *p++ = digits[data[i] & 0x0F];
        *p++ = ' ';
    }
    if (stamped)
        *p++ = '\n';
    size_t size = static_cast<size_t>(p - text);
    return std::fwrite(text, 1, size, out) == size;
}

// Flushes and closes the capture file.  Returns 0, or the errno of the
// first failure (an earlier one given as cause wins).
int close_file(FILE *out, int cause)
{
    if (std::fflush(out) != 0 && cause == 0)
        cause = errno;
    if (std::fclose(out) != 0 && cause == 0)
        cause = errno;
    return cause;
}

} // namespace

int main(int argc, char **argv)
{
    tool_keep_standard_streams();
    hexlog_args args;
    const std::span<char *const> arguments(argv + 1, static_cast<size_t>(argc - 1));
    if (int status = options_parse(&hexlog_program, arguments, &args); status != options_run)
        return status;

    // "-o -": the capture goes to standard output and the status lines that
    // would go there go to standard error instead.
    const bool capture_to_stdout = std::strcmp(args.output, "-") == 0;
    const char *output_name = capture_to_stdout ? "standard output" : args.output;
    FILE *status = capture_to_stdout ? stderr : stdout;
    if (!capture_to_stdout)
        std::setvbuf(stdout, nullptr, _IOLBF, 0);

    install_signal_handlers();
    enter_watch watch{true};

    zu_serial_port port;
    if (tool_open_port(&port, args.device) != 0) {
        int cause = errno;
        std::fputs("Failed to initialize serial port\n", stderr);
        tool_report(args.device, cause);
        return -1;
    }
    if (tool_set_rate(&port, args.baud) != 0 || zu_serial_set_parity(&port, 8, 1, 'N') != 0) {
        int cause = errno;
        std::fprintf(stderr, "%s: cannot set the line to %d 8N1: %s\n", args.device, args.baud,
                     std::strerror(cause));
        close(port.fd);
        return -1;
    }

    FILE *out = capture_to_stdout ? stdout : std::fopen(args.output, "wb");
    if (out == nullptr) {
        int cause = errno;
        std::fputs("Failed to open output file\n", stderr);
        tool_report(output_name, cause);
        close(port.fd);
        return -1;
    }

    // The first failure of the capture and of the status lines' stream (a
    // failing standard error is not counted), as an errno; 0 while all is well.
    int file_cause = 0, stdout_cause = 0;
    auto status_written = [&](int result) {
        if (result < 0 && status == stdout && stdout_cause == 0)
            stdout_cause = errno;
    };
    status_written(std::fprintf(status, "Reading from serial port. Press ENTER to stop...\n"));

    long long total = 0;
    unsigned char buffer[read_size];
    while (!stop_requested && stdout_cause == 0) {
        int waiting = zu_serial_get_used_buffer_len(&port);
        if (waiting < 0) { // the device has gone
            int cause = errno;
            std::fputs("Error reading from serial port\n", stderr);
            tool_report(args.device, cause);
            break;
        }
        if (waiting == 0) {
            if (enter_pressed(&watch, port.fd, idle_wait_ms))
                break;
            continue;
        }
        status_written(std::fprintf(status, "used_len = %d; ", waiting));
        int got = zu_serial_read(&port, buffer, read_size);
        if (got < 0) {
            int cause = errno;
            std::fputs("Error reading from serial port\n", stderr);
            tool_report(args.device, cause);
            break;
        }
        total += got;
        status_written(std::fprintf(status, "Total bytes read: %lld\n", total));
        if (!write_hex(out, buffer, got, args.timestamps)) {
            file_cause = errno;
            break;
        }
        std::fprintf(stderr, capture_to_stdout ? "Wrote %d bytes to standard output\n" : "Wrote %d bytes to file\n",
                     got);
        if (enter_pressed(&watch, -1, 0))
            break;
    }

    file_cause = close_file(out, file_cause);
    close(port.fd);
    if (file_cause != 0) {
        tool_report(output_name, file_cause);
        return -1;
    }
    if (stdout_cause == 0) {
        std::fprintf(status, "Data capture stopped. Data saved to %s\n", output_name);
        if (status == stderr || (std::fflush(stdout) == 0 && !std::ferror(stdout)))
            return 0;
        stdout_cause = errno;
    }
    std::fprintf(stderr, "standard output: %s; the capture ended with %s complete\n",
                 std::strerror(stdout_cause), output_name);
    return -1;
}
