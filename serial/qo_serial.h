/* qo_serial.h -- the serial port operations framelink, msgprobe and hexlog
 * call (libqo-serial).
 *
 * The bundled libqo-serial is a stand-in over Linux termios; a platform
 * library with the same operations can replace it at build time.
 *
 * The caller allocates a zu_serial_port and passes it to every operation;
 * zu_serial_init sets up every member the other operations use.  fd is the
 * open device's file descriptor (-1 after a failed init), never 0, 1 or 2;
 * a caller may close the port by calling close() on it.  Every operation
 * returns a negative value on a handle whose init failed.  A failing
 * operation leaves errno at its cause.
 *
 * Thread rules: one reader (zu_serial_read, zu_serial_get_used_buffer_len)
 * and one writer (zu_serial_write) may use one handle at the same time.
 * Line settings (set_baudrate, set_parity, set_any_baudrate, set_format,
 * set_flow) are not to be changed while another thread uses the handle; the
 * modem lines and break (set_modem_line, get_modem_lines, set_break,
 * send_break) may be, since they leave the line settings as they are.
 *
 * Every setting is read back from the driver after it is made: a driver
 * that keeps part of a change (a pseudo-terminal holds only 8 data bits
 * without parity) fails the call with EINVAL and the line is put back as it
 * was.  Flow control, once set with zu_serial_set_flow, stays as set through
 * every other change of line settings.
 */
#ifndef QO_SERIAL_H
#define QO_SERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zu_serial_port {
    int fd; /* open device, or -1 */
} zu_serial_port;

/* Stop bits for zu_serial_set_format. */
enum {
    ZU_SERIAL_STOPBITS_1 = 1,
    ZU_SERIAL_STOPBITS_2 = 2,
    ZU_SERIAL_STOPBITS_1_5 = 3 /* with 5 data bits only, as a UART sends it */
};

/* Modem lines, as bits of zu_serial_get_modem_lines' result; DTR and RTS
   are the two zu_serial_set_modem_line drives. */
enum {
    ZU_SERIAL_DTR = 1 << 0,
    ZU_SERIAL_RTS = 1 << 1,
    ZU_SERIAL_CTS = 1 << 2,
    ZU_SERIAL_DSR = 1 << 3,
    ZU_SERIAL_RI = 1 << 4,
    ZU_SERIAL_CD = 1 << 5
};

int zu_serial_init(zu_serial_port *port, const char *device);
/* Opens device for reading and writing (never as the controlling terminal)
   and sets it to raw mode at 115200 bits per second, 8 data bits, no parity,
   1 stop bit, no flow control, modem lines ignored.  The descriptor is
   close-on-exec and never one of the standard streams 0, 1 or 2: a device
   that opens there (a program started with standard output closed) is moved
   to the lowest free descriptor from 3.  Returns 0 when the port is open and
   ready.  Returns non-zero when the path is missing, can't be opened or is
   not a terminal; fd is then -1, nothing stays open and errno tells why:
   ENOENT (no such path), EACCES (no permission), EISDIR (a directory),
   ENOTTY (not a terminal: a regular file, /dev/null), EINVAL (a null
   argument, or a terminal that doesn't take 115200 8N1), or what open(2)
   or tcsetattr(3) reported. */

int zu_serial_read(zu_serial_port *port, unsigned char *buf, int size);
/* Reads up to size bytes of what has arrived, without waiting.  Returns the
   count placed in buf (never above size), 0 when nothing is waiting, or a
   negative value on error, with errno set: EIO for a line whose other end
   has gone (a hang-up), otherwise what read(2) reported. */

int zu_serial_write(zu_serial_port *port, const unsigned char *buf, int size);
/* Writes all size bytes, waiting while the kernel's output buffer is full;
   2 seconds without progress is a failure.  Returns 0 when every byte was
   written, non-zero otherwise, with errno set: ETIMEDOUT for the stall, EIO
   for a line that has hung up, otherwise what write(2) or poll(2) reported;
   bytes written before a failure stay written. */

int zu_serial_set_baudrate(zu_serial_port *port, int baudrate);
/* Sets input and output speed to one of the standard rates (50 to 4000000
   bits per second).  Returns 0, or -1 for a rate that has no termios speed
   or when the device doesn't take it; the line is then left as it was. */

int zu_serial_set_parity(zu_serial_port *port, int databits, int stopbits, char parity);
/* Sets the character format: databits 5 to 8, stopbits 1 or 2, parity 'N'
   (none), 'E' (even) or 'O' (odd), either case.  Returns 0, or -1 for an
   argument out of range or when the device doesn't take the format whole
   (a pseudo-terminal holds only 8 data bits without parity); the line is
   then left as it was. */

int zu_serial_set_any_baudrate(zu_serial_port *port, int baudrate);
/* Sets input and output speed to any rate from 1 bit per second up: the
   standard rates as zu_serial_set_baudrate does, any other through the
   driver's own divisor (termios2, BOTHER).  The rate is read back; a driver
   that runs more than 2 percent away from it fails the call.  Returns 0, or
   -1 with errno EINVAL for a rate below 1 or one the driver doesn't take
   (then the line is left as it was), or what the driver reported. */

int zu_serial_get_baudrate(zu_serial_port *port);
/* The output speed the line runs at, in bits per second, as the driver
   reports it, or -1 with errno set. */

int zu_serial_set_format(zu_serial_port *port, int databits, char parity, int stopbits);
/* Sets the character format: databits 5 to 8; parity 'N' (none), 'E'
   (even), 'O' (odd), 'M' (mark) or 'S' (space), either case; stopbits one
   of ZU_SERIAL_STOPBITS_1, _2 or _1_5 (1.5 only with 5 data bits).  Returns
   0, or -1 with errno EINVAL for an argument out of range or a format the
   device doesn't take whole; the line is then left as it was. */

int zu_serial_set_flow(zu_serial_port *port, int rtscts, int xonxoff);
/* Switches hardware (RTS/CTS) and software (XON/XOFF, both directions) flow
   control on (non-zero) or off (0).  zu_serial_init leaves both off.
   Returns 0, or -1 with errno EINVAL when the driver doesn't keep the
   change; the line is then left as it was. */

int zu_serial_set_modem_line(zu_serial_port *port, int line, int on);
/* Raises (on non-zero) or drops (0) ZU_SERIAL_DTR or ZU_SERIAL_RTS and reads
   the line back.  Returns 0, or -1 with errno: EINVAL for another line, or
   one the driver left as it was; ENOTTY for a device without modem lines (a
   pseudo-terminal); otherwise what ioctl(2) reported. */

int zu_serial_get_modem_lines(zu_serial_port *port);
/* The modem lines that are up, as ZU_SERIAL_* bits, or -1 with errno set
   (ENOTTY for a device without modem lines). */

int zu_serial_set_break(zu_serial_port *port, int on);
/* Starts (on non-zero) or ends (0) a break condition on the line: the
   output held at space until it is ended.  Returns 0, or -1 with errno set
   by ioctl(2). */

int zu_serial_send_break(zu_serial_port *port, int duration_ms);
/* Holds a break on the line for duration_ms milliseconds (0 to 60000),
   waiting meanwhile, then ends it.  Returns 0, or -1 with errno: EINVAL for
   a duration out of range, otherwise what ioctl(2) reported (the break is
   ended in any case). */

int zu_serial_get_used_buffer_len(zu_serial_port *port);
/* Number of received bytes waiting to be read, or a negative value on error,
   with errno set as for zu_serial_read (EIO for a line that has hung up). */

#ifdef __cplusplus
}
#endif

#endif /* QO_SERIAL_H */
