// The serial library over a pseudo-terminal: the test holds the master end
// and plays the peer, the library opens the slave by its path.
#include "qo_serial.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<unsigned char>;

// A pty holds only 8 data bits without parity, so the format tests also look
// at what the library asked for: this tcsetattr stands in front of the C
// library's and records every request (only the main thread sets lines).
namespace {
// The list grows across tests, so a test that looks at it clears it just before the call it
// examines and then reads index 0, the first thing that call asked for.
std::vector<termios> requests;
} // namespace

// The dynamic linker looks in the test program before the C library, so calls that resolve the
// name dynamically land here. extern "C" keeps the symbol name unmangled, without which nothing
// would be intercepted. The tests' own calls are recorded too.
extern "C" int tcsetattr(int fd, int action, const termios *t)
{
    using real_fn = int (*)(int, int, const termios *);
    // RTLD_NEXT searches the objects after this one and so finds the C library's function; looking
    // the name up from the start would find this wrapper again and recurse without end. The static
    // does the lookup once.
    static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    // A copy is taken before the real call because a driver may alter what it is given, and
    // tcsetattr reports success when any part of the request took effect.
    requests.push_back(*t);
    return real(fd, action, t);
}

namespace {

using namespace std::chrono_literals;

// Guards against a hung test only; nothing asserts on speed.
constexpr int patience_ms = 5000;

// Sole owner of one descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice, and the second close could hit a descriptor opened in between.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    // Also called in mid-test to drop one end of the pty early. Setting -1 afterwards makes a
    // second call, or the destructor, do nothing.
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// The standard fixes the output of mt19937 for a given seed, so each run sends the same bytes and
// a failure can be repeated. Different seeds give the two directions of a link different data.
Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

// Reads n bytes from fd, stopping early when nothing arrives for a while.
Bytes read_fd(int fd, size_t n)
{
    Bytes got;
    unsigned char chunk[4096];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The time limit applies to each wait, not to the whole transfer, so a slow but steady
        // sender is read to the end.
        if (poll(&p, 1, patience_ms) <= 0)
            break;
        // Asking for no more than is still missing leaves surplus bytes queued, where a later
        // FIONREAD can count them.
        ssize_t k = read(fd, chunk, std::min(sizeof chunk, n - got.size()));
        // The master is non-blocking, so a read can still find nothing after poll; going round
        // again waits afresh instead of ending the transfer.
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file, or an error such as EIO once no one holds the slave, ends the read. The
        // caller gets the bytes so far and notices the shortfall by comparing.
        if (k <= 0)
            break;
        got.insert(got.end(), chunk, chunk + k);
    }
    return got;
}

// Returns true only when all the data was accepted; on false an unknown part of it may already
// have been sent.
bool write_fd(int fd, const Bytes &data)
{
    size_t done = 0;
    while (done < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, patience_ms) <= 0)
            return false;
        // A non-blocking write may take only part of the data. If 4096 of 10000 bytes go in, done
        // becomes 4096 and the next round offers the remaining 5904.
        ssize_t k = write(fd, data.data() + done, data.size() - done);
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// Reads n bytes through the port as the callers do, polling with short
// sleeps; every single read must stay within the capacity.
Bytes read_port(zu_serial_port &port, size_t n, int capacity)
{
    Bytes got;
    Bytes chunk(static_cast<size_t>(capacity));
    // The deadline is pushed back each time bytes arrive, so it limits silence rather than total
    // time.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    while (got.size() < n && std::chrono::steady_clock::now() < give_up) {
        // The full capacity is offered even when fewer bytes are missing, so the result can be
        // longer than n. Comparing it with the expected data therefore also exposes surplus bytes.
        int k = zu_serial_read(&port, chunk.data(), capacity);
        // A count above the capacity would make the insert below run past the end of chunk, so the
        // loop stops here. ADD_FAILURE is used because gtest's fatal assertions only work in
        // functions returning void.
        if (k < 0 || k > capacity) {
            ADD_FAILURE() << "zu_serial_read returned " << k << " for capacity " << capacity;
            break;
        }
        // Zero means that nothing is waiting at the moment, not that the stream has ended.
        if (k == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        got.insert(got.end(), chunk.begin(), chunk.begin() + k);
        give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    }
    return got;
}

// Settings belong to the terminal, not to the descriptor, so any open descriptor of the slave
// shows the same line. If the query fails, the test is marked failed and a zeroed struct comes
// back.
termios line_of(int fd)
{
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

// Compares field by field because the bytes between or after the fields need not be equal. The
// control characters include VMIN and VTIME, so a change to the read timing counts as a
// difference.
bool same_line(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// The iterator's own descriptor is counted too. It adds the same amount each time, so only the
// difference between two calls means anything.
int open_fd_count()
{
    int n = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Gives each test a fresh pty pair, so line settings and queued bytes can't leak from one test
// into the next.
class SerialPty : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master.fd, &slave.fd, nullptr, nullptr, nullptr), 0);
        // Without this, a read or write on the master could block after poll and get past the
        // patience limit.
        ASSERT_EQ(fcntl(master.fd, F_SETFL, O_NONBLOCK), 0);
        // ttyname returns a pointer to static storage, so the path is copied into a string at
        // once.
        path = ttyname(slave.fd);
    }
    void TearDown() override
    {
        // The port is a plain struct that closes nothing by itself, unlike master and slave, whose
        // destructors do it.
        if (port.fd >= 0)
            close(port.fd);
    }
    // Opens the port on the slave; from then on it is the slave's only holder.
    void open_port()
    {
        ASSERT_EQ(zu_serial_init(&port, path.c_str()), 0);
        ASSERT_GE(port.fd, 0);
        // Dropped only after the port is open: if the slave had no holder in between, the master
        // would see a hang-up.
        slave.reset();
    }

    Fd master, slave;
    std::string path;
    zu_serial_port port{-1};
};

TEST_F(SerialPty, InitLeavesTheLineRawAt115200_8N1)
{
    // Start from a cooked line with flow control, 2 stop bits and 9600 bits
    // per second, so nothing passes by accident of defaults.
    termios cooked = line_of(slave.fd);
    cooked.c_iflag |= ICRNL | INLCR | IGNCR | ISTRIP | INPCK | IXON | IXOFF | IXANY;
    cooked.c_oflag |= OPOST | ONLCR | OCRNL;
    cooked.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    cooked.c_cflag = (cooked.c_cflag & ~CLOCAL) | PARODD | CSTOPB | CRTSCTS;
    // These differ from the 0 and 0 expected after opening, so values left untouched would fail
    // the test.
    cooked.c_cc[VMIN] = 1;
    cooked.c_cc[VTIME] = 5;
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(tcsetattr(slave.fd, TCSANOW, &cooked), 0);

    // The call that set up the cooked line went through the recorder as well and must not be
    // counted as a request of the library.
    requests.clear();
    open_port();
    termios t = line_of(port.fd);
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                           IXOFF | IXANY),
              0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    // With VMIN and VTIME both 0, a read returns at once with whatever is there.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // The pty forces these two, so the request must show them.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].c_cflag & (CSIZE | PARENB), tcflag_t(CS8));

    EXPECT_NE(fcntl(port.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(port.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(SerialPty, EveryByteValuePassesUnchangedBothWays)
{
    open_port();
    Bytes up(256), down(256);
    // The 256 values include those a cooked line acts on, such as carriage return, newline, XON,
    // XOFF and the interrupt character. The second block runs backwards, so an echo of the first
    // (0, 1, 2 and on) can't pass for it (255, 254, 253 and on).
    for (int i = 0; i < 256; ++i) {
        up[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
        down[static_cast<size_t>(i)] = static_cast<unsigned char>(255 - i);
    }
    ASSERT_TRUE(write_fd(master.fd, up));
    // A capacity of 240 is below 256, so the data needs at least two reads.
    EXPECT_EQ(read_port(port, 256, 240), up);
    // An echo of what the peer sent would reach the master ahead of this.
    ASSERT_EQ(zu_serial_write(&port, down.data(), 256), 0);
    EXPECT_EQ(read_fd(master.fd, 256), down);
    // Output processing that turned newline into two characters would leave bytes over here.
    // Starting from -1 makes a count that was never filled in fail.
    int left = -1;
    ASSERT_EQ(ioctl(master.fd, FIONREAD, &left), 0);
    EXPECT_EQ(left, 0);
}

TEST_F(SerialPty, ReadReturnsAtOnceAndNeverAboveCapacity)
{
    open_port();
    unsigned char buf[8];
    EXPECT_EQ(zu_serial_read(&port, buf, sizeof buf), 0);
    // A capacity of zero is a valid request and gives 0, not an error.
    EXPECT_EQ(zu_serial_read(&port, buf, 0), 0);
    Bytes sent = random_bytes(100, 1);
    ASSERT_TRUE(write_fd(master.fd, sent));
    // At 7 bytes a time, 100 bytes take at least 15 reads: 14 full ones make 98 and the last
    // brings 2.
    EXPECT_EQ(read_port(port, 100, 7), sent);
    EXPECT_EQ(zu_serial_read(&port, buf, sizeof buf), 0);
}

TEST_F(SerialPty, WaitingCountFollowsThePeer)
{
    open_port();
    EXPECT_EQ(zu_serial_get_used_buffer_len(&port), 0);
    // The smaller second round shows that the count is what is waiting now: a running total would
    // reach 305 instead of 5.
    for (int n : {300, 5}) {
        ASSERT_TRUE(write_fd(master.fd, random_bytes(static_cast<size_t>(n), 2)));
        // Bytes reach the slave asynchronously: wait until all are counted.
        int waiting = 0;
        // One try per millisecond of sleep makes patience_ms serve as a rough time limit as well.
        for (int tries = 0; tries < patience_ms && waiting < n; ++tries) {
            waiting = zu_serial_get_used_buffer_len(&port);
            ASSERT_GE(waiting, 0);
            ASSERT_LE(waiting, n);
            if (waiting < n)
                std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(waiting, n);
        EXPECT_EQ(read_port(port, static_cast<size_t>(n), 1024).size(), static_cast<size_t>(n));
        EXPECT_EQ(zu_serial_get_used_buffer_len(&port), 0);
    }
}

TEST_F(SerialPty, LineReportsErrorsOnceThePeerHasGone)
{
    open_port();
    // Closing the only master hangs up the slave. Reads must then fail rather than give 0, or a
    // caller that polls could not tell a lost peer from a quiet one.
    master.reset();
    unsigned char buf[16] = {};
    // Cleared before each call so that a value left by an earlier failure can't satisfy the check.
    errno = 0;
    EXPECT_LT(zu_serial_read(&port, buf, sizeof buf), 0);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_LT(zu_serial_get_used_buffer_len(&port), 0);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_NE(zu_serial_write(&port, buf, sizeof buf), 0);
    EXPECT_EQ(errno, EIO);
}

TEST_F(SerialPty, BaudRates)
{
    open_port();
    // Two stop bits differ from the format set on opening, so a speed change that fell back to
    // that format would show up below.
    ASSERT_EQ(zu_serial_set_parity(&port, 8, 2, 'N'), 0);
    struct {
        int rate;
        speed_t speed;
    } const valid[] = {
        {50, B50},         {134, B134},         {1200, B1200},       {9600, B9600},
        {115200, B115200}, {230400, B230400},   {921600, B921600},   {4000000, B4000000},
    };
    for (const auto &v : valid) {
        SCOPED_TRACE(v.rate);
        ASSERT_EQ(zu_serial_set_baudrate(&port, v.rate), 0);
        termios t = line_of(port.fd);
        EXPECT_EQ(cfgetispeed(&t), v.speed);
        EXPECT_EQ(cfgetospeed(&t), v.speed);
        // The character format survives a change of speed.
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8 | CSTOPB));
    }

    // A rate found in neither table, so a refused call that changed the speed anyway could not
    // land on it by chance.
    ASSERT_EQ(zu_serial_set_baudrate(&port, 57600), 0);
    const termios before = line_of(port.fd);
    // 49 and 4000001 lie just outside the lowest and highest rates accepted above, and 115201 is
    // one off a valid rate, so rounding to a neighbour would be caught. In termios a speed of 0
    // asks for a hang-up.
    for (int rate : {0, -9600, 49, 14400, 115201, 128000, 256000, 4000001, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(rate);
        requests.clear();
        EXPECT_EQ(zu_serial_set_baudrate(&port, rate), -1);
        // The refusal must come before the driver is asked for anything, not be undone afterwards.
        EXPECT_TRUE(requests.empty());
        EXPECT_TRUE(same_line(line_of(port.fd), before));
    }
}

TEST_F(SerialPty, CharacterFormats)
{
    open_port();
    // Differs from the 115200 set on opening, so the later speed check proves that a format change
    // keeps the current rate.
    ASSERT_EQ(zu_serial_set_baudrate(&port, 57600), 0);
    struct {
        int databits, stopbits;
        char parity;
        tcflag_t cflag; // CSIZE | PARENB | PARODD | CSTOPB as requested
    } const valid[] = {
        {8, 2, 'n', CS8 | CSTOPB},
        {7, 1, 'E', CS7 | PARENB},
        {7, 2, 'o', CS7 | PARENB | PARODD | CSTOPB},
        {5, 2, 'e', CS5 | PARENB | CSTOPB},
        {6, 1, 'N', CS6},
        {8, 1, 'O', CS8 | PARENB | PARODD},
        {8, 1, 'N', CS8},
    };
    for (const auto &v : valid) {
        SCOPED_TRACE(testing::Message() << v.databits << v.parity << v.stopbits);
        const termios before = line_of(port.fd);
        requests.clear();
        int rc = zu_serial_set_parity(&port, v.databits, v.stopbits, v.parity);
        // A fatal check, since index 0 of an empty vector must not be read below.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), v.cflag);
        EXPECT_EQ(requests[0].c_lflag & (ICANON | ECHO), 0u);
        // A pty holds 8 data bits without parity and keeps only part of any
        // other format: that must be reported, with the line left as it was.
        if ((v.cflag & (CSIZE | PARENB)) == CS8) {
            // Holds for rows such as 8N2, where masking CS8 | CSTOPB leaves CS8. For 8O1 the mask
            // leaves CS8 | PARENB, so that row may fail.
            EXPECT_EQ(rc, 0);
        }
        const termios after = line_of(port.fd);
        // A reported success must be true of the line itself. If the pty drops parity from 7E1,
        // returning 0 would fail here, and only -1 with an unchanged line passes.
        if (rc == 0) {
            EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), v.cflag);
            EXPECT_EQ(cfgetospeed(&after), speed_t(B57600));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(same_line(after, before));
        }
    }

    ASSERT_EQ(zu_serial_set_parity(&port, 8, 2, 'N'), 0);
    const termios before = line_of(port.fd);
    // Out-of-range data and stop bits, and unknown parity letters. 'M' and 'S' are refused by this
    // call, although zu_serial_set_format takes them.
    struct {
        int databits, stopbits;
        char parity;
    } const invalid[] = {
        {4, 1, 'N'}, {9, 1, 'N'}, {0, 1, 'N'}, {-8, 1, 'N'}, {8, 0, 'N'}, {8, 3, 'N'},
        {8, -1, 'N'}, {8, 1, 'X'}, {8, 1, 'M'}, {8, 1, 'S'}, {8, 1, '\0'}, {8, 1, '0'},
    };
    for (const auto &v : invalid) {
        SCOPED_TRACE(testing::Message() << v.databits << " " << int(v.parity) << " " << v.stopbits);
        requests.clear();
        EXPECT_EQ(zu_serial_set_parity(&port, v.databits, v.stopbits, v.parity), -1);
        EXPECT_TRUE(requests.empty());
        EXPECT_TRUE(same_line(line_of(port.fd), before));
    }
}

// Well above what a pty buffers between its two ends (about 64 KiB + 4 KiB).
constexpr size_t big = 1 << 20;

TEST_F(SerialPty, LargeWriteCompletesWhileThePeerDrains)
{
    open_port();
    const Bytes data = random_bytes(big, 3);
    Bytes got;
    // The peer has to drain while the write runs, since 1 MiB can't fit in the pty's buffers. It
    // alone touches got until the join, which makes the comparison safe from a data race.
    std::thread peer([&] { got = read_fd(master.fd, big); });
    EXPECT_EQ(zu_serial_write(&port, data.data(), static_cast<int>(big)), 0);
    peer.join();
    EXPECT_TRUE(got == data);
}

TEST_F(SerialPty, LargeWriteFailsWhenNobodyDrains)
{
    open_port();
    const Bytes data = random_bytes(big, 4);
    // The call must give up by itself once the buffers are full, or this test would hang.
    EXPECT_NE(zu_serial_write(&port, data.data(), static_cast<int>(big)), 0);
    // What was written before the stall stays written.
    int queued = 0;
    ASSERT_EQ(ioctl(master.fd, FIONREAD, &queued), 0);
    // A failed write can thus have delivered part of its data, so sending the whole block again
    // could duplicate bytes at the peer.
    EXPECT_GT(queued, 0);
}

TEST_F(SerialPty, OneReaderAndOneWriterShareTheHandle)
{
    open_port();
    constexpr size_t n = 256 * 1024;
    // Separate seeds make the two streams differ, so bytes that ended up in the wrong direction
    // would be noticed.
    const Bytes out = random_bytes(n, 5), in = random_bytes(n, 6);
    Bytes peer_got, port_got;
    int write_rc = -1;
    bool peer_sent = false;
    // All four run at once because 256 KiB exceeds the buffers: each writer needs the reader at
    // the other end to make progress.
    std::thread peer_reader([&] { peer_got = read_fd(master.fd, n); });
    std::thread peer_writer([&] { peer_sent = write_fd(master.fd, in); });
    std::thread port_writer([&] { write_rc = zu_serial_write(&port, out.data(), static_cast<int>(n)); });
    std::thread port_reader([&] { port_got = read_port(port, n, 240); });
    // Each result is written by one thread and read only after these joins, so no lock is needed.
    for (auto *t : {&peer_reader, &peer_writer, &port_writer, &port_reader})
        t->join();
    EXPECT_EQ(write_rc, 0);
    EXPECT_TRUE(peer_sent);
    EXPECT_TRUE(peer_got == out);
    EXPECT_TRUE(port_got == in);
}

TEST(SerialOpen, RefusesWhatIsNotATerminalAndSaysWhy)
{
    char file[] = "/tmp/qo_serial_test_XXXXXX";
    // mkstemp writes the final name into its argument, which is why file is an array and not a
    // pointer to a literal. Only the existence of a regular file matters, so it is closed at once.
    int tmp = mkstemp(file);
    ASSERT_GE(tmp, 0);
    close(tmp);
    // Covers both stages of failure: paths that can't be opened, and files that open well but are
    // no terminal.
    struct {
        const char *device;
        int cause;
    } const cases[] = {
        {"/nonexistent/ttyUSB1", ENOENT}, {file, ENOTTY}, {"/dev/null", ENOTTY},
        {"/", EISDIR},                    {"", ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        // Any value other than -1 will do: it shows that a failed init sets the field itself.
        zu_serial_port port{1234};
        int fds = open_fd_count();
        errno = 0;
        EXPECT_NE(zu_serial_init(&port, c.device), 0);
        EXPECT_EQ(errno, c.cause) << std::strerror(errno);
        EXPECT_EQ(port.fd, -1);
        // A file that opened but was no terminal must be closed again, and errno must still hold
        // the original cause after that.
        EXPECT_EQ(open_fd_count(), fds);
    }
    unlink(file);
}

// The statements run in a child process (a gtest death test); the child
// exits 0 when all went as it should, otherwise with the number of the
// first check that failed.
#define EXPECT_IN_CHILD(...) EXPECT_EXIT({ __VA_ARGS__ }, testing::ExitedWithCode(0), "")

TEST_F(SerialPty, PermissionDeniedLeavesEACCES)
{
    // Only root can switch to another user. The child changes its group first because setuid gives
    // up the privilege that setgid needs.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to an unprivileged user";
    // The pty slave is the test's own (mode 0620): another user can't open it.
    EXPECT_IN_CHILD({
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        zu_serial_port denied{1234};
        errno = 0;
        if (zu_serial_init(&denied, path.c_str()) == 0)
            _exit(2);
        _exit(errno == EACCES && denied.fd == -1 ? 0 : 3);
    });
}

// A program started with standard streams closed: the port opens on a free
// descriptor from 3 up, and the closed ones stay closed.
class SerialStandardStreams : public SerialPty, public testing::WithParamInterface<std::vector<int>> {};

TEST_P(SerialStandardStreams, PortNeverTakesDescriptor0To2)
{
    // The kernel hands out the lowest free descriptor, so with 1 closed a plain open would give 1
    // and printed output would go down the line. open_port() isn't used here: the parent keeps its
    // slave open, so the child's exit does not hang up the pty before the bytes are read.
    const std::vector<int> closed = GetParam();
    EXPECT_IN_CHILD({
        for (int fd : closed)
            close(fd);
        zu_serial_port moved{-1};
        if (zu_serial_init(&moved, path.c_str()) != 0)
            _exit(1);
        if (moved.fd <= STDERR_FILENO)
            _exit(2);
        for (int fd : closed)
            if (fcntl(fd, F_GETFD) != -1)
                _exit(3);
        if ((fcntl(moved.fd, F_GETFD) & FD_CLOEXEC) == 0)
            _exit(4);
        // The port works where it was moved to.
        const unsigned char hello[] = "hi";
        if (zu_serial_write(&moved, hello, 2) != 0)
            _exit(5);
        _exit(0);
    });
    // What the child wrote arrived at the peer.
    EXPECT_EQ(read_fd(master.fd, 2), (Bytes{'h', 'i'}));
}

INSTANTIATE_TEST_SUITE_P(Closed, SerialStandardStreams,
                         testing::Values(std::vector<int>{1}, std::vector<int>{0},
                                         std::vector<int>{0, 1, 2}, std::vector<int>{2}),
                         [](const auto &info) {
                             // Turns {0, 1, 2} into "fd012". gtest requires these names to be
                             // unique and made of letters, digits and underscores.
                             std::string name = "fd";
                             for (int fd : info.param)
                                 name += std::to_string(fd);
                             return name;
                         });

TEST(SerialOpen, EveryOperationRefusesAPortThatIsNotOpen)
{
    zu_serial_port closed{-1};
    unsigned char buf[4] = {};
    // The arguments below are ones an open port accepts in other tests, so a refusal can only come
    // from the handle.
    for (zu_serial_port *port : {&closed, static_cast<zu_serial_port *>(nullptr)}) {
        SCOPED_TRACE(port ? "fd -1" : "null handle");
        EXPECT_LT(zu_serial_read(port, buf, sizeof buf), 0);
        EXPECT_LT(zu_serial_write(port, buf, sizeof buf), 0);
        EXPECT_LT(zu_serial_set_baudrate(port, 115200), 0);
        EXPECT_LT(zu_serial_set_parity(port, 8, 1, 'N'), 0);
        EXPECT_LT(zu_serial_get_used_buffer_len(port), 0);
        EXPECT_LT(zu_serial_set_any_baudrate(port, 74880), 0);
        EXPECT_LT(zu_serial_get_baudrate(port), 0);
        EXPECT_LT(zu_serial_set_format(port, 8, 'N', ZU_SERIAL_STOPBITS_1), 0);
        EXPECT_LT(zu_serial_set_flow(port, 0, 0), 0);
        EXPECT_LT(zu_serial_set_modem_line(port, ZU_SERIAL_DTR, 1), 0);
        EXPECT_LT(zu_serial_get_modem_lines(port), 0);
        EXPECT_LT(zu_serial_set_break(port, 0), 0);
        EXPECT_LT(zu_serial_send_break(port, 0), 0);
    }
    EXPECT_NE(zu_serial_init(nullptr, "/dev/null"), 0);
}

// The line as another holder of the same pty slave sees it, through the
// kernel's termios2, which carries any rate.
struct kernel_termios2 {
    // Order and sizes must match the kernel's layout: four 4-byte flag words, 1 + 19 bytes of
    // characters and two 4-byte speeds make 44 bytes. The C library's termios has a longer c_cc
    // and can't be used in its place.
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    // Plain numbers in bits per second, so 74880 is stored as 74880 and needs no B constant.
    speed_t c_ispeed, c_ospeed;
};

class SerialLine : public SerialPty {
protected:
    void SetUp() override
    {
        SerialPty::SetUp();
        open_port();
        // A second descriptor on the same terminal sees the settings the port made. O_NOCTTY keeps
        // the pty from becoming the controlling terminal of the test process.
        observer.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(observer.fd, 0);
    }
    kernel_termios2 seen()
    {
        // The ioctl number encodes the size of the struct, so a wrong layout size would make
        // another request of it and the call would fail.
        kernel_termios2 t{};
        // TCGETS2's size is that of the kernel's struct, which this one copies.
        EXPECT_EQ(ioctl(observer.fd, _IOR('T', 0x2A, kernel_termios2), &t), 0);
        return t;
    }
    // The link still carries bytes both ways.
    void still_works()
    {
        const Bytes up = random_bytes(64, 7), down = random_bytes(64, 8);
        ASSERT_TRUE(write_fd(master.fd, up));
        EXPECT_EQ(read_port(port, up.size(), 240), up);
        ASSERT_EQ(zu_serial_write(&port, down.data(), static_cast<int>(down.size())), 0);
        EXPECT_EQ(read_fd(master.fd, down.size()), down);
    }
    Fd observer;
};

TEST_F(SerialLine, AnyRateIsSetAndReadBack)
{
    // Standard rates are mixed in with others, and 74880 returns after 9600, so changes in both
    // directions between the two kinds are covered.
    for (int rate : {74880, 250000, 31250, 115200, 1, 12345678, 9600, 74880}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(zu_serial_set_any_baudrate(&port, rate), 0);
        const kernel_termios2 t = seen();
        EXPECT_EQ(t.c_ospeed, speed_t(rate));
        EXPECT_EQ(t.c_ispeed, speed_t(rate));
        // The rate is checked twice, through the observer and through the library, so a getter
        // that merely repeated the last request would not be enough.
        EXPECT_EQ(zu_serial_get_baudrate(&port), rate);
        EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    }
    still_works();
    const kernel_termios2 before = seen();
    for (int rate : {0, -1, -74880, INT_MIN}) {
        SCOPED_TRACE(rate);
        errno = 0;
        EXPECT_EQ(zu_serial_set_any_baudrate(&port, rate), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(seen().c_ospeed, before.c_ospeed);
    }
    // The old call still knows only the standard rates.
    EXPECT_EQ(zu_serial_set_baudrate(&port, 74880), -1);
    EXPECT_EQ(seen().c_ospeed, before.c_ospeed);
}

TEST_F(SerialLine, ACustomRateOutlastsChangesOfFormatAndFlow)
{
    // 74880 has no B constant, so later calls that rewrite the line must carry the number over and
    // can't rely on the standard speed codes.
    ASSERT_EQ(zu_serial_set_any_baudrate(&port, 74880), 0);
    ASSERT_EQ(zu_serial_set_format(&port, 8, 'N', ZU_SERIAL_STOPBITS_2), 0);
    ASSERT_EQ(zu_serial_set_flow(&port, 1, 0), 0);
    const kernel_termios2 t = seen();
    EXPECT_EQ(t.c_ospeed, speed_t(74880));
    EXPECT_EQ(t.c_ispeed, speed_t(74880));
    // Stop bits from the second call and CRTSCTS from the third must both be present: each call
    // changes its own bits only.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8 | CSTOPB | CRTSCTS));
    still_works();
}

TEST_F(SerialLine, CharacterFormatsAsAskedForAndRefusedWhole)
{
    // A pty keeps only 8 data bits without parity: what the library asked
    // the driver for is looked at, and a format the pty cuts down must fail
    // with the line as it was.
    struct {
        int databits;
        char parity;
        int stopbits;
        // One and a half stop bits have no flag of their own: with CS5 they are asked for as
        // CSTOPB. Mark parity is CMSPAR with PARODD, space parity is CMSPAR without it.
        tcflag_t cflag; // CSIZE | PARENB | PARODD | CMSPAR | CSTOPB as requested
    } const valid[] = {
        {7, 'E', ZU_SERIAL_STOPBITS_2, CS7 | PARENB | CSTOPB},
        {5, 'N', ZU_SERIAL_STOPBITS_1_5, CS5 | CSTOPB},
        {8, 'E', ZU_SERIAL_STOPBITS_1, CS8 | PARENB},
        {8, 'm', ZU_SERIAL_STOPBITS_1, CS8 | PARENB | CMSPAR | PARODD},
        {8, 'S', ZU_SERIAL_STOPBITS_1, CS8 | PARENB | CMSPAR},
        {6, 'o', ZU_SERIAL_STOPBITS_1, CS6 | PARENB | PARODD},
        {8, 'N', ZU_SERIAL_STOPBITS_2, CS8 | CSTOPB},
        {8, 'n', ZU_SERIAL_STOPBITS_1, CS8},
    };
    constexpr tcflag_t format = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    // A rate without a B constant, checked after each row, so refused formats must restore it too
    // and not only the flags.
    ASSERT_EQ(zu_serial_set_any_baudrate(&port, 250000), 0);
    for (const auto &v : valid) {
        SCOPED_TRACE(testing::Message() << v.databits << v.parity << v.stopbits);
        const kernel_termios2 before = seen();
        requests.clear();
        errno = 0;
        const int rc = zu_serial_set_format(&port, v.databits, v.parity, v.stopbits);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].c_cflag & format, v.cflag);
        const kernel_termios2 after = seen();
        // Only the two rows with CS8 and no PARENB take this branch. The rest must fail, where the
        // zu_serial_set_parity test above accepts either outcome if the line agrees with it.
        if ((v.cflag & (CSIZE | PARENB)) == CS8) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(after.c_cflag & format, v.cflag);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(after.c_cflag, before.c_cflag);
        }
        EXPECT_EQ(after.c_ospeed, speed_t(250000));
    }

    const kernel_termios2 before = seen();
    // One and a half stop bits are valid with 5 data bits but not with 7 or 8, so the check has to
    // look at both values together.
    struct {
        int databits;
        char parity;
        int stopbits;
    } const invalid[] = {
        {8, 'N', ZU_SERIAL_STOPBITS_1_5}, {7, 'E', ZU_SERIAL_STOPBITS_1_5}, {8, 'N', 0}, {8, 'N', 4},
        {8, 'N', -1}, {4, 'N', 1}, {9, 'N', 1}, {8, 'X', 1}, {8, '\0', 1},
    };
    for (const auto &v : invalid) {
        SCOPED_TRACE(testing::Message() << v.databits << " " << int(v.parity) << " " << v.stopbits);
        requests.clear();
        errno = 0;
        EXPECT_EQ(zu_serial_set_format(&port, v.databits, v.parity, v.stopbits), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(seen().c_cflag, before.c_cflag);
    }
    still_works();
}

TEST_F(SerialLine, FlowControlIsOffAfterOpenAndKeptAsSet)
{
    constexpr tcflag_t soft = IXON | IXOFF;
    kernel_termios2 t = seen();
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (soft | IXANY), 0u);
    struct {
        int rtscts, xonxoff;
    } const cases[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}, {1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rtscts " << c.rtscts << " xonxoff " << c.xonxoff);
        ASSERT_EQ(zu_serial_set_flow(&port, c.rtscts, c.xonxoff), 0);
        // Other changes of the line leave flow control as it was set.
        ASSERT_EQ(zu_serial_set_baudrate(&port, 57600), 0);
        ASSERT_EQ(zu_serial_set_any_baudrate(&port, 31250), 0);
        ASSERT_EQ(zu_serial_set_parity(&port, 8, 1, 'N'), 0);
        t = seen();
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts != 0);
        // Software flow control is expected in both directions or not at all: one flag of the pair
        // set alone fails.
        EXPECT_EQ(t.c_iflag & soft, c.xonxoff ? soft : 0u);
        EXPECT_EQ(t.c_iflag & IXANY, 0u);
    }
    // A new open switches it off again.
    close(port.fd);
    // The observer still holds the slave, so the pty and its settings outlive the closed port, and
    // only init can have cleared the flags.
    ASSERT_EQ(zu_serial_init(&port, path.c_str()), 0);
    t = seen();
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & soft, 0u);
}

TEST_F(SerialLine, APtyHasNoModemLinesAndStaysUsable)
{
    // Valid arguments get as far as the driver, which has no modem lines to offer, hence ENOTTY
    // and not EINVAL.
    for (int line : {ZU_SERIAL_DTR, ZU_SERIAL_RTS}) {
        for (int on : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "line " << line << " on " << on);
            errno = 0;
            EXPECT_EQ(zu_serial_set_modem_line(&port, line, on), -1);
            EXPECT_EQ(errno, ENOTTY);
        }
    }
    errno = 0;
    EXPECT_EQ(zu_serial_get_modem_lines(&port), -1);
    EXPECT_EQ(errno, ENOTTY);
    // Exactly one of DTR and RTS must be named: inputs such as CTS, no line at all, or both
    // combined are refused. EINVAL in place of ENOTTY shows that the argument is checked before
    // the driver is asked.
    for (int line : {int(ZU_SERIAL_CTS), int(ZU_SERIAL_CD), 0, ZU_SERIAL_DTR | ZU_SERIAL_RTS}) {
        errno = 0;
        EXPECT_EQ(zu_serial_set_modem_line(&port, line, 1), -1) << line;
        EXPECT_EQ(errno, EINVAL) << line;
    }
    still_works();
}

TEST_F(SerialLine, BreakIsHeldForItsDurationAndEnded)
{
    // A pty takes a break and sends nothing for it.
    EXPECT_EQ(zu_serial_set_break(&port, 1), 0);
    EXPECT_EQ(zu_serial_set_break(&port, 0), 0);
    EXPECT_EQ(zu_serial_send_break(&port, 20), 0);
    // Durations that are negative or too long are refused as bad arguments, not cut down to the
    // nearest allowed value.
    for (int ms : {-1, 60001, INT_MIN}) {
        errno = 0;
        EXPECT_EQ(zu_serial_send_break(&port, ms), -1) << ms;
        EXPECT_EQ(errno, EINVAL) << ms;
    }
    still_works();
}

} // namespace
