// Tests of the transport: URLs, connection failures, and bytes both ways
// through a real ser2net serving one end of a socat cable (raw and Telnet
// with RFC 2217), with the test playing the board on the other end.  A
// scripted Telnet server stands in only where ser2net can't be made to act
// on cue: refusing options and rates, requests in the middle of data, data
// during the negotiation.
#include "transport.h"

#include "frame_codec.h"
#include "link.h"

#include "line_helpers.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sys/ioctl.h>
#include <tuple>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <fstream>
#include <sstream>

// The name a lookup of never answers, as a resolver whose server has gone
// does for its whole timeout: the lookup's thread is simply left behind.
// Every other name goes to the C library's getaddrinfo.
constexpr const char *lookup_hangs = "lookup-hangs.test";

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res)
{
    using real_lookup = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const auto real = reinterpret_cast<real_lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && std::strcmp(node, lookup_hangs) == 0 &&
        (hints == nullptr || (hints->ai_flags & AI_NUMERICHOST) == 0)) {
        for (;;)
            pause();
    }
    return real(node, service, hints, res);
}

namespace {

using namespace std::chrono_literals;
using line_helpers::have_program;
using line_helpers::open_raw;
using line_helpers::socat_cable;
using line_helpers::wait_until;
using bytes = std::vector<uint8_t>;

bytes pattern(size_t n, uint8_t tag)
{
    bytes m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = static_cast<uint8_t>(tag * 31 + i * 7);
    return m;
}

// A listening socket on 127.0.0.1 at a port the kernel picked.
int listen_loopback(int *port, int backlog = 4)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Connections that fill the accept queue of a listener that never accepts
// (backlog 0): the kernel then drops the next SYN, so that connect hangs.
std::vector<int> fill_queue(int port)
{
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(s);
    }
    std::this_thread::sleep_for(100ms); // the handshakes done
    return fillers;
}

// A port on 127.0.0.1 nothing listens on (it was free a moment ago).
int free_port()
{
    int port = 0;
    close(listen_loopback(&port));
    return port;
}

std::string url(const char *scheme, int port)
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// True while something listens on 127.0.0.1:port (from /proc/net/tcp).
bool listening(int port)
{
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (local == want && state == "0A")
            return true;
    }
    return false;
}

// ser2net serving one device on 127.0.0.1:port, raw or with RFC 2217, run
// in the foreground from a configuration written for it.
struct ser2net_server {
    std::string device, config;
    bool telnet;
    int port;
    pid_t pid = -1;

    ser2net_server(std::string dev, bool rfc2217) : device(std::move(dev)), telnet(rfc2217), port(free_port())
    {
        char tmpl[] = "/tmp/test_transport_XXXXXX.yaml";
        const int fd = mkstemps(tmpl, 5);
        close(fd);
        config = tmpl;
        std::ofstream out(config);
        out << "%YAML 1.1\n---\n"
            << "connection: &board\n"
            << "  accepter: " << (telnet ? "telnet(rfc2217)," : "") << "tcp,127.0.0.1," << port << "\n"
            << "  connector: serialdev," << device << ",115200n81,local\n";
    }
    ~ser2net_server()
    {
        stop();
        unlink(config.c_str());
    }
    bool start()
    {
        pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execlp("ser2net", "ser2net", "-n", "-d", "-c", config.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return wait_until([&] { return listening(port); }, 5s);
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string url() const { return ::url(telnet ? "rfc2217" : "socket", port); }
};

// Reads n bytes from fd within timeout; what came.
bytes read_fd(int fd, size_t n, std::chrono::milliseconds timeout = 3s)
{
    bytes out;
    uint8_t buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Reads n data bytes from the transport within timeout, chunk bytes a call.
bytes read_transport(framelink_transport *t, size_t n, int chunk = 4096, std::chrono::milliseconds timeout = 3s)
{
    bytes out;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{transport_fd(t), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const int got = transport_read(t, buf.data(), std::min(chunk, static_cast<int>(n - out.size())));
        if (got < 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
}

// Until the board end sees a byte from the client, ser2net may not have the
// device open yet: nudge it, then drain what came.
bool line_up(framelink_transport *t, int board)
{
    const uint8_t nudge = 0x42;
    const bool up = wait_until([&] {
        transport_write(t, &nudge, 1);
        return !read_fd(board, 1, 100ms).empty();
    }, 5s);
    while (!read_fd(board, 4096, 50ms).empty()) {
    }
    return up;
}

TEST(TransportUrl, PathsAndUrlsAreTold)
{
    struct url_case {
        const char *text;
        transport_status status;
        transport_kind kind;
        const char *host_or_path;
        int port;
    };
    const url_case cases[] = {
        {"/dev/ttyUSB1", transport_ok, transport_kind::device, "/dev/ttyUSB1", 0},
        {"relative/tty", transport_ok, transport_kind::device, "relative/tty", 0},
        {"/tmp/odd://name", transport_ok, transport_kind::device, "/tmp/odd://name", 0},
        {"socket://127.0.0.1:4000", transport_ok, transport_kind::socket, "127.0.0.1", 4000},
        {"SOCKET://lab-pi.local:1", transport_ok, transport_kind::socket, "lab-pi.local", 1},
        {"rfc2217://board_7:65535", transport_ok, transport_kind::rfc2217, "board_7", 65535},
        {"rfc2217://[::1]:2217", transport_ok, transport_kind::rfc2217, "::1", 2217},
        {"socket://127.0.0.1", transport_bad_url, {}, "", 0},
        {"socket://127.0.0.1:", transport_bad_url, {}, "", 0},
        {"socket://:4000", transport_bad_url, {}, "", 0},
        {"socket://host:0", transport_bad_url, {}, "", 0},
        {"socket://host:65536", transport_bad_url, {}, "", 0},
        {"socket://host:40x0", transport_bad_url, {}, "", 0},
        {"socket://host:4000/path", transport_bad_url, {}, "", 0},
        {"socket://host:-1", transport_bad_url, {}, "", 0},
        {"socket://::1:4000", transport_bad_url, {}, "", 0},
        {"socket://[host]:4000", transport_bad_url, {}, "", 0},
        {"rfc2217://[::1]4000", transport_bad_url, {}, "", 0},
        {"rfc2217://ho st:4000", transport_bad_url, {}, "", 0},
        {"rfc2217://", transport_bad_url, {}, "", 0},
        {"telnet://host:23", transport_unknown_scheme, {}, "", 0},
        {"tcp://host:23", transport_unknown_scheme, {}, "", 0},
        {"rfc2217x://host:23", transport_unknown_scheme, {}, "", 0},
        {"loop://", transport_ok, transport_kind::loop, "", 0},
        {"Loop://", transport_ok, transport_kind::loop, "", 0},
        {"loop://x", transport_bad_url, {}, "", 0},
    };
    for (const url_case &c : cases) {
        transport_url u;
        u.path = "untouched";
        EXPECT_EQ(transport_parse_url(c.text, &u), c.status) << c.text;
        if (c.status != transport_ok) {
            EXPECT_EQ(u.path, "untouched") << c.text;
            continue;
        }
        EXPECT_EQ(u.kind, c.kind) << c.text;
        EXPECT_EQ(c.kind == transport_kind::device ? u.path : u.host, c.host_or_path) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
    }
    transport_url v6;
    ASSERT_EQ(transport_parse_url("rfc2217://[fe80::1%eth0]:2217", &v6), transport_ok);
    EXPECT_EQ(transport_endpoint(&v6), "[fe80::1%eth0]:2217");
}

TEST(TransportLoop, WhatIsWrittenComesBackToBeRead)
{
    framelink_transport t;
    transport_options o;
    o.baudrate = 9600;
    ASSERT_EQ(transport_open(&t, "loop://", &o, nullptr), transport_ok);
    pollfd p{transport_fd(&t), POLLIN | POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLOUT) << "room to write, nothing to read";
    std::vector<uint8_t> sent(100000);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> got;
    size_t at = 0;
    uint8_t buf[4096];
    while (got.size() < sent.size()) {
        if (at < sent.size()) {
            const int n = transport_write_some(&t, sent.data() + at, static_cast<int>(sent.size() - at));
            ASSERT_GE(n, 0);
            at += static_cast<size_t>(n);
        }
        const int r = transport_read(&t, buf, sizeof buf);
        ASSERT_GE(r, 0);
        got.insert(got.end(), buf, buf + r);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(transport_read(&t, buf, sizeof buf), 0) << "an empty loop reads nothing, without waiting";
    ASSERT_EQ(transport_write(&t, sent.data(), 500), 0);
    transport_flush_input(&t);
    EXPECT_EQ(transport_read(&t, buf, sizeof buf), 0);
    transport_close(&t);
    EXPECT_EQ(transport_fd(&t), -1);
}

TEST(TransportOpen, FailuresSayWhyAndLeaveNothingOpen)
{
    int port = 0;
    const int busy = listen_loopback(&port);
    ASSERT_GE(busy, 0);
    const int refused_port = free_port();

    struct open_case {
        std::string url;
        int baudrate;
        transport_status status;
        int err;
        void (*edit)(transport_options &) = nullptr; // the line settings beside the rate
    };
    const open_case cases[] = {
        {url("socket", refused_port), 0, transport_failed, ECONNREFUSED},
        {url("rfc2217", refused_port), 0, transport_failed, ECONNREFUSED},
        {url("socket", port), 9600, transport_baudrate_fixed, 0},
        {url("socket", port), 115200, transport_baudrate_fixed, 0},
        {url("rfc2217", port), -12345, transport_bad_baudrate, 0},
        {"/nonexistent/tty", -1, transport_bad_baudrate, 0},
        {"socket://127.0.0.1", 0, transport_bad_url, 0},
        {"ftp://127.0.0.1:21", 0, transport_unknown_scheme, 0},
        {"/nonexistent/tty", 0, transport_failed, ENOENT},
        {url("socket", port), 0, transport_line_fixed, 0, [](transport_options &o) { o.format.bytesize = 7; }},
        {url("socket", port), 0, transport_line_fixed, 0, [](transport_options &o) { o.format.parity = 'E'; }},
        {url("socket", port), 0, transport_line_fixed, 0, [](transport_options &o) { o.format.rtscts = true; }},
        {url("socket", port), 0, transport_line_fixed, 0, [](transport_options &o) { o.dtr = 0; }},
        {url("socket", port), 0, transport_line_fixed, 0, [](transport_options &o) { o.rts = 1; }},
        {url("rfc2217", port), 0, transport_bad_format, 0, [](transport_options &o) { o.format.bytesize = 9; }},
        {url("rfc2217", port), 0, transport_bad_format, 0, [](transport_options &o) { o.format.parity = 'X'; }},
        {url("rfc2217", port), 0, transport_bad_format, 0,
         [](transport_options &o) { o.format.rtscts = o.format.xonxoff = true; }},
        {"/nonexistent/tty", 0, transport_bad_format, 0,
         [](transport_options &o) { o.format.stopbits = ZU_SERIAL_STOPBITS_1_5; }},
    };
    for (const open_case &c : cases) {
        framelink_transport t;
        transport_options o;
        o.baudrate = c.baudrate;
        if (c.edit != nullptr)
            c.edit(o);
        int err = -1;
        EXPECT_EQ(transport_open(&t, c.url.c_str(), &o, &err), c.status) << c.url;
        EXPECT_EQ(err, c.err) << c.url;
        EXPECT_EQ(transport_fd(&t), -1) << c.url;
    }

    // A name that doesn't resolve (".invalid" never does).
    framelink_transport t;
    int err = 0;
    EXPECT_EQ(transport_open(&t, "socket://no-such-board.invalid:4000", nullptr, &err), transport_unresolved);
    EXPECT_NE(err, 0);
    close(busy);
}

TEST(TransportOpen, AConnectThatHangsEndsAtTheTimeout)
{
    int port = 0;
    const int hung = listen_loopback(&port, 0);
    ASSERT_GE(hung, 0);
    const std::vector<int> fillers = fill_queue(port);
    framelink_transport t;
    transport_options o;
    o.connect_timeout_ms = 300;
    int err = 0;
    EXPECT_EQ(transport_open(&t, url("socket", port).c_str(), &o, &err), transport_failed);
    EXPECT_EQ(err, ETIMEDOUT);
    for (int s : fillers)
        close(s);
    close(hung);
}

// The sizes each direction is tried at: around one read of the link, a frame,
// and the piece the Telnet escaping works in, with an all-0xFF payload (which
// doubles on the wire) beside a mixed one.
struct payload_case {
    size_t size;
    bool all_ff;
};
const payload_case payload_cases[] = {
    {1, true},    {1, false},    {239, true},   {240, true},  {241, false},
    {2047, true}, {2048, true},  {2049, true},  {4800, true}, {4800, false},
};

bytes payload(const payload_case &c)
{
    return c.all_ff ? bytes(c.size, 0xFF) : pattern(c.size, static_cast<uint8_t>(c.size));
}

// A socat cable whose end a is served by ser2net and whose end b the test
// holds as the board.
class Ser2net : public ::testing::Test {
protected:
    void serve(bool telnet)
    {
        if (!have_program("ser2net") || !have_program("socat"))
            GTEST_SKIP() << "ser2net and socat are needed (scripts/deps.sh installs them)";
        ASSERT_TRUE(cable.start());
        server = std::make_unique<ser2net_server>(cable.a, telnet);
        ASSERT_TRUE(server->start()) << "ser2net did not start listening";
        board = open_raw(cable.b);
        ASSERT_GE(board, 0);
    }
    void TearDown() override
    {
        if (board >= 0)
            close(board);
    }
    socat_cable cable;
    std::unique_ptr<ser2net_server> server;
    int board = -1;
};

// The same, raw (false) and with RFC 2217 (true).
class Ser2netLine : public Ser2net, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { serve(GetParam()); }
};

TEST_P(Ser2netLine, BytesGoBothWaysUnchanged)
{
    framelink_transport t;
    int err = 0;
    ASSERT_EQ(transport_open(&t, server->url().c_str(), nullptr, &err), transport_ok) << err;
    ASSERT_TRUE(line_up(&t, board));
    // Latency before batching, and a dead host found by keepalive.
    struct { int level, name, want; } socket_options[] = {
        {IPPROTO_TCP, TCP_NODELAY, 1},
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, transport_keepalive_idle_s},
        {IPPROTO_TCP, TCP_KEEPINTVL, transport_keepalive_interval_s},
        {IPPROTO_TCP, TCP_KEEPCNT, transport_keepalive_count},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, transport_user_timeout_ms},
    };
    for (const auto &o : socket_options) {
        int value = 0;
        socklen_t len = sizeof value;
        ASSERT_EQ(getsockopt(transport_fd(&t), o.level, o.name, &value, &len), 0);
        EXPECT_EQ(value, o.want) << "option " << o.name;
    }
    for (const payload_case &c : payload_cases) {
        const bytes out = payload(c);
        ASSERT_EQ(transport_write(&t, out.data(), static_cast<int>(out.size())), 0) << c.size;
        EXPECT_EQ(read_fd(board, out.size()), out) << "to the board, " << c.size << (c.all_ff ? " x 0xFF" : "");

        const bytes in = payload(c);
        ASSERT_EQ(write(board, in.data(), in.size()), static_cast<ssize_t>(in.size()));
        EXPECT_EQ(read_transport(&t, in.size()), in) << "from the board, " << c.size << (c.all_ff ? " x 0xFF" : "");
    }
}

TEST_P(Ser2netLine, AServerThatGoesAwayIsALostLine)
{
    framelink_transport t;
    ASSERT_EQ(transport_open(&t, server->url().c_str(), nullptr, nullptr), transport_ok);
    ASSERT_TRUE(line_up(&t, board));
    server->stop();
    uint8_t buf[64];
    int got = 0;
    ASSERT_TRUE(wait_until([&] { return (got = transport_read(&t, buf, sizeof buf)) < 0; }, 5s));
    EXPECT_EQ(errno, ECONNRESET);
    // A write into the dead connection fails without a SIGPIPE.
    const bytes m = pattern(240, 1);
    EXPECT_TRUE(wait_until([&] { return transport_write(&t, m.data(), 240) != 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(RawAndRfc2217, Ser2netLine, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "rfc2217" : "raw"; });

TEST_F(Ser2net, TheRateAndFormatSetThroughRfc2217ReachTheServedDevice)
{
    serve(true);
    if (IsSkipped() || HasFatalFailure())
        return;
    for (int rate : {9600, 230400, 115200}) {
        framelink_transport t;
        transport_options o;
        o.baudrate = rate;
        int err = 0;
        ASSERT_EQ(transport_open(&t, server->url().c_str(), &o, &err), transport_ok) << rate << " " << err;
        EXPECT_EQ(t.baudrate, rate);
        // termios belongs to the terminal, not the descriptor: another open of
        // the served end sees what ser2net set.
        const int served = open(cable.a.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(served, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(served, &tio), 0);
        close(served);
        speed_t want = rate == 9600 ? B9600 : rate == 230400 ? B230400 : B115200;
        EXPECT_EQ(cfgetospeed(&tio), want) << rate;
        EXPECT_EQ(cfgetispeed(&tio), want) << rate;
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
        transport_close(&t);
        // ser2net takes the next connection once it has let this one go.
        std::this_thread::sleep_for(200ms);
    }
}

TEST_F(Ser2net, ARawServerNeverAnswersTelnet)
{
    // The raw accepter passes the Telnet requests to the board as data and
    // answers nothing: the negotiation gives up at the timeout.
    serve(false);
    if (IsSkipped() || HasFatalFailure())
        return;
    framelink_transport t;
    transport_options o;
    o.connect_timeout_ms = 400;
    EXPECT_EQ(transport_open(&t, url("rfc2217", server->port).c_str(), &o, nullptr), transport_no_answer);
    EXPECT_EQ(transport_fd(&t), -1);
}

// ---- A scripted Telnet server for what ser2net won't do ----

// Serves one connection on a thread: accepts the client's options, reads its
// five settings, answers them with answers (code, value bytes), then plays
// after; keeps everything the client sent in got.
struct scripted_server {
    int listener = -1, port = 0, conn = -1;
    bytes opening, answers, after, got;
    std::chrono::milliseconds hold_off{0}; // read nothing this long after the answers
    bool after_at_once = false;            // after in one send, not a byte a segment
    std::thread thread;

    ~scripted_server()
    {
        if (thread.joinable())
            thread.join();
        if (conn >= 0)
            close(conn);
        if (listener >= 0)
            close(listener);
    }
    void run()
    {
        listener = listen_loopback(&port);
        thread = std::thread([this] {
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int one = 1;
            setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            send(conn, opening.data(), opening.size(), MSG_NOSIGNAL);
            // The five settings end in five IAC SE.
            int ends = 0;
            uint8_t b;
            for (uint8_t prev = 0; ends < 5 && read(conn, &b, 1) == 1; prev = b) {
                got.push_back(b);
                ends += prev == telnet_iac && b == 240;
            }
            send(conn, answers.data(), answers.size(), MSG_NOSIGNAL);
            if (after_at_once) {
                for (size_t at = 0; at < after.size();) { // the reads split it where they may
                    const ssize_t n = send(conn, after.data() + at, after.size() - at, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    at += static_cast<size_t>(n);
                }
            } else {
                for (uint8_t c : after) { // a byte a segment, so reads split commands
                    send(conn, &c, 1, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(1ms);
                }
            }
            std::this_thread::sleep_for(hold_off);
            pollfd p{conn, POLLIN, 0};
            uint8_t buf[65536];
            ssize_t n;
            while (poll(&p, 1, 500) > 0 && (n = read(conn, buf, sizeof buf)) > 0)
                got.insert(got.end(), buf, buf + n);
        });
    }
};

constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr uint8_t COM = telnet_option_com_port, BINARY = telnet_option_binary;

const bytes accept_all = {IAC, DO, COM, IAC, DO, BINARY, IAC, WILL, BINARY};

bytes answer(uint8_t command, std::initializer_list<uint8_t> value)
{
    bytes a = {IAC, SB, COM, static_cast<uint8_t>(command + 100)};
    a.insert(a.end(), value);
    a.insert(a.end(), {IAC, SE});
    return a;
}

bytes good_answers(std::initializer_list<uint8_t> rate = {0, 0, 0x25, 0x80})
{
    bytes a = answer(1, rate);
    for (uint8_t command = 2; command <= 5; ++command) {
        const bytes b = answer(command, {static_cast<uint8_t>(command == 2 ? 8 : 1)});
        a.insert(a.end(), b.begin(), b.end());
    }
    return a;
}

// The data bytes of a Telnet stream: commands and subnegotiations taken
// out, IAC IAC as one 0xFF.
bytes telnet_data(const bytes &wire)
{
    bytes out;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != IAC) {
            out.push_back(wire[i]);
        } else if (++i < wire.size() && wire[i] == IAC) {
            out.push_back(IAC);
        } else if (i < wire.size() && wire[i] == SB) {
            while (i + 1 < wire.size() && !(wire[i] == IAC && wire[i + 1] == SE))
                ++i;
            ++i;
        } else if (i < wire.size() && wire[i] >= WILL) {
            ++i;
        }
    }
    return out;
}

bool contains(const bytes &hay, const bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(TransportTelnet, RefusalsAreReported)
{
    struct refusal_case {
        const char *what;
        bytes opening, answers;
        transport_status status;
        int err;
    };
    bytes odd_parity = good_answers();
    const bytes parity_answer = answer(3, {1});
    auto at = std::search(odd_parity.begin(), odd_parity.end(), parity_answer.begin(), parity_answer.end());
    at[4] = 2; // IAC SB COM 103 value
    const refusal_case cases[] = {
        {"com port refused", {IAC, DONT, COM, IAC, DO, BINARY, IAC, WILL, BINARY}, {}, transport_refused_option, COM},
        {"binary refused", {IAC, DO, COM, IAC, WONT, BINARY}, {}, transport_refused_option, BINARY},
        {"another rate", accept_all, good_answers({0, 0, 0xE1, 0x00}), transport_rate_refused, 57600},
        {"odd parity", accept_all, odd_parity, transport_format_refused, 3},
    };
    for (const refusal_case &c : cases) {
        scripted_server server;
        server.opening = c.opening;
        server.answers = c.answers;
        server.run();
        framelink_transport t;
        transport_options o;
        o.baudrate = 9600;
        o.connect_timeout_ms = c.answers.empty() ? 300 : 3000;
        int err = 0;
        EXPECT_EQ(transport_open(&t, url("rfc2217", server.port).c_str(), &o, &err), c.status) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(transport_fd(&t), -1) << c.what;
        transport_close(&t); // ends the script's read
    }
}

TEST(TransportTelnet, CommandsAreTakenOutAndAnsweredWhereverReadsSplitThem)
{
    scripted_server server;
    server.opening = accept_all;
    server.answers = good_answers();
    // Data with an escaped 0xFF, a modem-state notification, a request for
    // ECHO and one for TERMINAL-TYPE (refused), a NOP, a long unknown
    // subnegotiation, and 0xFF escaped inside a subnegotiation.
    server.after = {'A', IAC, IAC, 'B', IAC, SB, COM, 107, 0x30, IAC, SE, 'C', IAC, WILL, 1, IAC, DO, 24,
                    IAC, 241, 'D', IAC, SB, 99};
    server.after.insert(server.after.end(), 100, 'x');
    server.after.insert(server.after.end(), {IAC, SE, IAC, SB, COM, 106, IAC, IAC, IAC, SE, IAC, IAC, 'E'});
    server.run();

    framelink_transport t;
    transport_options o;
    o.baudrate = 9600;
    int err = 0;
    ASSERT_EQ(transport_open(&t, url("rfc2217", server.port).c_str(), &o, &err), transport_ok) << err;
    EXPECT_EQ(read_transport(&t, 6, 1), (bytes{'A', IAC, 'B', 'C', 'D', IAC}));
    EXPECT_EQ(read_transport(&t, 1, 7), (bytes{'E'}));
    const bytes out = {1, IAC, 2};
    ASSERT_EQ(transport_write(&t, out.data(), 3), 0);
    transport_close(&t);
    server.thread.join();
    EXPECT_TRUE(contains(server.got, {IAC, DONT, 1})) << "ECHO refused";
    EXPECT_TRUE(contains(server.got, {IAC, WONT, 24})) << "TERMINAL-TYPE refused";
    EXPECT_TRUE(contains(server.got, {1, IAC, IAC, 2})) << "0xFF doubled on the way out";
    EXPECT_TRUE(contains(server.got, {IAC, SB, COM, 1, 0, 0, 0x25, 0x80, IAC, SE})) << "9600 asked for";
}

TEST(TransportTelnet, WritesCutByAFullSocketArriveWhole)
{
    // The server reads nothing for a while, so the kernel takes the writes
    // in pieces that cut doubled 0xFF bytes in half.
    scripted_server server;
    server.opening = accept_all;
    server.answers = good_answers();
    server.hold_off = 300ms;
    server.run();
    framelink_transport t;
    transport_options o;
    o.baudrate = 9600;
    ASSERT_EQ(transport_open(&t, url("rfc2217", server.port).c_str(), &o, nullptr), transport_ok);
    const int small = 4999; // odd, and smaller than a piece of escaped bytes
    setsockopt(transport_fd(&t), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    bytes out(1 << 20);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = i % 3 == 0 || (i / 4096) % 2 == 1 ? 0xFF : static_cast<uint8_t>(i);
    ASSERT_EQ(transport_write(&t, out.data(), static_cast<int>(out.size())), 0);
    transport_close(&t);
    server.thread.join();
    const bytes data = telnet_data(server.got);
    ASSERT_EQ(data.size(), out.size());
    EXPECT_TRUE(data == out);
}

TEST(TransportTelnet, AReaderAnsweringRequestsAndAWriterAtOnceKeepTheStreamWhole)
{
    // While one thread writes, the other reads data among which the server
    // asks for options: the answers go out between whole data bytes.
    scripted_server server;
    server.opening = accept_all;
    server.answers = good_answers();
    size_t requests = 0;
    for (uint8_t option = 1; option < 40; ++option) {
        if (option == telnet_option_sga)
            continue;
        server.after.insert(server.after.end(), {'d', IAC, IAC, IAC, WILL, option, IAC, DO, option});
        ++requests;
    }
    server.after.push_back('z'); // read once the last requests are
    server.run();
    framelink_transport t;
    transport_options o;
    o.baudrate = 9600;
    ASSERT_EQ(transport_open(&t, url("rfc2217", server.port).c_str(), &o, nullptr), transport_ok);
    bytes out(1 << 20);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = i % 2 == 0 ? 0xFF : static_cast<uint8_t>(i >> 1);
    int written = -1;
    std::thread writer([&] { written = transport_write(&t, out.data(), static_cast<int>(out.size())); });
    const bytes in = read_transport(&t, requests * 2 + 1, 3);
    writer.join();
    EXPECT_EQ(written, 0);
    bytes want;
    for (size_t k = 0; k < requests; ++k)
        want.insert(want.end(), {'d', IAC});
    want.push_back('z');
    EXPECT_EQ(in, want);
    // An end of writing, not a close: a close with the server's last
    // requests unread would reset the connection and cut what it has yet to read.
    shutdown(transport_fd(&t), SHUT_WR);
    server.thread.join();
    transport_close(&t);
    const bytes data = telnet_data(server.got);
    ASSERT_EQ(data.size(), out.size());
    EXPECT_TRUE(data == out);
    for (uint8_t option : {1, 24, 39})
        EXPECT_TRUE(contains(server.got, {IAC, DONT, option}) && contains(server.got, {IAC, WONT, option}))
            << "option " << int(option) << " refused both ways";
}

TEST(TransportOpen, AWakeDescriptorEndsAConnectAtOnce)
{
    int port = 0;
    const int hung = listen_loopback(&port, 0); // never accepts: a connect hangs
    ASSERT_GE(hung, 0);
    const std::vector<int> fillers = fill_queue(port);
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    ASSERT_EQ(write(wake[1], "x", 1), 1);
    framelink_transport t;
    transport_options o;
    o.connect_timeout_ms = 60000; // the wake, not the timeout, must end it
    o.wake_fd = wake[0];
    int err = 0;
    EXPECT_EQ(transport_open(&t, url("socket", port).c_str(), &o, &err), transport_failed);
    EXPECT_EQ(err, ECANCELED);
    for (int s : fillers)
        close(s);
    close(wake[0]);
    close(wake[1]);
    close(hung);
}

TEST(TransportTelnet, DataThatComesDuringTheNegotiationIsReadFirst)
{
    // The board talks before the settings are answered: its frame comes out
    // of the link although the socket has nothing more to poll for, whether
    // the receive thread takes it (nobody waits) or a waiting receive does.
    const std::string text = "sent \xff while the line was being set up";
    const bytes message(text.begin(), text.end());
    std::array<uint8_t, frame_size> f{};
    build_message_frame(f, message, 0);
    for (const bool caller_waits : {false, true}) {
        scripted_server server;
        server.opening = accept_all;
        for (uint8_t b : f) {
            server.opening.push_back(b);
            if (b == IAC)
                server.opening.push_back(IAC);
        }
        server.answers = good_answers();
        server.run();

        link_handle link(link_create());
        link_options o;
        o.trace = false;
        o.baudrate = 9600;
        int err = 0;
        ASSERT_EQ(link_open(link.get(), url("rfc2217", server.port).c_str(), &o, &err), link_ok) << err;
        if (!caller_waits) {
            pollfd queued{link_event_fd(link.get()), POLLIN, 0};
            ASSERT_EQ(poll(&queued, 1, 5000), 1) << "the receive thread queued it";
        }
        uint8_t *data = nullptr;
        int length = 0;
        ASSERT_EQ(link_receive(link.get(), &data, &length, caller_waits ? 5000 : 0), link_ok) << caller_waits;
        EXPECT_EQ(bytes(data, data + length), message);
        std::free(data);
        link_close(link.get());
    }
}

TEST(TransportTelnet, RandomStreamsOfDataAndCommandsComeOutAsTheirData)
{
    // Streams built at random from every kind of thing a server may send,
    // read in random pieces: the data comes out whole and nothing else.
    std::mt19937 rng(2217);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 20; ++round) {
        bytes wire, want;
        while (wire.size() < 20000) {
            switch (pick(8)) {
            case 0: { // a run of data, 0xFF doubled
                for (int k = pick(300); k > 0; --k) {
                    const uint8_t b = pick(4) == 0 ? IAC : static_cast<uint8_t>(pick(256));
                    want.push_back(b);
                    wire.push_back(b);
                    if (b == IAC)
                        wire.push_back(IAC);
                }
                break;
            }
            case 1: // an option request or answer, any option
                wire.insert(wire.end(), {IAC, static_cast<uint8_t>(WILL + pick(4)), static_cast<uint8_t>(pick(256))});
                break;
            case 2: { // a subnegotiation, 0xFF doubled inside, sometimes long
                wire.insert(wire.end(), {IAC, SB, static_cast<uint8_t>(pick(2) ? COM : pick(255))});
                for (int k = pick(2) ? pick(8) : pick(200); k > 0; --k) {
                    const uint8_t b = static_cast<uint8_t>(pick(256));
                    wire.push_back(b);
                    if (b == IAC)
                        wire.push_back(IAC);
                }
                wire.insert(wire.end(), {IAC, SE});
                break;
            }
            case 3: // a command without an option: NOP, DM, BRK, IP, AO, AYT, EC, EL, GA
                wire.insert(wire.end(), {IAC, static_cast<uint8_t>(241 + pick(9))});
                break;
            case 4: { // a notification the COM-PORT-OPTION sends
                wire.insert(wire.end(), {IAC, SB, COM, static_cast<uint8_t>(106 + pick(2)), static_cast<uint8_t>(pick(255)),
                                         IAC, SE});
                break;
            }
            default: { // a single data byte
                const uint8_t b = static_cast<uint8_t>(pick(255));
                want.push_back(b);
                wire.push_back(b);
            }
            }
        }
        scripted_server server;
        server.opening = accept_all;
        server.answers = good_answers();
        server.after = wire;
        server.after_at_once = true;
        server.run();
        framelink_transport t;
        transport_options o;
        o.baudrate = 9600;
        ASSERT_EQ(transport_open(&t, url("rfc2217", server.port).c_str(), &o, nullptr), transport_ok) << round;
        bytes got;
        std::vector<uint8_t> buf(600);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{transport_fd(&t), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int n = transport_read(&t, buf.data(), 1 + pick(static_cast<int>(buf.size())));
            ASSERT_GE(n, 0) << round;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_TRUE(got == want) << "round " << round << ": " << got.size() << " of " << want.size() << " bytes";
        shutdown(transport_fd(&t), SHUT_WR);
        server.thread.join();
        transport_close(&t);
    }
}

// ---- Line settings over RFC 2217 ----

// One COM-PORT-OPTION command as the server saw it: the command and its
// value bytes (unescaped).
struct com_command {
    uint8_t command;
    bytes value;
    bool operator==(const com_command &) const = default;
};

std::ostream &operator<<(std::ostream &out, const com_command &c)
{
    out << "{" << int(c.command) << ":";
    for (uint8_t b : c.value)
        out << " " << int(b);
    return out << "}";
}

com_command rate_command(uint32_t rate)
{
    return {1, {uint8_t(rate >> 24), uint8_t(rate >> 16), uint8_t(rate >> 8), uint8_t(rate)}};
}

// A Telnet server that agrees to the options, then records every
// COM-PORT-OPTION command it gets and answers it at once as a server does
// (the value it was sent), unless refuse maps the command's first value
// byte to another answer; a NOTIFY-MODEMSTATE request is answered with
// modem_state.  Serves one connection until the client closes it.
struct recording_server {
    int listener = -1, port = 0, conn = -1;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> refuse; // (command, value) -> the answer's value
    uint8_t modem_state = 0;
    std::mutex mutex;
    std::vector<com_command> commands; // under mutex
    std::thread thread;

    ~recording_server()
    {
        if (thread.joinable())
            thread.join();
        if (conn >= 0)
            close(conn);
        if (listener >= 0)
            close(listener);
    }
    std::vector<com_command> seen()
    {
        std::lock_guard lock(mutex);
        return commands;
    }
    void run()
    {
        listener = listen_loopback(&port);
        thread = std::thread([this] {
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            send(conn, accept_all.data(), accept_all.size(), MSG_NOSIGNAL);
            bytes sb;
            enum { data, iac, verb, in_sb, sb_iac } state = data;
            uint8_t c;
            while (read(conn, &c, 1) == 1) {
                switch (state) {
                case data: state = c == IAC ? iac : data; break;
                case iac: state = c == SB ? (sb.clear(), in_sb) : c >= WILL ? verb : data; break;
                case verb: state = data; break;
                case in_sb: state = c == IAC ? sb_iac : (sb.push_back(c), in_sb); break;
                case sb_iac:
                    if (c == IAC) {
                        sb.push_back(IAC);
                        state = in_sb;
                        break;
                    }
                    state = data;
                    if (sb.size() >= 2 && sb[0] == COM)
                        answer(sb[1], bytes(sb.begin() + 2, sb.end()));
                    break;
                }
            }
        });
    }
    void answer(uint8_t command, bytes value)
    {
        {
            std::lock_guard lock(mutex);
            commands.push_back({command, value});
        }
        if (command == 7)
            value = {modem_state};
        else if (!value.empty())
            if (auto r = refuse.find({command, value[0]}); r != refuse.end())
                value = {r->second};
        bytes a = {IAC, SB, COM, static_cast<uint8_t>(command + 100)};
        for (uint8_t b : value) {
            a.push_back(b);
            if (b == IAC)
                a.push_back(IAC);
        }
        a.insert(a.end(), {IAC, SE});
        send(conn, a.data(), a.size(), MSG_NOSIGNAL);
    }
};

// A thread that reads the transport as a link's receive thread does, so
// the answers to settings reach the setting call through it.
struct transport_reader {
    framelink_transport *t;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit transport_reader(framelink_transport *tr) : t(tr)
    {
        t->others_read = true;
        thread = std::thread([this] {
            uint8_t buf[256];
            while (!stop) {
                pollfd p{transport_fd(t), POLLIN, 0};
                if (poll(&p, 1, 20) > 0 && transport_read(t, buf, sizeof buf) < 0)
                    return;
            }
        });
    }
    ~transport_reader()
    {
        stop = true;
        thread.join();
    }
};

class TransportRfc2217Line : public ::testing::TestWithParam<bool> {}; // true: a reader thread reads

TEST_P(TransportRfc2217Line, EverySettingIsItsCommandInOrderAndAnswered)
{
    recording_server server;
    server.modem_state = 0x90 | 0x0F; // CTS and CD up, with the delta bits
    server.run();
    framelink_transport t;
    transport_options o;
    o.baudrate = 74880;
    o.format = {7, 'E', ZU_SERIAL_STOPBITS_2, true, false};
    o.dtr = 1;
    o.rts = 0;
    int err = 0;
    ASSERT_EQ(transport_open(&t, url("rfc2217", server.port).c_str(), &o, &err), transport_ok) << err;
    EXPECT_EQ(t.baudrate, 74880);
    EXPECT_EQ(t.format, o.format);
    std::vector<com_command> want = {
        rate_command(74880), {2, {7}}, {3, {3}}, {4, {2}}, {5, {3}}, {5, {8}}, {5, {12}},
    };
    EXPECT_EQ(server.seen(), want);

    std::optional<transport_reader> reader;
    if (GetParam())
        reader.emplace(&t);
    // Each change sends what differs, and only that.
    struct change_case {
        int rate;
        transport_format format;
        std::vector<com_command> sent;
    } const changes[] = {
        {9600, {8, 'N', ZU_SERIAL_STOPBITS_1, false, true},
         {rate_command(9600), {2, {8}}, {3, {1}}, {4, {1}}, {5, {2}}}},
        {250000, {8, 'N', ZU_SERIAL_STOPBITS_1, false, true}, {rate_command(250000)}},
        {250000, {8, 'O', ZU_SERIAL_STOPBITS_1, false, true}, {{3, {2}}}},
        {250000, {8, 'M', ZU_SERIAL_STOPBITS_1, false, false}, {{3, {4}}, {5, {1}}}},
        {250000, {5, 'S', ZU_SERIAL_STOPBITS_1_5, false, false}, {{2, {5}}, {3, {5}}, {4, {3}}}},
        {250000, {5, 'S', ZU_SERIAL_STOPBITS_1_5, false, false}, {}},
    };
    for (const change_case &c : changes) {
        const size_t before = server.seen().size();
        ASSERT_EQ(transport_set_line(&t, c.rate, &c.format, &err), transport_ok) << c.rate << " " << err;
        EXPECT_EQ(t.baudrate, c.rate);
        EXPECT_EQ(t.format, c.format);
        const auto seen = server.seen();
        EXPECT_EQ(std::vector<com_command>(seen.begin() + static_cast<long>(before), seen.end()), c.sent);
    }
    size_t before = server.seen().size();
    ASSERT_EQ(transport_set_modem_line(&t, ZU_SERIAL_DTR, false, &err), transport_ok);
    ASSERT_EQ(transport_set_modem_line(&t, ZU_SERIAL_RTS, true, &err), transport_ok);
    ASSERT_EQ(transport_set_break(&t, true, &err), transport_ok);
    ASSERT_EQ(transport_set_break(&t, false, &err), transport_ok);
    ASSERT_EQ(transport_send_break(&t, 10, &err), transport_ok);
    int lines = 0;
    ASSERT_EQ(transport_get_modem_lines(&t, &lines, &err), transport_ok) << err;
    EXPECT_EQ(lines, ZU_SERIAL_CTS | ZU_SERIAL_CD);
    server.modem_state = 0x60; // DSR and RI
    ASSERT_EQ(transport_get_modem_lines(&t, &lines, &err), transport_ok) << err;
    EXPECT_EQ(lines, ZU_SERIAL_DSR | ZU_SERIAL_RI);
    auto seen = server.seen();
    want = {{5, {9}}, {5, {11}}, {5, {5}}, {5, {6}}, {5, {5}}, {5, {6}}, {11, {255}}, {7, {}}, {7, {}}};
    EXPECT_EQ(std::vector<com_command>(seen.begin() + static_cast<long>(before), seen.end()), want);

    // A refused answer: the old settings stay, and are asked for again.
    server.refuse[{3, 3}] = 5; // even parity answered as space
    before = seen.size();
    const transport_format even{5, 'E', ZU_SERIAL_STOPBITS_1_5, false, false};
    EXPECT_EQ(transport_set_line(&t, 250000, &even, &err), transport_format_refused);
    EXPECT_EQ(err, transport_command_parity);
    EXPECT_EQ(t.format.parity, 'S');
    seen = server.seen();
    want = {{3, {3}}, {3, {5}}};
    EXPECT_EQ(std::vector<com_command>(seen.begin() + static_cast<long>(before), seen.end()), want);
    EXPECT_EQ(transport_set_line(&t, 0, &even, &err), transport_bad_baudrate);
    const transport_format both{8, 'N', ZU_SERIAL_STOPBITS_1, true, true};
    EXPECT_EQ(transport_set_line(&t, 9600, &both, &err), transport_bad_format);
    EXPECT_EQ(server.seen().size(), seen.size()) << "nothing sent for a value out of range";
    reader.reset();
    transport_close(&t);
}

INSTANTIATE_TEST_SUITE_P(SelfAndReader, TransportRfc2217Line, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "reader_thread" : "setter_reads"; });

TEST(TransportRfc2217Open, AnOpenAskingNoModemLineSendsNoneAndRefusalsSayWhich)
{
    struct open_case {
        const char *what;
        std::map<std::pair<uint8_t, uint8_t>, uint8_t> refuse;
        transport_status status;
        int err;
        std::vector<com_command> sent;
    };
    const open_case cases[] = {
        {"8N1", {}, transport_ok, 0, {rate_command(115200), {2, {8}}, {3, {1}}, {4, {1}}, {5, {1}}}},
        {"7 bits refused", {{{2, 8}, 7}}, transport_format_refused, 2,
         {rate_command(115200), {2, {8}}, {3, {1}}, {4, {1}}, {5, {1}}}},
        {"no flow control refused", {{{5, 1}, 3}}, transport_format_refused, 5,
         {rate_command(115200), {2, {8}}, {3, {1}}, {4, {1}}, {5, {1}}}},
    };
    for (const open_case &c : cases) {
        recording_server server;
        server.refuse = c.refuse;
        server.run();
        framelink_transport t;
        int err = 0;
        EXPECT_EQ(transport_open(&t, url("rfc2217", server.port).c_str(), nullptr, &err), c.status) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        transport_close(&t);
        server.thread.join();
        EXPECT_EQ(server.seen(), c.sent) << c.what;
    }
}

TEST(TransportSocket, TakesNoLineSettingsAfterOpen)
{
    int port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    framelink_transport t;
    ASSERT_EQ(transport_open(&t, url("socket", port).c_str(), nullptr, nullptr), transport_ok);
    const transport_format plain{};
    int err = 0, lines = 0;
    EXPECT_EQ(transport_set_line(&t, 9600, &plain, &err), transport_line_fixed);
    EXPECT_EQ(transport_set_modem_line(&t, ZU_SERIAL_DTR, true, &err), transport_line_fixed);
    EXPECT_EQ(transport_get_modem_lines(&t, &lines, &err), transport_line_fixed);
    EXPECT_EQ(transport_set_break(&t, true, &err), transport_line_fixed);
    transport_close(&t);
    close(listener);
}

TEST(LinkRfc2217Line, SettingsOnAnOpenLinkGoThroughItsReader)
{
    // The link's own thread reads the line: the answers to each setting
    // reach the setting call through it.
    recording_server server;
    server.modem_state = 0x20; // DSR
    server.run();
    link_handle link(link_create());
    link_options o;
    o.trace = false;
    int err = 0;
    ASSERT_EQ(link_open(link.get(), url("rfc2217", server.port).c_str(), &o, &err), link_ok) << err;
    link_options line = o;
    line.baudrate = 250000;
    line.parity = 'E';
    ASSERT_EQ(link_set_line(link.get(), &line, &err), link_ok) << err;
    EXPECT_EQ(link_get_options(link.get()).baudrate, 250000);
    EXPECT_EQ(link_get_options(link.get()).parity, 'E');
    ASSERT_EQ(link_set_modem_line(link.get(), ZU_SERIAL_RTS, true, &err), link_ok);
    EXPECT_EQ(link_get_options(link.get()).rts, 1) << "kept for a reopen";
    int lines = 0;
    ASSERT_EQ(link_get_modem_lines(link.get(), &lines, &err), link_ok);
    EXPECT_EQ(lines, ZU_SERIAL_DSR);
    ASSERT_EQ(link_send_break(link.get(), 5, &err), link_ok);
    // A refusal keeps the options as the line last took them.
    server.refuse[{2, 7}] = 8;
    line.bytesize = 7;
    EXPECT_EQ(link_set_line(link.get(), &line, &err), link_format_refused);
    EXPECT_EQ(err, transport_command_datasize);
    EXPECT_EQ(link_get_options(link.get()).bytesize, 8);
    EXPECT_EQ(link_line_refusal_text(link_format_refused, err, line), "the line refused 7 data bits");
    line.bytesize = 8;
    line.stopbits = ZU_SERIAL_STOPBITS_1_5;
    EXPECT_EQ(link_set_line(link.get(), &line, &err), link_bad_argument);
    const std::vector<com_command> tail = {rate_command(250000), {3, {3}}, {5, {11}}, {11, {255}}, {7, {}},
                                           {5, {5}}, {5, {6}}, {2, {7}}, {2, {8}}};
    const auto seen = server.seen();
    ASSERT_GE(seen.size(), tail.size());
    EXPECT_EQ(std::vector<com_command>(seen.end() - static_cast<long>(tail.size()), seen.end()), tail);
    link_close(link.get());
    line.stopbits = ZU_SERIAL_STOPBITS_1;
    EXPECT_EQ(link_set_line(link.get(), &line, &err), link_closed);
    EXPECT_EQ(link_set_modem_line(link.get(), ZU_SERIAL_DTR, true, &err), link_closed);
}

// The settings through a real ser2net: what it sets on the served pty, read
// back from the other side of the pty (a pty keeps any rate and the stop
// bits; it holds 8 data bits without parity whatever is asked).
TEST_F(Ser2net, AnyRateAndTheFormatReachTheServedDeviceAndChangeWhileOpen)
{
    serve(true);
    if (IsSkipped() || HasFatalFailure())
        return;
    framelink_transport t;
    transport_options o;
    o.baudrate = 74880;
    o.format.stopbits = ZU_SERIAL_STOPBITS_2;
    int err = 0;
    ASSERT_EQ(transport_open(&t, server->url().c_str(), &o, &err), transport_ok) << err;
    auto served_line = [&] {
        struct {
            tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
            cc_t c_line;
            cc_t c_cc[19];
            speed_t c_ispeed, c_ospeed;
        } t2{};
        const int served = open(cable.a.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(served, 0);
        EXPECT_EQ(ioctl(served, _IOR('T', 0x2A, t2), &t2), 0);
        close(served);
        return std::pair{t2.c_ospeed, t2.c_cflag};
    };
    auto [rate, cflag] = served_line();
    EXPECT_EQ(rate, speed_t(74880));
    EXPECT_NE(cflag & CSTOPB, 0u);
    ASSERT_TRUE(line_up(&t, board));
    const transport_format one_stop{};
    ASSERT_EQ(transport_set_line(&t, 250000, &one_stop, &err), transport_ok) << err;
    std::tie(rate, cflag) = served_line();
    EXPECT_EQ(rate, speed_t(250000));
    EXPECT_EQ(cflag & CSTOPB, 0u);
    // Parity is asked for and answered; the pty underneath can't keep it, as
    // the answer tells.
    const transport_format even{8, 'E', ZU_SERIAL_STOPBITS_1, false, false};
    const transport_status st = transport_set_line(&t, 250000, &even, &err);
    EXPECT_TRUE(st == transport_ok || st == transport_format_refused) << st;
    std::tie(rate, cflag) = served_line();
    EXPECT_EQ(rate, speed_t(250000));
    // The line still carries bytes both ways after the changes.
    const bytes m = pattern(300, 9);
    ASSERT_EQ(transport_write(&t, m.data(), static_cast<int>(m.size())), 0);
    EXPECT_EQ(read_fd(board, m.size()), m);
    ASSERT_EQ(write(board, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    EXPECT_EQ(read_transport(&t, m.size()), m);
    transport_close(&t);
}

// ---- Hostile servers: floods, and openings that never end ----

// Serves one raw connection on a thread: sends flood whole (the kernel
// holds it back as the client reads), then closes.
struct flooding_server {
    int listener = -1, port = 0;
    size_t size = 0;
    std::thread thread;

    explicit flooding_server(size_t total) : size(total)
    {
        listener = listen_loopback(&port);
        thread = std::thread([this] {
            const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const bytes chunk(1 << 16, 'x');
            for (size_t sent = 0; sent < size;) {
                const ssize_t n = send(conn, chunk.data(), std::min(chunk.size(), size - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            close(conn);
        });
    }
    ~flooding_server()
    {
        thread.join();
        close(listener);
    }
};

// Reads data until the line ends, more than enough bytes have come or
// timeout passes: the count, and the errno of the read that failed (0 when
// none did).
std::pair<size_t, int> read_to_the_end(framelink_transport *t, std::chrono::milliseconds timeout,
                                       size_t enough = SIZE_MAX)
{
    size_t total = 0;
    std::vector<uint8_t> buf(1 << 16);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (total <= enough && std::chrono::steady_clock::now() < deadline) {
        pollfd p{transport_fd(t), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const int n = transport_read(t, buf.data(), static_cast<int>(buf.size()));
        if (n < 0)
            return {total, errno};
        total += static_cast<size_t>(n);
    }
    return {total, 0};
}

TEST(TransportFlush, AResetDropsWhatHadArrivedAndLeavesTheFloodAfterIt)
{
    // A server that keeps sending: the reset takes what was waiting when it
    // began and stops, instead of reading for as long as the flood lasts.
    constexpr size_t flood = 64u << 20;
    for (const bool telnet : {false, true}) {
        std::unique_ptr<flooding_server> raw;
        std::unique_ptr<scripted_server> scripted;
        int port;
        if (telnet) {
            scripted = std::make_unique<scripted_server>();
            scripted->opening = accept_all;
            scripted->answers = good_answers();
            scripted->after.assign(flood, 'x');
            scripted->after_at_once = true;
            scripted->run();
            port = scripted->port;
        } else {
            raw = std::make_unique<flooding_server>(flood);
            port = raw->port;
        }
        framelink_transport t;
        transport_options o;
        if (telnet)
            o.baudrate = 9600;
        ASSERT_EQ(transport_open(&t, url(telnet ? "rfc2217" : "socket", port).c_str(), &o, nullptr), transport_ok);
        ASSERT_TRUE(wait_until([&] {
            int waiting = 0;
            return ioctl(transport_fd(&t), FIONREAD, &waiting) == 0 && waiting >= (1 << 16);
        })) << telnet;
        transport_flush_input(&t);
        const auto [after, err] = read_to_the_end(&t, 30s, flood / 2);
        EXPECT_GT(after, flood / 2) << (telnet ? "rfc2217" : "socket") << ": the reset read on into the flood";
        EXPECT_EQ(err, 0);
        if (telnet)
            shutdown(transport_fd(&t), SHUT_WR);
        else
            transport_close(&t);
    }
}

TEST(TransportTelnet, AServerThatAsksAndNeverReadsLosesTheLine)
{
    // IAC DO ECHO over and over, and nothing read: the answers can't go, and
    // past a small cap of them the line is lost, saying why.
    scripted_server server;
    server.opening = accept_all;
    server.answers = good_answers();
    for (int i = 0; i < (16 << 20) / 3; ++i)
        server.after.insert(server.after.end(), {IAC, DO, 1});
    server.after_at_once = true;
    server.run();
    framelink_transport t;
    transport_options o;
    o.baudrate = 9600;
    ASSERT_EQ(transport_open(&t, url("rfc2217", server.port).c_str(), &o, nullptr), transport_ok);
    const auto [data, err] = read_to_the_end(&t, 30s);
    EXPECT_EQ(data, 0u);
    EXPECT_EQ(err, transport_flooded_errno);
    EXPECT_LE(t.telnet.replies.size(), transport_reply_cap) << "the answers were let go";
    errno = 0;
    uint8_t b;
    EXPECT_EQ(transport_read(&t, &b, 1), -1) << "lost for good";
    EXPECT_EQ(errno, transport_flooded_errno);
    EXPECT_NE(transport_loss_text(err).find("faster than it reads"), std::string::npos) << transport_loss_text(err);
    transport_close(&t); // the server's send fails, and its script ends
}

TEST(TransportOpen, AConnectionBeingMadeEndsOnItsTimeoutItsWakeOrItsCallback)
{
    // A name whose lookup never ends, and a Telnet server that accepts and
    // never answers: each stage gives up on the timeout, at once when the
    // wake descriptor is readable, and at once when the callback says so.
    enum class stage { lookup, negotiation };
    enum class ender { timeout, wake, callback };
    struct ending_case {
        stage where;
        ender how;
        transport_status status;
        int err;
    };
    const ending_case cases[] = {
        {stage::lookup, ender::timeout, transport_failed, ETIMEDOUT},
        {stage::lookup, ender::wake, transport_failed, ECANCELED},
        {stage::lookup, ender::callback, transport_failed, EINTR},
        {stage::negotiation, ender::timeout, transport_no_answer, 0},
        {stage::negotiation, ender::wake, transport_failed, ECANCELED},
        {stage::negotiation, ender::callback, transport_failed, EINTR},
    };
    for (const ending_case &c : cases) {
        const char *what = c.where == stage::lookup ? "lookup" : "negotiation";
        int port = 0;
        const int silent = listen_loopback(&port); // accepts (the kernel does), never answers
        ASSERT_GE(silent, 0);
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        std::atomic<int> asked{0};
        transport_options o;
        o.connect_timeout_ms = c.how == ender::timeout ? 300 : 60000;
        if (c.how == ender::wake) {
            ASSERT_EQ(write(wake[1], "x", 1), 1);
            o.wake_fd = wake[0];
        }
        if (c.how == ender::callback) {
            o.interrupted = [](void *ctx) { return ++*static_cast<std::atomic<int> *>(ctx) >= 3; };
            o.interrupt_ctx = &asked;
        }
        const std::string where = c.where == stage::lookup ? std::string("socket://") + lookup_hangs + ":1"
                                                           : url("rfc2217", port);
        framelink_transport t;
        int err = -1;
        EXPECT_EQ(transport_open(&t, where.c_str(), &o, &err), c.status) << what;
        EXPECT_EQ(err, c.err) << what;
        EXPECT_EQ(transport_fd(&t), -1) << what;
        close(wake[0]);
        close(wake[1]);
        close(silent);
    }
}

TEST(TransportOpen, ACloseEndsALinkThatIsStillConnecting)
{
    // The server accepts (its kernel does) and never answers the Telnet
    // negotiation: a close on another thread ends the open at once.
    int port = 0;
    const int silent = listen_loopback(&port);
    ASSERT_GE(silent, 0);
    link_handle link(link_create());
    link_options o;
    o.trace = false;
    o.connect_timeout_ms = 20000;
    int err = -1;
    link_status got = link_ok;
    std::thread opener([&] { got = link_open(link.get(), url("rfc2217", port).c_str(), &o, &err); });
    pollfd connected{silent, POLLIN, 0}; // a connection waiting to be accepted
    EXPECT_EQ(poll(&connected, 1, 5000), 1) << "the open never connected";
    link_close(link.get());
    opener.join();
    EXPECT_EQ(got, link_closed);
    EXPECT_EQ(link_get_state(link.get()), link_state::closed);
    close(silent);
}

} // namespace
