// A link's line: a serial device, raw TCP or Telnet with RFC 2217's
// COM-PORT-OPTION (see transport.h).
#include "transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include "baud_rates.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Telnet commands (RFC 854) and the COM-PORT-OPTION's (RFC 2217).
constexpr uint8_t iac = telnet_iac, se = 240, sb = 250, will = 251, wont = 252, do_ = 253, dont = 254;
constexpr uint8_t set_baudrate = 1, set_datasize = 2, set_parity = 3, set_stopsize = 4, set_control = 5;
constexpr uint8_t server_offset = 100; // the server answers command n as n + 100
constexpr uint8_t parity_none = 1, stopsize_one = 1, control_no_flow = 1;
constexpr unsigned all_settings = (1u << set_baudrate) | (1u << set_datasize) | (1u << set_parity) |
                                  (1u << set_stopsize) | (1u << set_control);
// A subnegotiation longer than this is cut; nothing we read is near it.
constexpr size_t sb_cap = 64;

// A write that makes no progress for this long fails, as on a device.
constexpr milliseconds write_stall_limit{2000};

bool we_perform(uint8_t option)
{
    return option == telnet_option_binary || option == telnet_option_sga || option == telnet_option_com_port;
}

bool server_performs(uint8_t option)
{
    return option == telnet_option_binary || option == telnet_option_sga;
}

bool case_equal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// True for a URL scheme: a letter, then letters, digits, '+', '-', '.'.
bool scheme_like(std::string_view s)
{
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// HOST:PORT, HOST without brackets.
bool parse_endpoint(std::string_view rest, std::string *host, uint16_t *port)
{
    std::string_view h, p;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return false;
        h = rest.substr(1, close - 1);
        p = rest.substr(close + 2);
        if (h.find(':') == std::string_view::npos)
            return false; // brackets hold an IPv6 address only
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        h = rest.substr(0, colon);
        p = rest.substr(colon + 1);
        if (h.find(':') != std::string_view::npos)
            return false; // an IPv6 address needs its brackets
    }
    const bool host_ok = !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    });
    if (!host_ok || p.empty() || p.size() > 5 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long n = std::stol(std::string(p));
    if (n < 1 || n > 65535)
        return false;
    *host = std::string(h);
    *port = static_cast<uint16_t>(n);
    return true;
}

void close_fd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

int remaining_ms(steady::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd for timeout_ms, or until wake (when not -1) is
// readable.  1 ready, 0 timed out, -1 error or woken (errno ECANCELED).
int wait_fd(int fd, short events, int timeout_ms, int wake = -1)
{
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int n = poll(p, wake >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0 && (p[1].revents & POLLIN) != 0) {
            errno = ECANCELED;
            return -1;
        }
        return n > 0 ? 1 : n;
    }
}

void set_socket_options(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    const int idle = transport_keepalive_idle_s, interval = transport_keepalive_interval_s,
              count = transport_keepalive_count;
    const unsigned user_timeout = transport_user_timeout_ms;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// One address: a non-blocking connect waited for until the deadline.  The
// socket, or -1 with errno set.
int connect_one(const addrinfo *ai, steady::time_point deadline, int wake)
{
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0)
        return -1;
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            const int ready = wait_fd(fd, POLLOUT, remaining_ms(deadline), wake);
            socklen_t len = sizeof err;
            if (ready == 0)
                err = ETIMEDOUT;
            else if (ready < 0)
                err = errno;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    set_socket_options(fd);
    return fd;
}

// Connects to host:port, trying each address in turn.
transport_status connect_to(const transport_url &url, int timeout_ms, int wake, int *fd, int *err)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    const std::string service = std::to_string(url.port);
    if (const int rc = getaddrinfo(url.host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        if (rc == EAI_SYSTEM) {
            *err = errno != 0 ? errno : EIO;
            return transport_failed;
        }
        *err = rc;
        return transport_unresolved;
    }
    const auto deadline = steady::now() + milliseconds(timeout_ms);
    int last = ETIMEDOUT;
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        const int s = connect_one(ai, deadline, wake);
        if (s >= 0) {
            freeaddrinfo(list);
            *fd = s;
            return transport_ok;
        }
        last = errno;
        if (remaining_ms(deadline) == 0 || last == ECANCELED)
            break;
    }
    freeaddrinfo(list);
    *err = last;
    return transport_failed;
}

// One non-blocking write: the count the kernel took (0 when it took
// nothing), or -1 with errno set.  A socket never raises SIGPIPE.
int write_now(int fd, bool socket, const uint8_t *buf, size_t n)
{
    for (;;) {
        const ssize_t w = socket ? send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT) : write(fd, buf, n);
        if (w >= 0)
            return static_cast<int>(w);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Writes all of data to a non-blocking socket, waiting for room; a stall of
// write_stall_limit fails with ETIMEDOUT.  0, or -1 with errno set.
int send_all(int fd, std::span<const uint8_t> data)
{
    size_t done = 0;
    while (done < data.size()) {
        const int n = write_now(fd, true, data.data() + done, data.size() - done);
        if (n < 0)
            return -1;
        done += static_cast<size_t>(n);
        if (n > 0)
            continue;
        const int ready = wait_fd(fd, POLLOUT, static_cast<int>(write_stall_limit.count()));
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready < 0)
            return -1;
    }
    return 0;
}

// ---- Telnet ----

void push_command(std::vector<uint8_t> *out, uint8_t verb, uint8_t option)
{
    out->insert(out->end(), {iac, verb, option});
}

// IAC SB COM-PORT-OPTION command value... IAC SE, the value big-endian with
// each 0xFF doubled.
void push_com_port(std::vector<uint8_t> *out, uint8_t command, uint32_t value, int width)
{
    out->insert(out->end(), {iac, sb, telnet_option_com_port, command});
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
        const uint8_t b = static_cast<uint8_t>(value >> shift);
        out->push_back(b);
        if (b == iac)
            out->push_back(iac);
    }
    out->insert(out->end(), {iac, se});
}

// Queues an answer for the writer (or the next read) to send.
void queue_reply(framelink_transport *t, uint8_t verb, uint8_t option)
{
    std::lock_guard lock(t->reply_mutex);
    push_command(&t->telnet.replies, verb, option);
    t->replies_waiting = true;
}

// Sends what answers are queued.  With wait, the caller holds write_mutex
// and every byte goes out (0 or -1 with errno); without, whatever the socket
// takes now goes, the rest stays queued (always 0).
int flush_replies(framelink_transport *t, bool wait)
{
    std::lock_guard lock(t->reply_mutex);
    auto &q = t->telnet.replies;
    if (q.empty() || t->telnet.owe_iac)
        return 0; // an answer never goes between the halves of a doubled 0xFF
    t->replies_waiting = false; // set again below if some stay
    if (wait) {
        const int rc = send_all(t->fd, q);
        q.clear();
        return rc;
    }
    const int n = write_now(t->fd, true, q.data(), q.size());
    if (n > 0)
        q.erase(q.begin(), q.begin() + n);
    t->replies_waiting = !q.empty();
    return 0;
}

// The reader's chance to send answers: only when no writer is busy, whose
// next write sends them first.
void try_flush_replies(framelink_transport *t)
{
    std::unique_lock lock(t->write_mutex, std::try_to_lock);
    if (lock.owns_lock())
        flush_replies(t, false);
}

// WILL, WONT, DO or DONT from the server, answered so that no exchange loops:
// an answer goes only where our state changes and the server's word wasn't
// the answer to our own request.
void negotiate(framelink_transport *t, uint8_t verb, uint8_t option)
{
    telnet_session &s = t->telnet;
    // WILL and WONT are about the server's side of an option, DO and DONT
    // about ours; WILL and DO ask for it on, WONT and DONT off.
    const bool servers = verb == will || verb == wont;
    const bool on = verb == will || verb == do_;
    bool *state = servers ? s.him : s.us;
    bool *asked = servers ? s.asked_him : s.asked_us;
    const bool wanted = servers ? server_performs(option) : we_perform(option);
    const uint8_t agree = servers ? do_ : will, decline = servers ? dont : wont;
    if (on && wanted) {
        if (!state[option] && !asked[option])
            queue_reply(t, agree, option);
        state[option] = true;
    } else if (on) {
        if (!state[option])
            queue_reply(t, decline, option);
    } else {
        if (asked[option])
            s.refused[option] = true;
        else if (state[option])
            queue_reply(t, decline, option);
        state[option] = false;
    }
    asked[option] = false;
}

// A finished subnegotiation.  The server's answers to our settings are kept;
// its notifications (line and modem state, flow control) are read past.
void subnegotiation(telnet_session *s)
{
    const auto &b = s->sb;
    if (b.size() < 2 || b[0] != telnet_option_com_port)
        return;
    const int command = b[1] - server_offset;
    if (command < set_baudrate || command > set_control)
        return;
    const size_t width = command == set_baudrate ? 4 : 1;
    if (b.size() < 2 + width)
        return;
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value = value << 8 | b[2 + i];
    s->answers[command] = value;
    s->answered |= 1u << command;
}

// Takes the Telnet commands out of the n bytes in buf, leaving the data
// bytes at its start; returns their count.  The parser's place is kept
// across calls.
int telnet_filter(framelink_transport *t, uint8_t *buf, int n)
{
    telnet_session &s = t->telnet;
    using at = telnet_session::at;
    int out = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t c = buf[i];
        switch (s.state) {
        case at::data:
            if (c == iac)
                s.state = at::iac;
            else
                buf[out++] = c;
            break;
        case at::iac:
            if (c == iac) {
                buf[out++] = iac;
                s.state = at::data;
            } else if (c >= will) {
                s.verb = c;
                s.state = at::verb;
            } else if (c == sb) {
                s.sb.clear();
                s.state = at::sb;
            } else {
                s.state = at::data; // NOP, GA, DM and the like: nothing to do
            }
            break;
        case at::verb:
            negotiate(t, s.verb, c);
            s.state = at::data;
            break;
        case at::sb:
            if (c == iac)
                s.state = at::sb_iac;
            else if (s.sb.size() < sb_cap)
                s.sb.push_back(c);
            break;
        case at::sb_iac:
            if (c == iac) {
                if (s.sb.size() < sb_cap)
                    s.sb.push_back(iac);
                s.state = at::sb;
            } else {
                if (c == se)
                    subnegotiation(&s);
                s.state = c == se ? at::data : at::iac;
                if (c != se)
                    --i; // IAC x inside a subnegotiation ends it; read x as a command
            }
            break;
        }
    }
    return out;
}

// Reads what the socket has: a count, 0 for nothing now, -1 with errno for
// a connection that is gone (ECONNRESET for an orderly close).
int socket_read(int fd, uint8_t *buf, int size)
{
    for (;;) {
        const ssize_t n = recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

// Reads and answers Telnet until done() or the deadline; data that comes
// meanwhile is kept for the first transport_read.
template <class Done>
transport_status telnet_wait(framelink_transport *t, steady::time_point deadline, int wake, int *err, Done done)
{
    uint8_t chunk[512];
    for (;;) {
        if (done())
            return transport_ok;
        for (uint8_t option : {telnet_option_binary, telnet_option_com_port})
            if (t->telnet.refused[option]) {
                *err = option;
                return transport_refused_option;
            }
        const int ready = wait_fd(t->fd, POLLIN, remaining_ms(deadline), wake);
        if (ready == 0)
            return transport_no_answer;
        if (ready < 0) {
            *err = errno;
            return transport_failed;
        }
        const int n = socket_read(t->fd, chunk, sizeof chunk);
        if (n < 0) {
            *err = errno;
            return transport_failed;
        }
        const int data = telnet_filter(t, chunk, n);
        t->early.insert(t->early.end(), chunk, chunk + data);
        if (flush_replies(t, true) != 0) {
            *err = errno;
            return transport_failed;
        }
    }
}

// Asks for the options, then sets the remote port and waits for each answer.
transport_status telnet_start(framelink_transport *t, int baudrate, int timeout_ms, int wake, int *err)
{
    telnet_session &s = t->telnet;
    const auto deadline = steady::now() + milliseconds(timeout_ms);
    std::vector<uint8_t> hello;
    for (uint8_t option : {telnet_option_binary, telnet_option_sga, telnet_option_com_port}) {
        push_command(&hello, will, option);
        s.asked_us[option] = true;
    }
    for (uint8_t option : {telnet_option_binary, telnet_option_sga}) {
        push_command(&hello, do_, option);
        s.asked_him[option] = true;
    }
    if (send_all(t->fd, hello) != 0) {
        *err = errno;
        return transport_failed;
    }
    transport_status st = telnet_wait(t, deadline, wake, err, [&] {
        return s.us[telnet_option_com_port] && s.us[telnet_option_binary] && s.him[telnet_option_binary];
    });
    if (st != transport_ok)
        return st;

    std::vector<uint8_t> settings;
    push_com_port(&settings, set_baudrate, static_cast<uint32_t>(baudrate), 4);
    push_com_port(&settings, set_datasize, 8, 1);
    push_com_port(&settings, set_parity, parity_none, 1);
    push_com_port(&settings, set_stopsize, stopsize_one, 1);
    push_com_port(&settings, set_control, control_no_flow, 1);
    s.answered = 0;
    if (send_all(t->fd, settings) != 0) {
        *err = errno;
        return transport_failed;
    }
    st = telnet_wait(t, deadline, wake, err, [&] { return (s.answered & all_settings) == all_settings; });
    if (st != transport_ok)
        return st;
    if (s.answers[set_baudrate] != static_cast<uint32_t>(baudrate)) {
        *err = static_cast<int>(s.answers[set_baudrate]);
        return transport_rate_refused;
    }
    const uint32_t wanted[] = {0, 0, 8, parity_none, stopsize_one, control_no_flow};
    for (int command = set_datasize; command <= set_control; ++command)
        if (s.answers[command] != wanted[command]) {
            *err = command;
            return transport_format_refused;
        }
    return transport_ok;
}

transport_status open_device(framelink_transport *t, const transport_url &url, const transport_options &o, int *err)
{
    errno = 0;
    if (zu_serial_init(&t->serial, url.path.c_str()) != 0) {
        t->serial.fd = -1;
        *err = errno != 0 ? errno : EIO;
        return transport_failed;
    }
    transport_status st = transport_ok;
    if (t->baudrate != 115200 && zu_serial_set_baudrate(&t->serial, t->baudrate) != 0) {
        *err = errno != 0 ? errno : EINVAL;
        st = transport_failed;
    } else if (o.exclusive && flock(t->serial.fd, LOCK_EX | LOCK_NB) != 0) {
        *err = errno;
        st = errno == EWOULDBLOCK ? transport_busy : transport_failed;
    }
    if (st != transport_ok) {
        close_fd(&t->serial.fd);
        return st;
    }
    t->fd = t->serial.fd;
    return transport_ok;
}

} // namespace

std::string_view transport_near_scheme(std::string_view url)
{
    for (std::string_view scheme : {std::string_view("socket"), std::string_view("rfc2217")}) {
        if (url.size() <= scheme.size() || !case_equal(url.substr(0, scheme.size()), scheme))
            continue;
        const std::string_view rest = url.substr(scheme.size());
        if (rest.starts_with("://"))
            return {};
        if (rest.starts_with(":") || rest.starts_with("//"))
            return url.substr(0, scheme.size());
    }
    return {};
}

transport_status transport_parse_url(std::string_view url, transport_url *out)
{
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos && !transport_near_scheme(url).empty())
        return transport_near_url;
    if (sep == std::string_view::npos || !scheme_like(url.substr(0, sep))) {
        out->kind = transport_kind::device;
        out->path = std::string(url);
        out->host.clear();
        out->port = 0;
        return transport_ok;
    }
    const std::string_view scheme = url.substr(0, sep);
    transport_kind kind;
    if (case_equal(scheme, "socket"))
        kind = transport_kind::socket;
    else if (case_equal(scheme, "rfc2217"))
        kind = transport_kind::rfc2217;
    else
        return transport_unknown_scheme;
    std::string host;
    uint16_t port = 0;
    if (!parse_endpoint(url.substr(sep + 3), &host, &port))
        return transport_bad_url;
    out->kind = kind;
    out->path.clear();
    out->host = std::move(host);
    out->port = port;
    return transport_ok;
}

std::string transport_endpoint(const transport_url *url)
{
    if (url->kind == transport_kind::device)
        return url->path;
    const bool v6 = url->host.find(':') != std::string::npos;
    return (v6 ? "[" + url->host + "]" : url->host) + ":" + std::to_string(url->port);
}

transport_status transport_open(framelink_transport *t, const char *url, const transport_options *options, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    *err = 0;
    const transport_options o = options != nullptr ? *options : transport_options{};
    transport_url where;
    if (url == nullptr)
        return transport_bad_url;
    if (transport_status st = transport_parse_url(url, &where); st != transport_ok)
        return st;
    if (where.kind == transport_kind::socket && o.baudrate != 0)
        return transport_baudrate_fixed;
    const int baudrate = where.kind == transport_kind::socket ? 0 : o.baudrate != 0 ? o.baudrate : 115200;
    if (baudrate != 0 && !standard_baud_rate(baudrate))
        return transport_bad_baudrate;

    transport_close(t);
    t->kind = where.kind;
    t->baudrate = baudrate;
    if (where.kind == transport_kind::device)
        return open_device(t, where, o, err);

    int fd = -1;
    if (transport_status st = connect_to(where, std::max(o.connect_timeout_ms, 0), o.wake_fd, &fd, err);
        st != transport_ok)
        return st;
    t->fd = fd;
    if (where.kind == transport_kind::rfc2217) {
        if (transport_status st = telnet_start(t, baudrate, std::max(o.connect_timeout_ms, 0), o.wake_fd, err);
            st != transport_ok) {
            transport_close(t);
            return st;
        }
    }
    return transport_ok;
}

int transport_fd(const framelink_transport *t)
{
    return t->fd;
}

int transport_buffered(const framelink_transport *t)
{
    return static_cast<int>(t->early.size());
}

int transport_read(framelink_transport *t, uint8_t *buf, int size)
{
    if (t->fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (size <= 0)
        return 0;
    if (t->kind == transport_kind::device)
        return zu_serial_read(&t->serial, buf, size);
    if (!t->early.empty()) {
        const int n = std::min(size, static_cast<int>(t->early.size()));
        std::memcpy(buf, t->early.data(), static_cast<size_t>(n));
        t->early.erase(t->early.begin(), t->early.begin() + n);
        return n;
    }
    const int n = socket_read(t->fd, buf, size);
    if (n <= 0 || t->kind == transport_kind::socket)
        return n;
    const int data = telnet_filter(t, buf, n);
    try_flush_replies(t);
    return data;
}

namespace {

// transport_write_some's Telnet part, write_mutex held.
int telnet_write_some(framelink_transport *t, const uint8_t *buf, int size)
{
    telnet_session &s = t->telnet;
    int done = 0;
    if (s.owe_iac) { // the second half of the 0xFF at buf[0]
        const int n = write_now(t->fd, true, &iac, 1);
        if (n <= 0)
            return n;
        s.owe_iac = false;
        done = buf[0] == iac ? 1 : 0;
    }
    flush_replies(t, false);
    {
        std::lock_guard replies(t->reply_mutex);
        if (!s.replies.empty())
            return done; // the answers go first; the kernel's buffer is full
    }
    // Escaped a piece at a time: at most twice the piece's size.
    constexpr int piece = 2048;
    uint8_t escaped[2 * piece];
    const uint8_t *from = buf + done;
    const int take = std::min(piece, size - done);
    int n = 0;
    for (int i = 0; i < take; ++i) {
        escaped[n++] = from[i];
        if (from[i] == iac)
            escaped[n++] = iac;
    }
    const int sent = write_now(t->fd, true, escaped, static_cast<size_t>(n));
    if (sent < 0)
        return done > 0 ? done : -1;
    // Back from escaped bytes to data bytes; a 0xFF whose first half went
    // is owed its second and counted when that goes.
    int wire = 0;
    for (int i = 0; i < take; ++i) {
        const int width = from[i] == iac ? 2 : 1;
        if (wire + width > sent) {
            s.owe_iac = wire < sent;
            break;
        }
        wire += width;
        ++done;
    }
    return done;
}

} // namespace

int transport_write_some(framelink_transport *t, const uint8_t *buf, int size)
{
    if (t->fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (size <= 0)
        return 0;
    if (t->kind != transport_kind::rfc2217)
        return write_now(t->fd, t->kind == transport_kind::socket, buf, static_cast<size_t>(size));

    int done;
    {
        std::lock_guard lock(t->write_mutex);
        done = telnet_write_some(t, buf, size);
    }
    // An answer the reader queued while this write held the lock would
    // otherwise wait for the next write.
    if (t->replies_waiting.load()) {
        std::lock_guard lock(t->write_mutex);
        flush_replies(t, false);
    }
    return done;
}

int transport_write(framelink_transport *t, const uint8_t *buf, int size)
{
    auto stalled_since = steady::now();
    while (size > 0) {
        const int n = transport_write_some(t, buf, size);
        if (n < 0)
            return -1;
        if (n > 0) {
            buf += n;
            size -= n;
            stalled_since = steady::now();
            continue;
        }
        const int left = static_cast<int>(write_stall_limit.count()) -
                         static_cast<int>(std::chrono::duration_cast<milliseconds>(steady::now() - stalled_since).count());
        const int ready = left > 0 ? wait_fd(t->fd, POLLOUT, left) : 0;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready < 0)
            return -1;
    }
    return 0;
}

void transport_flush_input(framelink_transport *t)
{
    if (t->fd < 0)
        return;
    if (t->kind == transport_kind::device) {
        tcflush(t->fd, TCIFLUSH);
        return;
    }
    t->early.clear();
    uint8_t scratch[1024];
    while (transport_read(t, scratch, sizeof scratch) > 0) {
    }
}

void transport_close(framelink_transport *t)
{
    close_fd(&t->fd);
    t->serial.fd = -1;
    t->telnet = telnet_session{};
    t->early.clear();
    t->baudrate = 0;
    t->replies_waiting = false;
}

framelink_transport::~framelink_transport()
{
    transport_close(this);
}

framelink_transport::framelink_transport(framelink_transport &&other) noexcept
{
    *this = std::move(other);
}

framelink_transport &framelink_transport::operator=(framelink_transport &&other) noexcept
{
    if (this != &other) {
        transport_close(this);
        kind = other.kind;
        serial = other.serial;
        fd = other.fd;
        baudrate = other.baudrate;
        telnet = std::move(other.telnet);
        early = std::move(other.early);
        replies_waiting = !telnet.replies.empty();
        other.fd = -1;
        other.serial.fd = -1;
        transport_close(&other);
    }
    return *this;
}
