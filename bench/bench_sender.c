/* bench_sender: the peer of the receive benchmarks (bench/bench_turns.py),
 * in C so that the sender's own cost and jitter stay small and the same
 * whatever receiver is on the line.  Writes single-frame messages, each
 * tagged with its number and the CLOCK_MONOTONIC time just before the write
 * that carries it, so the receiver measures latency and loss itself.
 *
 *   bench_sender [-r RATE] [-n COUNT] [-s SIZE] LINE...
 *       LINE   a device path (opened raw) or fd:N, a descriptor inherited
 *              from the caller (e.g. a pseudo-terminal's master)
 *       -n     messages on each line, numbered 0 to COUNT-1 (default 1000)
 *       -r     messages a second on each line, the lines' writes spread
 *              evenly over each period; 0 (the default) is flat out: every
 *              line as fast as it takes them, many frames a write
 *       -s     bytes of each message, 16 to 231 (default 200): one frame
 *   On success prints one JSON line: the messages and bytes written, the
 *   first and last write times (ns) and the sender's CPU time.  Exit 1 when
 *   a line fails or stays full for 10 s, 2 on a usage error.
 *
 * The tag (little-endian, at the start of the message): tag u8 (0, a data
 * message), flags u8, 2 bytes padding, number u32, write time u64.
 * The frame: 0x55 0xAA, seq, len, 232 payload bytes (zero-padded), then the
 * CRC-32 (zlib's) of those 236 bytes, little-endian.
 *
 * One thread; descriptors are set non-blocking and waited on with poll. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

enum { frame_size = 240, payload_size = 232, crc_span = 236, chunk_frames = 273 /* 65520 bytes */ };
enum { stall_ms = 10000 };

struct line {
    int fd;
    uint32_t next;                   /* the next message number to put in buf */
    uint8_t buf[chunk_frames * frame_size];
    size_t off, len;                 /* bytes of buf written, bytes in buf */
};

static int64_t clock_ns(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void put_le(uint8_t *p, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

/* One single-frame data message numbered number, stamped t_ns, at out. */
static void make_frame(uint8_t *out, uint32_t number, int64_t t_ns, int size)
{
    memset(out, 0, frame_size);
    out[0] = 0x55;
    out[1] = 0xAA;
    out[2] = 0;
    out[3] = (uint8_t)size;
    put_le(out + 8, number, 4);
    put_le(out + 12, (uint64_t)t_ns, 8);
    put_le(out + crc_span, crc32(0L, out, crc_span), 4);
}

static int open_line(const char *name)
{
    int fd;
    if (strncmp(name, "fd:", 3) == 0) {
        fd = atoi(name + 3);
    } else {
        struct termios t;
        fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
        perror(name);
        return -1;
    }
    return fd;
}

/* Writes what l->buf holds from l->off; 0 when some or all went (or the
 * line is full for now), -1 when the line failed. */
static int write_some(struct line *l)
{
    const ssize_t n = write(l->fd, l->buf + l->off, l->len - l->off);
    if (n > 0)
        l->off += (size_t)n;
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
        return -1;
    return 0;
}

/* Writes all of l->buf, waiting while the line is full. */
static int write_all(struct line *l)
{
    while (l->off < l->len) {
        struct pollfd p = {l->fd, POLLOUT, 0};
        if (write_some(l) < 0)
            return -1;
        if (l->off < l->len && poll(&p, 1, stall_ms) == 0)
            return -1;
    }
    return 0;
}

/* Each message at its time: message k of line i at
 * start + (k * nlines + i) / (rate * nlines) seconds. */
static int paced(struct line *lines, int nlines, uint32_t count, double rate, int size, int64_t *first)
{
    const int64_t start = clock_ns(CLOCK_MONOTONIC);
    const double step_ns = 1e9 / (rate * nlines);
    for (uint64_t e = 0; e < (uint64_t)count * (uint64_t)nlines; ++e) {
        struct line *l = &lines[e % (uint64_t)nlines];
        const int64_t due = start + (int64_t)((double)e * step_ns);
        struct timespec ts = {(time_t)(due / 1000000000), (long)(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
        }
        const int64_t now = clock_ns(CLOCK_MONOTONIC);
        if (e == 0)
            *first = now;
        make_frame(l->buf, l->next++, now, size);
        l->off = 0;
        l->len = frame_size;
        if (write_all(l) < 0)
            return -1;
    }
    return 0;
}

/* Every line as fast as it takes them: a chunk of frames is stamped just
 * before its first write. */
static int flat_out(struct line *lines, int nlines, uint32_t count, int size, int64_t *first)
{
    struct pollfd *p = calloc((size_t)nlines, sizeof *p);
    int *which = calloc((size_t)nlines, sizeof *which);
    int rc = 0;
    *first = 0;
    if (p == NULL || which == NULL)
        rc = -1;
    while (rc == 0) {
        int waiting = 0;
        for (int i = 0; i < nlines; ++i) {
            struct line *l = &lines[i];
            if (l->off == l->len && l->next < count) { /* the next chunk */
                const int64_t now = clock_ns(CLOCK_MONOTONIC);
                uint32_t n = count - l->next < chunk_frames ? count - l->next : chunk_frames;
                for (uint32_t k = 0; k < n; ++k)
                    make_frame(l->buf + (size_t)k * frame_size, l->next++, now, size);
                l->off = 0;
                l->len = (size_t)n * frame_size;
                if (*first == 0)
                    *first = now;
            }
            if (l->off < l->len) {
                if (write_some(l) < 0) {
                    rc = -1;
                    break;
                }
                if (l->off < l->len || l->next < count) {
                    p[waiting] = (struct pollfd){l->fd, POLLOUT, 0};
                    which[waiting++] = i;
                }
            }
        }
        if (rc != 0 || waiting == 0)
            break;
        if (poll(p, (nfds_t)waiting, stall_ms) == 0)
            rc = -1;
    }
    free(p);
    free(which);
    return rc;
}

static int usage(void)
{
    fputs("usage: bench_sender [-r RATE] [-n COUNT] [-s SIZE] LINE...  (LINE: a path or fd:N)\n", stderr);
    return 2;
}

int main(int argc, char **argv)
{
    double rate = 0;
    long count = 1000, size = 200;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        char *end = NULL;
        if (strcmp(argv[i], "-r") == 0)
            rate = strtod(argv[i + 1], &end);
        else if (strcmp(argv[i], "-n") == 0)
            count = strtol(argv[i + 1], &end, 10);
        else if (strcmp(argv[i], "-s") == 0)
            size = strtol(argv[i + 1], &end, 10);
        if (end == NULL || *end != '\0')
            return usage();
    }
    const int nlines = argc - i;
    if (nlines < 1 || rate < 0 || count < 1 || count > UINT32_MAX || size < 16 || size >= payload_size)
        return usage();
    struct line *lines = calloc((size_t)nlines, sizeof *lines);
    if (lines == NULL)
        return 1;
    for (int k = 0; k < nlines; ++k)
        if ((lines[k].fd = open_line(argv[i + k])) < 0)
            return 1;

    int64_t first = 0;
    const int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    const int rc = rate > 0 ? paced(lines, nlines, (uint32_t)count, rate, (int)size, &first)
                            : flat_out(lines, nlines, (uint32_t)count, (int)size, &first);
    const int64_t last = clock_ns(CLOCK_MONOTONIC);
    if (rc != 0) {
        fprintf(stderr, "bench_sender: a line failed or stayed full: %s\n", strerror(errno));
        return 1;
    }
    const uint64_t messages = (uint64_t)count * (uint64_t)nlines;
    printf("{\"messages\": %llu, \"bytes\": %llu, \"first_ns\": %lld, \"last_ns\": %lld, \"cpu_s\": %.6f}\n",
           (unsigned long long)messages, (unsigned long long)(messages * frame_size), (long long)first,
           (long long)last, (double)(clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e9);
    return 0;
}
