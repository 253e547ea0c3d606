// tool_support.h -- what msgprobe and hexlog share besides their option
// parser (options.h): the default device, opening it beside other
// programs, the standard streams they keep open, and the form of their
// error lines.
//
// Thread rules: none; main calls these before the tool starts its work.
#ifndef FRAMELINK_TOOL_SUPPORT_H
#define FRAMELINK_TOOL_SUPPORT_H

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "baud_rates.h"
#include "qo_serial.h"

inline constexpr const char *default_device = "/dev/ttyUSB1";
inline constexpr int default_baud = 115200;

// After the usage line of each tool, in its help and its usage errors.
inline constexpr const char *tool_device_note = "DEVICE defaults to /dev/ttyUSB1.\n";
// The end of both tools' help: they read a device on this machine only.
inline constexpr const char *tool_device_only =
    "\nDEVICE is a serial device's path; lines on other hosts (socket://,\n"
    "rfc2217://) are for the framelink command and module.\n";

// The operand both tools take: one DEVICE.  *device is set once; a second
// operand is refused.
inline const char *tool_take_device(const char **device, bool *given, const char *arg)
{
    if (*given)
        return "unexpected argument '{}'";
    *device = arg;
    *given = true;
    return nullptr;
}

// Sets the port to rate: a standard rate as it always was set, any other
// through the driver's own divisor.  0, or -1 with errno set.
inline int tool_set_rate(zu_serial_port *port, int rate)
{
    return standard_baud_rate(rate) ? zu_serial_set_baudrate(port, rate) : zu_serial_set_any_baudrate(port, rate);
}

inline void tool_report(const char *what, int cause)
/* Writes "WHAT: reason" on standard error, the reason being
   strerror(cause): "/dev/ttyUSB1: Permission denied". */
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(cause));
}

inline int tool_open_port(zu_serial_port *port, const char *device)
/* Opens device as zu_serial_init does, then takes a shared lock on it: a
   device that another program holds with the exclusive lock (a Link, a
   framelink command, pyserial's exclusive=True) is refused with EBUSY and
   nothing stays open, so its bytes stay its holder's.  The shared lock is
   kept while the port is open: the tools may share a device with each
   other, and an exclusive open that comes later is refused in turn.  A
   device that can't be locked at all opens as when nobody holds it.
   Returns 0, or non-zero with errno telling why and port->fd -1. */
{
    if (zu_serial_init(port, device) != 0)
        return -1;
    if (flock(port->fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK)
        return 0;
    close(port->fd);
    port->fd = -1;
    errno = EBUSY;
    return -1;
}

inline void tool_keep_standard_streams()
/* Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
   no file or port the tool opens later lands there and takes its own output
   (a tool started with `>&-`).  Call it first. */
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower ones are open by now, so this is normally fd itself.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd > fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

#endif // FRAMELINK_TOOL_SUPPORT_H
