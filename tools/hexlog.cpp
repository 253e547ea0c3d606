// hexlog -- records the raw bytes arriving on a serial device as hex text in
// serial_data.txt in the current directory, until ENTER, SIGINT or SIGTERM,
// or until the port fails.
//
// usage: hexlog [DEVICE]      (DEVICE defaults to /dev/ttyUSB1)
//
// The line is set to 115200 8N1.  Every byte read is written to the file as
// "%02X " and nothing else; the file goes through a buffered stream and is
// complete once it is closed, which every way of ending the capture does.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "qo_serial.h"
#include "tool_args.h"

namespace {

constexpr const char *output_name = "serial_data.txt";
constexpr int read_size = 1024;
constexpr int idle_wait_ms = 100; // longest wait while nothing is waiting; bytes arriving end it

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// SIGINT and SIGTERM end the capture like ENTER.  No SA_RESTART, so a signal
// cuts the idle wait short with EINTR and the loop sees the flag at once.
void install_stop_handlers()
{
    struct sigaction action{};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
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

// Writes each of the count bytes as two uppercase hex digits and a space.
void write_hex(FILE *out, const unsigned char *data, int count)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    char text[3 * read_size];
    for (int i = 0; i < count; ++i) {
        text[3 * i] = digits[data[i] >> 4];
        text[3 * i + 1] = digits[data[i] & 0x0F];
        text[3 * i + 2] = ' ';
    }
    std::fwrite(text, 1, static_cast<size_t>(3 * count), out);
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const char *device;
    if (int status = tool_parse_args(argc, argv, "hexlog", &device); status >= 0)
        return status;

    install_stop_handlers();
    // Decided before the port opens: with descriptor 0 closed, the port may
    // be given it, and it must not be mistaken for standard input.
    enter_watch watch{fcntl(STDIN_FILENO, F_GETFD) != -1};

    int total = 0;
    zu_serial_port port;
    if (zu_serial_init(&port, device) != 0) {
        std::fputs("Failed to initialize serial port\n", stderr);
        return -1;
    }
    zu_serial_set_baudrate(&port, 115200);
    zu_serial_set_parity(&port, 8, 1, 'N');

    FILE *out = std::fopen(output_name, "wb");
    if (out == nullptr) {
        std::fputs("Failed to open output file\n", stderr);
        close(port.fd);
        return -1;
    }

    std::printf("Reading from serial port. Press ENTER to stop...\n");

    unsigned char buffer[read_size];
    while (!stop_requested) {
        int waiting = zu_serial_get_used_buffer_len(&port);
        if (waiting < 0) { // the device has gone
            std::fputs("Error reading from serial port\n", stderr);
            break;
        }
        if (waiting == 0) {
            if (enter_pressed(&watch, port.fd, idle_wait_ms))
                break;
            continue;
        }
        std::printf("used_len = %d; ", waiting);
        int got = zu_serial_read(&port, buffer, read_size);
        if (got < 0) {
            std::fputs("Error reading from serial port\n", stderr);
            break;
        }
        total += got;
        std::printf("Total bytes read: %d\n", total);
        write_hex(out, buffer, got);
        std::fprintf(stderr, "Wrote %d bytes to file\n", got);
        if (enter_pressed(&watch, -1, 0))
            break;
    }

    std::fclose(out);
    close(port.fd);
    std::printf("Data capture stopped. Data saved to %s\n", output_name);
    return 0;
}
