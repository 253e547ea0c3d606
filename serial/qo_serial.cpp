// libqo-serial stand-in over Linux termios.  The port is opened non-blocking
// and stays so: reads return at once, writes wait for room with poll().  Only
// zu_serial_set_modem_line touches the modem lines, so pseudo-terminals work
// like real ports everywhere else.  Rates without a termios speed go through
// the kernel's termios2 (TCSETS2 with BOTHER).
#include "qo_serial.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// The kernel's termios2 (asm/termbits.h), which glibc's termios.h can't be
// included beside; TCGETS2 and TCSETS2 name it.
struct termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

namespace {

constexpr tcflag_t kernel_bother = 0010000; // CBAUD: the rate is in c_ospeed
constexpr int kernel_ibshift = 16;          // CBAUD << this: the input rate's field

// A write that makes no progress for this long fails.
constexpr std::chrono::milliseconds write_stall_limit{2000};

struct speed_entry {
    int rate;
    speed_t speed;
};

constexpr speed_entry speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

constexpr tcflag_t format_bits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
constexpr tcflag_t flow_iflags = IXON | IXOFF;

// Fails an operation: errno = cause, result -1.
int refuse(int cause)
{
    errno = cause;
    return -1;
}

// True for a handle whose init succeeded; otherwise errno is EBADF.
bool usable(const zu_serial_port *port)
{
    if (port != nullptr && port->fd >= 0)
        return true;
    errno = EBADF;
    return false;
}

// The checks every transfer makes on its arguments; errno tells a failure.
bool transfer_ok(const zu_serial_port *port, const unsigned char *buf, int size)
{
    if (!usable(port))
        return false;
    if (size < 0 || (buf == nullptr && size > 0)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

int apply(int fd, const termios &t)
{
    int rc;
    do
        rc = tcsetattr(fd, TCSANOW, &t);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

// True when the device took the character format and speeds asked for.
// Drivers silently keep what they can't do (a pty holds only 8 data bits
// without parity), and tcsetattr succeeds when any part of a change took.
bool took(int fd, const termios &want)
{
    termios got{};
    return tcgetattr(fd, &got) == 0 && (got.c_cflag & format_bits) == (want.c_cflag & format_bits) &&
           (got.c_cflag & CRTSCTS) == (want.c_cflag & CRTSCTS) &&
           (got.c_iflag & flow_iflags) == (want.c_iflag & flow_iflags) &&
           cfgetispeed(&got) == cfgetispeed(&want) && cfgetospeed(&got) == cfgetospeed(&want);
}

int get2(int fd, termios2 *t)
{
    return ioctl(fd, TCGETS2, t) == 0 ? 0 : -1;
}

int set2(int fd, const termios2 &t)
{
    int rc;
    do
        rc = ioctl(fd, TCSETS2, &t);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

// Puts the line back as a snapshot taken with get2 (speeds included, which
// tcsetattr can't say when they have no termios name), else as before.
void restore(int fd, bool have2, const termios2 &before2, const termios &before)
{
    if (!have2 || set2(fd, before2) != 0)
        apply(fd, before);
}

// How the line is left after each change: flow control is switched off by
// the open and kept as zu_serial_set_flow set it by every other change.
enum class flow : bool { off, keep };

// Every change of line settings goes through here: the caller's edit is
// applied to the current settings, then raw mode is imposed on top, so no
// call can leave echo, line editing, signals, CR/LF translation, output
// processing or flow control switched on.  The character format (data bits,
// parity, stop bits) and the speeds are left to the edit.  A change the
// device doesn't take whole is undone and fails.
template <typename Edit>
int set_line(int fd, Edit edit, flow keep = flow::keep)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return -1;
    const termios before = t;
    termios2 before2{};
    const bool have2 = get2(fd, &before2) == 0;
    edit(t);
    const tcflag_t flow_c = keep == flow::keep ? t.c_cflag & CRTSCTS : 0;
    const tcflag_t flow_i = keep == flow::keep ? t.c_iflag & flow_iflags : 0;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                   IXON | IXOFF | IXANY | IMAXBEL);
    t.c_oflag &= ~(OPOST | ONLCR | OCRNL | ONLRET);
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ISIG | IEXTEN);
    t.c_cflag &= ~CRTSCTS;
    t.c_cflag |= CLOCAL | CREAD | flow_c;
    t.c_iflag |= flow_i;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    int cause;
    if (apply(fd, t) != 0)
        cause = errno;
    else if (took(fd, t))
        return 0;
    else
        cause = EINVAL; // the driver kept part of the change
    restore(fd, have2, before2, before);
    errno = cause;
    return -1;
}

// A rate the driver runs at is taken when it is within 2 percent of the one
// asked for: a UART's divisor seldom hits a rate exactly, and a receiver
// samples well within that.
bool close_rate(speed_t got, int want)
{
    const long diff = std::labs(static_cast<long>(got) - want);
    return diff * 50 <= want;
}

// Any rate through termios2: both directions at rate, the rest as it is.
int set_custom_rate(int fd, int rate)
{
    termios2 t{};
    if (get2(fd, &t) != 0)
        return -1;
    const termios2 before = t;
    t.c_cflag &= ~(CBAUD | (CBAUD << kernel_ibshift));
    t.c_cflag |= kernel_bother | (kernel_bother << kernel_ibshift);
    t.c_ispeed = static_cast<speed_t>(rate);
    t.c_ospeed = static_cast<speed_t>(rate);
    int cause;
    termios2 got{};
    if (set2(fd, t) != 0)
        cause = errno;
    else if (get2(fd, &got) == 0 && close_rate(got.c_ospeed, rate) && close_rate(got.c_ispeed, rate))
        return 0;
    else
        cause = EINVAL;
    set2(fd, before);
    errno = cause;
    return -1;
}

int modem_bit(int ours)
{
    switch (ours) {
    case ZU_SERIAL_DTR: return TIOCM_DTR;
    case ZU_SERIAL_RTS: return TIOCM_RTS;
    case ZU_SERIAL_CTS: return TIOCM_CTS;
    case ZU_SERIAL_DSR: return TIOCM_DSR;
    case ZU_SERIAL_RI: return TIOCM_RI;
    case ZU_SERIAL_CD: return TIOCM_CD;
    default: return 0;
    }
}

int ioctl_retrying(int fd, unsigned long request, void *arg)
{
    int rc;
    do
        rc = ioctl(fd, request, arg);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Sleeps ms milliseconds, going on after a signal.
void sleep_ms(int ms)
{
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void set_format(termios &t, tcflag_t size, tcflag_t parity, tcflag_t stop)
{
    t.c_cflag &= ~format_bits;
    t.c_cflag |= size | parity | stop;
}

// True when the other end of the line has gone (a closed pty master, a
// pulled adapter): the kernel reports it as a hang-up or error on poll.
// errno is then EIO, unless poll itself failed and set its own.
bool line_gone(int fd)
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return true;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
        return false;
    errno = EIO;
    return true;
}

// Closes fd for a failed init and returns -1 with errno still at the cause.
int fail_closing(int fd)
{
    int cause = errno;
    close(fd);
    errno = cause;
    return -1;
}

// A port must never sit on standard input, output or error: a program
// started with one of them closed would get the port there and write its
// own output onto the line.  Moves fd to the lowest free descriptor from 3
// (close-on-exec kept) and returns it, or -1 with errno set and fd closed.
int above_standard_streams(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return fail_closing(fd);
    close(fd);
    return moved;
}

} // namespace

extern "C" {

int zu_serial_init(zu_serial_port *port, const char *device)
{
    if (port == nullptr)
        return refuse(EINVAL);
    port->fd = -1;
    if (device == nullptr)
        return refuse(EINVAL);
    int fd;
    do
        fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    if ((fd = above_standard_streams(fd)) < 0)
        return -1;
    auto line_115200_8n1 = [](termios &t) {
        set_format(t, CS8, 0, 0);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
    };
    if (!isatty(fd)) {
        errno = ENOTTY; // a regular file, /dev/null, a pipe
        return fail_closing(fd);
    }
    if (set_line(fd, line_115200_8n1, flow::off) != 0)
        return fail_closing(fd);
    port->fd = fd;
    return 0;
}

int zu_serial_read(zu_serial_port *port, unsigned char *buf, int size)
{
    if (!transfer_ok(port, buf, size))
        return -1;
    if (size == 0)
        return 0;
    for (;;) {
        ssize_t n = read(port->fd, buf, static_cast<size_t>(size));
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // Nothing read: either nothing is waiting, or the line has hung up
        // (a hung-up terminal reads as end of file, not as an error).
        return line_gone(port->fd) ? -1 : 0;
    }
}

int zu_serial_write(zu_serial_port *port, const unsigned char *buf, int size)
{
    if (!transfer_ok(port, buf, size))
        return -1;
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + write_stall_limit;
    int done = 0;
    while (done < size) {
        ssize_t n = write(port->fd, buf + done, static_cast<size_t>(size - done));
        if (n > 0) {
            done += static_cast<int>(n);
            deadline = clock::now() + write_stall_limit;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // The output buffer is full: wait for room, but not forever.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return refuse(ETIMEDOUT);
        pollfd p{port->fd, POLLOUT, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno != EINTR)
            return -1;
        if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return refuse(EIO);
    }
    return 0;
}

int zu_serial_set_baudrate(zu_serial_port *port, int baudrate)
{
    if (!usable(port))
        return -1;
    for (const speed_entry &e : speeds)
        if (e.rate == baudrate)
            return set_line(port->fd, [&](termios &t) {
                t.c_cflag &= ~CIBAUD; // the input at the output's rate, whatever it ran at
                cfsetispeed(&t, e.speed);
                cfsetospeed(&t, e.speed);
            });
    return refuse(EINVAL);
}

int zu_serial_set_parity(zu_serial_port *port, int databits, int stopbits, char parity)
{
    if (!usable(port))
        return -1;
    constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    if (databits < 5 || databits > 8 || stopbits < 1 || stopbits > 2)
        return refuse(EINVAL);
    tcflag_t parity_bits;
    switch (parity) {
    case 'N': case 'n': parity_bits = 0; break;
    case 'E': case 'e': parity_bits = PARENB; break;
    case 'O': case 'o': parity_bits = PARENB | PARODD; break;
    default: return refuse(EINVAL);
    }
    tcflag_t stop_bits = stopbits == 2 ? CSTOPB : 0;
    return set_line(port->fd, [&](termios &t) {
        set_format(t, sizes[databits - 5], parity_bits, stop_bits);
    });
}

int zu_serial_set_any_baudrate(zu_serial_port *port, int baudrate)
{
    if (!usable(port))
        return -1;
    if (baudrate < 1)
        return refuse(EINVAL);
    for (const speed_entry &e : speeds)
        if (e.rate == baudrate)
            return zu_serial_set_baudrate(port, baudrate);
    return set_custom_rate(port->fd, baudrate);
}

int zu_serial_get_baudrate(zu_serial_port *port)
{
    if (!usable(port))
        return -1;
    termios2 t{};
    if (get2(port->fd, &t) == 0)
        return static_cast<int>(t.c_ospeed);
    termios old{};
    if (tcgetattr(port->fd, &old) != 0)
        return -1;
    for (const speed_entry &e : speeds)
        if (e.speed == cfgetospeed(&old))
            return e.rate;
    return refuse(EINVAL);
}

int zu_serial_set_format(zu_serial_port *port, int databits, char parity, int stopbits)
{
    if (!usable(port))
        return -1;
    constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    if (databits < 5 || databits > 8)
        return refuse(EINVAL);
    tcflag_t parity_bits;
    switch (parity) {
    case 'N': case 'n': parity_bits = 0; break;
    case 'E': case 'e': parity_bits = PARENB; break;
    case 'O': case 'o': parity_bits = PARENB | PARODD; break;
    case 'M': case 'm': parity_bits = PARENB | CMSPAR | PARODD; break;
    case 'S': case 's': parity_bits = PARENB | CMSPAR; break;
    default: return refuse(EINVAL);
    }
    tcflag_t stop_bits;
    switch (stopbits) {
    case ZU_SERIAL_STOPBITS_1: stop_bits = 0; break;
    case ZU_SERIAL_STOPBITS_2: stop_bits = CSTOPB; break;
    case ZU_SERIAL_STOPBITS_1_5:
        // A UART sends 1.5 stop bits for CSTOPB with 5 data bits only.
        if (databits != 5)
            return refuse(EINVAL);
        stop_bits = CSTOPB;
        break;
    default: return refuse(EINVAL);
    }
    return set_line(port->fd, [&](termios &t) {
        set_format(t, sizes[databits - 5], parity_bits, stop_bits);
    });
}

int zu_serial_set_flow(zu_serial_port *port, int rtscts, int xonxoff)
{
    if (!usable(port))
        return -1;
    return set_line(port->fd, [&](termios &t) {
        t.c_cflag = rtscts ? t.c_cflag | CRTSCTS : t.c_cflag & ~CRTSCTS;
        t.c_iflag = xonxoff ? t.c_iflag | flow_iflags : t.c_iflag & ~flow_iflags;
    });
}

int zu_serial_set_modem_line(zu_serial_port *port, int line, int on)
{
    if (!usable(port))
        return -1;
    if (line != ZU_SERIAL_DTR && line != ZU_SERIAL_RTS)
        return refuse(EINVAL);
    int bit = modem_bit(line);
    if (ioctl_retrying(port->fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0)
        return -1;
    int now = 0;
    if (ioctl_retrying(port->fd, TIOCMGET, &now) != 0)
        return -1;
    if (((now & bit) != 0) != (on != 0))
        return refuse(EINVAL);
    return 0;
}

int zu_serial_get_modem_lines(zu_serial_port *port)
{
    if (!usable(port))
        return -1;
    int now = 0;
    if (ioctl_retrying(port->fd, TIOCMGET, &now) != 0)
        return -1;
    int lines = 0;
    for (int ours : {ZU_SERIAL_DTR, ZU_SERIAL_RTS, ZU_SERIAL_CTS, ZU_SERIAL_DSR, ZU_SERIAL_RI, ZU_SERIAL_CD})
        if ((now & modem_bit(ours)) != 0)
            lines |= ours;
    return lines;
}

int zu_serial_set_break(zu_serial_port *port, int on)
{
    if (!usable(port))
        return -1;
    return ioctl_retrying(port->fd, on ? TIOCSBRK : TIOCCBRK, nullptr) == 0 ? 0 : -1;
}

int zu_serial_send_break(zu_serial_port *port, int duration_ms)
{
    if (!usable(port))
        return -1;
    if (duration_ms < 0 || duration_ms > 60000)
        return refuse(EINVAL);
    if (zu_serial_set_break(port, 1) != 0)
        return -1;
    sleep_ms(duration_ms);
    return zu_serial_set_break(port, 0);
}

int zu_serial_get_used_buffer_len(zu_serial_port *port)
{
    if (!usable(port))
        return -1;
    int waiting = 0;
    if (ioctl(port->fd, FIONREAD, &waiting) != 0)
        return -1;
    // A pty slave whose master has closed may still report 0 waiting.
    if (waiting == 0 && line_gone(port->fd))
        return -1;
    return waiting;
}

} // extern "C"
