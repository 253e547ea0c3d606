// A link's line: a serial device, raw TCP or Telnet with RFC 2217's
// COM-PORT-OPTION (see transport.h).
#include "transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <tuple>

#include "qo_serial.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Telnet commands (RFC 854) and the COM-PORT-OPTION's (RFC 2217).
constexpr uint8_t iac = telnet_iac, se = 240, sb = 250, will = 251, wont = 252, do_ = 253, dont = 254;
constexpr uint8_t set_baudrate = 1, set_datasize = 2, set_parity = 3, set_stopsize = 4, set_control = 5;
constexpr uint8_t notify_modemstate = 7, set_modemstate_mask = 11;
constexpr uint8_t server_offset = 100; // the server answers command n as n + 100
constexpr uint8_t parity_none = 1, stopsize_one = 1, control_no_flow = 1;
// SET-CONTROL's values.
constexpr uint8_t control_xonxoff = 2, control_hardware = 3, control_break_on = 5, control_break_off = 6,
                  control_dtr_on = 8, control_dtr_off = 9, control_rts_on = 11, control_rts_off = 12;
// NOTIFY-MODEMSTATE's bits.
constexpr uint8_t modem_cts = 0x10, modem_dsr = 0x20, modem_ri = 0x40, modem_cd = 0x80;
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

// What may end a connection being made early: the wake descriptor
// (ECANCELED) and the opener's interrupt callback (EINTR).
struct open_watch {
    int wake = -1;
    bool (*interrupted)(void *ctx) = nullptr;
    void *ctx = nullptr;
};

// True, with errno EINTR, when the opener asks to give up.
bool asked_to_stop(const open_watch *watch)
{
    if (watch == nullptr || watch->interrupted == nullptr || !watch->interrupted(watch->ctx))
        return false;
    errno = EINTR;
    return true;
}

// Waits for events on fd for timeout_ms, or until the watch's wake (when
// not -1) is readable or its callback asks to stop, which is asked every
// transport_interrupt_slice_ms and after each signal.  1 ready, 0 timed
// out, -1 error, woken (errno ECANCELED) or interrupted (EINTR).
int wait_fd(int fd, short events, int timeout_ms, const open_watch *watch = nullptr)
{
    const int wake = watch != nullptr ? watch->wake : -1;
    const bool sliced = watch != nullptr && watch->interrupted != nullptr;
    const auto deadline = steady::now() + milliseconds(timeout_ms);
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (asked_to_stop(watch))
            return -1;
        const int left = remaining_ms(deadline);
        const int n = poll(p, wake >= 0 ? 2 : 1, sliced ? std::min(left, transport_interrupt_slice_ms) : left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0 && (p[1].revents & POLLIN) != 0) {
            errno = ECANCELED;
            return -1;
        }
        if (n == 0 && remaining_ms(deadline) > 0)
            continue; // a slice ended, the wait did not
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
int connect_one(const addrinfo *ai, steady::time_point deadline, const open_watch *watch)
{
    const int fd = transport_above_standard_streams(
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd < 0)
        return -1;
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            const int ready = wait_fd(fd, POLLOUT, remaining_ms(deadline), watch);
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

// A name lookup on a thread of its own, which the opener may stop waiting
// for: the record is shared, and the last of the two to let go frees it.
struct name_lookup {
    std::string host, service;
    addrinfo *list = nullptr; // the result, owned here until taken
    int rc = EAI_SYSTEM;
    int sys_errno = 0;
    std::atomic<bool> done{false}; // released once rc, sys_errno and list are set
    int done_fd = -1;              // eventfd: readable once done is

    ~name_lookup()
    {
        if (list != nullptr)
            freeaddrinfo(list);
        close_fd(&done_fd);
    }
};

addrinfo stream_hints(int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    return hints;
}

void *run_lookup(void *arg)
{
    std::unique_ptr<std::shared_ptr<name_lookup>> held(static_cast<std::shared_ptr<name_lookup> *>(arg));
    name_lookup &l = **held;
    const addrinfo hints = stream_hints(0);
    l.rc = getaddrinfo(l.host.c_str(), l.service.c_str(), &hints, &l.list);
    l.sys_errno = errno;
    l.done.store(true, std::memory_order_release);
    const uint64_t one = 1;
    while (write(l.done_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// getaddrinfo's code for host, the list in *list; a name that is not an
// address is looked up on a thread of its own, waited for until the
// deadline (EAI_SYSTEM, errno ETIMEDOUT), the wake (ECANCELED) or the
// callback (EINTR).
int resolve(const transport_url &url, steady::time_point deadline, const open_watch *watch, addrinfo **list)
{
    const std::string service = std::to_string(url.port);
    const addrinfo numeric = stream_hints(AI_NUMERICHOST);
    const int rc = getaddrinfo(url.host.c_str(), service.c_str(), &numeric, list);
    if (rc != EAI_NONAME)
        return rc;
    auto lookup = std::make_shared<name_lookup>();
    lookup->host = url.host;
    lookup->service = service;
    lookup->done_fd = transport_above_standard_streams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (lookup->done_fd < 0)
        return EAI_SYSTEM;
    // The thread takes no signal: they stay for the program's own threads.
    auto *arg = new (std::nothrow) std::shared_ptr<name_lookup>(lookup);
    if (arg == nullptr) {
        errno = ENOMEM;
        return EAI_SYSTEM;
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int started = pthread_create(&thread, &attr, run_lookup, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        delete arg;
        errno = started;
        return EAI_SYSTEM;
    }
    const int ready = wait_fd(lookup->done_fd, POLLIN, remaining_ms(deadline), watch);
    if (ready <= 0 || !lookup->done.load(std::memory_order_acquire)) { // done is set before the descriptor
        if (ready >= 0)
            errno = ETIMEDOUT;
        return EAI_SYSTEM; // the thread finishes on its own and frees the record
    }
    *list = lookup->list;
    lookup->list = nullptr;
    errno = lookup->sys_errno;
    return lookup->rc;
}

// Connects to host:port, trying each address in turn, the lookup included
// within timeout_ms.
transport_status connect_to(const transport_url &url, int timeout_ms, const open_watch *watch, int *fd, int *err)
{
    const auto deadline = steady::now() + milliseconds(timeout_ms);
    addrinfo *list = nullptr;
    if (const int rc = resolve(url, deadline, watch, &list); rc != 0) {
        if (rc == EAI_SYSTEM) {
            *err = errno != 0 ? errno : EIO;
            return transport_failed;
        }
        *err = rc;
        return transport_unresolved;
    }
    int last = ETIMEDOUT;
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        const int s = connect_one(ai, deadline, watch);
        if (s >= 0) {
            freeaddrinfo(list);
            *fd = s;
            return transport_ok;
        }
        last = errno;
        if (remaining_ms(deadline) == 0 || last == ECANCELED || last == EINTR)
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

// The answers a read queued go out now where the kernel takes them.  True
// while what stays unsent is within transport_reply_cap; past it the server
// asks and never reads, and the session is marked flooded (the answers are
// let go).  A writer holding the lock is waited for once: its write never
// waits.
bool replies_bounded(framelink_transport *t)
{
    auto unsent = [t] {
        std::lock_guard lock(t->reply_mutex);
        return t->telnet.replies.size();
    };
    try_flush_replies(t);
    if (!t->replies_waiting.load() || unsent() <= transport_reply_cap)
        return true;
    {
        std::lock_guard lock(t->write_mutex);
        flush_replies(t, false);
    }
    std::lock_guard lock(t->reply_mutex);
    if (t->telnet.replies.size() <= transport_reply_cap)
        return true;
    t->telnet.flooded = true;
    t->telnet.replies = {};
    t->replies_waiting = false;
    return false;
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

// A finished subnegotiation.  The server's answers to our settings and its
// modem state are kept (and whoever waits for them woken); its other
// notifications (line state, flow control) are read past.
void subnegotiation(framelink_transport *t)
{
    telnet_session *s = &t->telnet;
    const auto &b = s->sb;
    if (b.size() < 3 || b[0] != telnet_option_com_port)
        return;
    const int command = b[1] - server_offset;
    if (command == notify_modemstate) {
        {
            std::lock_guard lock(t->answer_mutex);
            s->modem_state = b[2];
            ++s->modem_notes;
        }
        t->answer_cv.notify_all();
        return;
    }
    if (command != set_modemstate_mask && (command < set_baudrate || command > set_control))
        return;
    const size_t width = command == set_baudrate ? 4 : 1;
    if (b.size() < 2 + width)
        return;
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value = value << 8 | b[2 + i];
    {
        std::lock_guard lock(t->answer_mutex);
        s->answers[command] = value;
        s->answered |= 1u << command;
    }
    t->answer_cv.notify_all();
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
                    subnegotiation(t);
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
transport_status telnet_wait(framelink_transport *t, steady::time_point deadline, const open_watch *watch, int *err,
                             Done done)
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
        const int ready = wait_fd(t->fd, POLLIN, remaining_ms(deadline), watch);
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

// RFC 2217's values for a format's parity, stop bits and flow control.
uint8_t parity_value(char parity)
{
    switch (parity) {
    case 'O': return 2;
    case 'E': return 3;
    case 'M': return 4;
    case 'S': return 5;
    default: return parity_none;
    }
}

uint8_t stopsize_value(int stopbits)
{
    return stopbits == ZU_SERIAL_STOPBITS_2 ? 2 : stopbits == ZU_SERIAL_STOPBITS_1_5 ? 3 : stopsize_one;
}

uint8_t flow_value(const transport_format &f)
{
    return f.rtscts ? control_hardware : f.xonxoff ? control_xonxoff : control_no_flow;
}

// One COM-PORT-OPTION command and the answer it must get.
struct com_setting {
    uint8_t command;
    uint32_t value;
};

// The commands that take a line from (had, had_format) to (rate,
// format); all of them when everything is to be sent.
std::vector<com_setting> line_commands(int rate, const transport_format &f, int had, const transport_format *had_format)
{
    std::vector<com_setting> out;
    const bool all = had_format == nullptr;
    if (all || rate != had)
        out.push_back({set_baudrate, static_cast<uint32_t>(rate)});
    if (all || f.bytesize != had_format->bytesize)
        out.push_back({set_datasize, static_cast<uint32_t>(f.bytesize)});
    if (all || f.parity != had_format->parity)
        out.push_back({set_parity, parity_value(f.parity)});
    if (all || f.stopbits != had_format->stopbits)
        out.push_back({set_stopsize, stopsize_value(f.stopbits)});
    if (all || flow_value(f) != flow_value(*had_format))
        out.push_back({set_control, flow_value(f)});
    return out;
}

// Sends commands through the answers' queue, so they never land between
// the halves of a doubled 0xFF that a writer has under way.
transport_status send_commands(framelink_transport *t, std::span<const uint8_t> bytes, steady::time_point deadline,
                               int *err)
{
    {
        std::lock_guard lock(t->reply_mutex);
        t->telnet.replies.insert(t->telnet.replies.end(), bytes.begin(), bytes.end());
        t->replies_waiting = true;
    }
    for (;;) {
        {
            std::lock_guard lock(t->write_mutex);
            if (flush_replies(t, true) != 0) {
                *err = errno;
                return transport_failed;
            }
        }
        if (!t->replies_waiting.load())
            return transport_ok;
        if (remaining_ms(deadline) == 0)
            return transport_no_answer;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// Waits until answered() holds (called under answer_mutex): reading here
// when no one else reads, else woken by the reader's subnegotiation().
template <class Answered>
transport_status await_answer(framelink_transport *t, bool self_read, steady::time_point deadline,
                              const open_watch *watch, int *err, Answered answered)
{
    if (self_read)
        return telnet_wait(t, deadline, watch, err, [&] {
            std::lock_guard lock(t->answer_mutex);
            return answered();
        });
    std::unique_lock lock(t->answer_mutex);
    return t->answer_cv.wait_until(lock, deadline, answered) ? transport_ok : transport_no_answer;
}

// Sends the settings (one command a number at most), waits for every
// answer and checks each.
transport_status com_port_exchange(framelink_transport *t, std::span<const com_setting> settings, bool self_read,
                                   steady::time_point deadline, const open_watch *watch, int *err)
{
    telnet_session &s = t->telnet;
    std::vector<uint8_t> bytes;
    unsigned wanted = 0;
    for (const com_setting &c : settings) {
        push_com_port(&bytes, c.command, c.value, c.command == set_baudrate ? 4 : 1);
        wanted |= 1u << c.command;
    }
    {
        std::lock_guard lock(t->answer_mutex);
        s.answered &= ~wanted;
    }
    if (transport_status st = send_commands(t, bytes, deadline, err); st != transport_ok)
        return st;
    if (transport_status st =
            await_answer(t, self_read, deadline, watch, err, [&] { return (s.answered & wanted) == wanted; });
        st != transport_ok)
        return st;
    std::lock_guard lock(t->answer_mutex);
    for (const com_setting &c : settings) {
        if (s.answers[c.command] == c.value)
            continue;
        if (c.command == set_baudrate) {
            *err = static_cast<int>(s.answers[c.command]);
            return transport_rate_refused;
        }
        *err = c.command;
        return transport_format_refused;
    }
    return transport_ok;
}

// Asks for the options, then sets the remote port and waits for each answer.
transport_status telnet_start(framelink_transport *t, int baudrate, const transport_options &o,
                              const open_watch *watch, int *err)
{
    const int timeout_ms = std::max(o.connect_timeout_ms, 0);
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
    transport_status st = telnet_wait(t, deadline, watch, err, [&] {
        return s.us[telnet_option_com_port] && s.us[telnet_option_binary] && s.him[telnet_option_binary];
    });
    if (st != transport_ok)
        return st;

    const std::vector<com_setting> settings = line_commands(baudrate, o.format, 0, nullptr);
    st = com_port_exchange(t, settings, true, deadline, watch, err);
    if (st != transport_ok)
        return st;
    t->format = o.format;
    // A modem line only where asked: a server on a pty can't set them.
    for (const auto &[asked, on, off] : {std::tuple{o.dtr, control_dtr_on, control_dtr_off},
                                         std::tuple{o.rts, control_rts_on, control_rts_off}}) {
        if (asked < 0)
            continue;
        const com_setting line{set_control, asked != 0 ? on : off};
        st = com_port_exchange(t, {&line, 1}, true, deadline, watch, err);
        if (st != transport_ok)
            return st;
    }
    return transport_ok;
}

// Sets a device's format and flow control where they differ from had;
// what the device refuses is put back.
transport_status device_format(framelink_transport *t, const transport_format &f, const transport_format *had, int *err)
{
    zu_serial_port *port = &t->serial;
    const bool format_changes = f.bytesize != had->bytesize || f.parity != had->parity || f.stopbits != had->stopbits;
    if (format_changes && zu_serial_set_format(port, f.bytesize, f.parity, f.stopbits) != 0) {
        *err = errno;
        if (*err != EINVAL)
            return transport_failed;
        // Which part the driver didn't keep: the first that alone fails.
        *err = zu_serial_set_format(port, f.bytesize, had->parity, had->stopbits) != 0 ? transport_command_datasize
               : zu_serial_set_format(port, had->bytesize, f.parity, had->stopbits) != 0 ? transport_command_parity
                                                                                         : transport_command_stopsize;
        zu_serial_set_format(port, had->bytesize, had->parity, had->stopbits);
        return transport_format_refused;
    }
    if ((f.rtscts != had->rtscts || f.xonxoff != had->xonxoff) && zu_serial_set_flow(port, f.rtscts, f.xonxoff) != 0) {
        const int cause = errno;
        if (format_changes)
            zu_serial_set_format(port, had->bytesize, had->parity, had->stopbits);
        *err = cause == EINVAL ? transport_command_control : cause;
        return cause == EINVAL ? transport_format_refused : transport_failed;
    }
    t->format = f;
    return transport_ok;
}

// DTR and RTS on a device, each only where asked (-1: leave it).
transport_status device_modem_lines(framelink_transport *t, int dtr, int rts, int *err)
{
    for (const auto &[asked, line] : {std::pair{dtr, int(ZU_SERIAL_DTR)}, std::pair{rts, int(ZU_SERIAL_RTS)}}) {
        if (asked < 0)
            continue;
        if (zu_serial_set_modem_line(&t->serial, line, asked != 0) != 0) {
            *err = errno;
            return *err == EINVAL ? (*err = transport_command_control, transport_format_refused) : transport_failed;
        }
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
    const transport_format plain{};
    if (t->baudrate != 115200 && zu_serial_set_any_baudrate(&t->serial, t->baudrate) != 0) {
        *err = errno != 0 ? errno : EINVAL;
        st = transport_failed;
        if (*err == EINVAL) {
            st = transport_rate_refused;
            *err = zu_serial_get_baudrate(&t->serial);
        }
    } else if (!(o.format == plain) && (st = device_format(t, o.format, &plain, err)) != transport_ok) {
    } else if ((st = device_modem_lines(t, o.dtr, o.rts, err)) != transport_ok) {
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

// loop://: a pipe whose one descriptor is open for both reading and
// writing, reached again through /proc (or, without /proc, a FIFO opened
// read-write and unlinked at once), so poll(2) sees POLLIN and POLLOUT on it.
transport_status open_loop(framelink_transport *t, int *err)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *err = errno;
        return transport_failed;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(p[0]);
    int fd = open(self.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    close(p[0]);
    close(p[1]);
    if (fd < 0) {
        char dir[] = "/tmp/framelink-loop-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            const std::string fifo = std::string(dir) + "/loop";
            if (mkfifo(fifo.c_str(), 0600) == 0) {
                fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                unlink(fifo.c_str());
            }
            rmdir(dir);
        }
    }
    if (fd < 0) {
        *err = errno != 0 ? errno : EIO;
        return transport_failed;
    }
    fd = transport_above_standard_streams(fd);
    if (fd < 0) {
        *err = errno;
        return transport_failed;
    }
    fcntl(fd, F_SETPIPE_SZ, 1 << 20); // the default (64 KiB) when refused
    t->fd = fd;
    return transport_ok;
}

// What the loop holds: a count, 0 for nothing now, -1 with errno.
int loop_read(int fd, uint8_t *buf, int size)
{
    for (;;) {
        const ssize_t n = read(fd, buf, static_cast<size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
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
    if (case_equal(scheme, "loop")) {
        if (sep + 3 != url.size())
            return transport_bad_url;
        *out = transport_url{};
        out->kind = transport_kind::loop;
        return transport_ok;
    }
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
    if (url->kind == transport_kind::loop)
        return "loop://";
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
    if (where.kind == transport_kind::socket && (!(o.format == transport_format{}) || o.dtr >= 0 || o.rts >= 0))
        return transport_line_fixed;
    const int baudrate = where.kind == transport_kind::socket ? 0 : o.baudrate != 0 ? o.baudrate : 115200;
    if (baudrate < 0)
        return transport_bad_baudrate;
    if (!transport_format_valid(o.format) ||
        (where.kind == transport_kind::rfc2217 && o.format.rtscts && o.format.xonxoff))
        return transport_bad_format;

    transport_close(t);
    t->kind = where.kind;
    t->baudrate = baudrate;
    t->answer_timeout_ms = std::max(o.connect_timeout_ms, 0);
    if (where.kind == transport_kind::device)
        return open_device(t, where, o, err);
    if (where.kind == transport_kind::loop)
        return open_loop(t, err);

    const open_watch watch{o.wake_fd, o.interrupted, o.interrupt_ctx};
    int fd = -1;
    if (transport_status st = connect_to(where, std::max(o.connect_timeout_ms, 0), &watch, &fd, err);
        st != transport_ok)
        return st;
    t->fd = fd;
    if (where.kind == transport_kind::rfc2217) {
        if (transport_status st = telnet_start(t, baudrate, o, &watch, err);
            st != transport_ok) {
            transport_close(t);
            return st;
        }
    }
    return transport_ok;
}

int transport_above_standard_streams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int cause = errno;
    close(fd);
    errno = cause;
    return moved;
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
    if (t->kind == transport_kind::loop)
        return loop_read(t->fd, buf, size);
    if (!t->early.empty()) {
        const int n = std::min(size, static_cast<int>(t->early.size()));
        std::memcpy(buf, t->early.data(), static_cast<size_t>(n));
        t->early.erase(t->early.begin(), t->early.begin() + n);
        return n;
    }
    if (t->telnet.flooded) {
        errno = transport_flooded_errno;
        return -1;
    }
    const int n = socket_read(t->fd, buf, size);
    if (n <= 0 || t->kind == transport_kind::socket)
        return n;
    const int data = telnet_filter(t, buf, n);
    if (!replies_bounded(t)) {
        errno = transport_flooded_errno;
        return -1;
    }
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
    // What has arrived by now, and no more: a flood goes on arriving.
    int waiting = 0;
    if (t->telnet.flooded || ioctl(t->fd, FIONREAD, &waiting) != 0)
        return;
    uint8_t scratch[4096];
    while (waiting > 0) {
        const int want = std::min(waiting, static_cast<int>(sizeof scratch));
        const int n = t->kind == transport_kind::loop ? loop_read(t->fd, scratch, want)
                                                      : socket_read(t->fd, scratch, want);
        if (n <= 0)
            return; // a failure is found again by the next read
        waiting -= n;
        if (t->kind == transport_kind::rfc2217) {
            telnet_filter(t, scratch, n);
            if (!replies_bounded(t))
                return;
        }
    }
}

bool transport_format_valid(const transport_format &f)
{
    const bool parity_ok = f.parity == 'N' || f.parity == 'E' || f.parity == 'O' || f.parity == 'M' || f.parity == 'S';
    const bool stop_ok = f.stopbits == ZU_SERIAL_STOPBITS_1 || f.stopbits == ZU_SERIAL_STOPBITS_2 ||
                         (f.stopbits == ZU_SERIAL_STOPBITS_1_5 && f.bytesize == 5);
    return f.bytesize >= 5 && f.bytesize <= 8 && parity_ok && stop_ok;
}

namespace {

// The checks every setting call makes first; transport_ok to go on.
transport_status settable(const framelink_transport *t, int *err)
{
    *err = 0;
    if (t->fd < 0) {
        *err = EBADF;
        return transport_failed;
    }
    return t->kind == transport_kind::socket ? transport_line_fixed : transport_ok;
}

// Sends SET-CONTROL value and checks its answer.
transport_status telnet_control(framelink_transport *t, uint8_t value, int *err)
{
    const com_setting c{set_control, value};
    return com_port_exchange(t, {&c, 1}, !t->others_read, steady::now() + milliseconds(t->answer_timeout_ms), nullptr,
                             err);
}

} // namespace

transport_status transport_set_line(framelink_transport *t, int baudrate, const transport_format *format, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    if (transport_status st = settable(t, err); st != transport_ok)
        return st;
    if (baudrate < 1)
        return transport_bad_baudrate;
    if (!transport_format_valid(*format) || (t->kind == transport_kind::rfc2217 && format->rtscts && format->xonxoff))
        return transport_bad_format;
    const transport_format had = t->format;
    const int had_rate = t->baudrate;
    if (t->kind == transport_kind::device) {
        if (baudrate != had_rate && zu_serial_set_any_baudrate(&t->serial, baudrate) != 0) {
            *err = errno;
            if (*err != EINVAL)
                return transport_failed;
            *err = zu_serial_get_baudrate(&t->serial);
            return transport_rate_refused;
        }
        const transport_status st = device_format(t, *format, &had, err);
        if (st != transport_ok) {
            if (baudrate != had_rate)
                zu_serial_set_any_baudrate(&t->serial, had_rate);
            return st;
        }
        t->baudrate = baudrate;
        return transport_ok;
    }
    const std::vector<com_setting> settings = line_commands(baudrate, *format, had_rate, &had);
    if (settings.empty())
        return transport_ok;
    const auto deadline = steady::now() + milliseconds(t->answer_timeout_ms);
    transport_status st = com_port_exchange(t, settings, !t->others_read, deadline, nullptr, err);
    if (st == transport_ok) {
        t->baudrate = baudrate;
        t->format = *format;
        return st;
    }
    // Asks for the old settings back; what the server says to that changes
    // nothing more.
    const std::vector<com_setting> back = line_commands(had_rate, had, baudrate, format);
    int ignored_err = 0;
    com_port_exchange(t, back, !t->others_read, steady::now() + milliseconds(t->answer_timeout_ms), nullptr, &ignored_err);
    return st;
}

transport_status transport_set_modem_line(framelink_transport *t, int line, bool on, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    if (transport_status st = settable(t, err); st != transport_ok)
        return st;
    if (line != ZU_SERIAL_DTR && line != ZU_SERIAL_RTS)
        return transport_bad_format;
    if (t->kind == transport_kind::device)
        return device_modem_lines(t, line == ZU_SERIAL_DTR ? on : -1, line == ZU_SERIAL_RTS ? on : -1, err);
    const uint8_t value = line == ZU_SERIAL_DTR ? (on ? control_dtr_on : control_dtr_off)
                                                : (on ? control_rts_on : control_rts_off);
    return telnet_control(t, value, err);
}

transport_status transport_get_modem_lines(framelink_transport *t, int *lines, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    if (transport_status st = settable(t, err); st != transport_ok)
        return st;
    if (t->kind == transport_kind::device) {
        const int got = zu_serial_get_modem_lines(&t->serial);
        if (got < 0) {
            *err = errno;
            return transport_failed;
        }
        *lines = got;
        return transport_ok;
    }
    telnet_session &s = t->telnet;
    const auto deadline = steady::now() + milliseconds(t->answer_timeout_ms);
    if (!s.mask_set) {
        const com_setting mask{set_modemstate_mask, 0xFF};
        if (transport_status st = com_port_exchange(t, {&mask, 1}, !t->others_read, deadline, nullptr, err);
            st != transport_ok)
            return st;
        s.mask_set = true;
    }
    // NOTIFY-MODEMSTATE with no value asks for the state now.
    unsigned notes;
    {
        std::lock_guard lock(t->answer_mutex);
        notes = s.modem_notes;
    }
    const uint8_t request[] = {iac, sb, telnet_option_com_port, notify_modemstate, iac, se};
    if (transport_status st = send_commands(t, request, deadline, err); st != transport_ok)
        return st;
    if (transport_status st =
            await_answer(t, !t->others_read, deadline, nullptr, err, [&] { return s.modem_notes != notes; });
        st != transport_ok)
        return st;
    std::lock_guard lock(t->answer_mutex);
    const int m = s.modem_state;
    *lines = ((m & modem_cts) ? ZU_SERIAL_CTS : 0) | ((m & modem_dsr) ? ZU_SERIAL_DSR : 0) |
             ((m & modem_ri) ? ZU_SERIAL_RI : 0) | ((m & modem_cd) ? ZU_SERIAL_CD : 0);
    return transport_ok;
}

transport_status transport_set_break(framelink_transport *t, bool on, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    if (transport_status st = settable(t, err); st != transport_ok)
        return st;
    if (t->kind == transport_kind::device) {
        if (zu_serial_set_break(&t->serial, on) == 0)
            return transport_ok;
        *err = errno;
        return transport_failed;
    }
    return telnet_control(t, on ? control_break_on : control_break_off, err);
}

transport_status transport_send_break(framelink_transport *t, int duration_ms, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    if (duration_ms < 0 || duration_ms > 60000)
        return transport_bad_format;
    if (transport_status st = transport_set_break(t, true, err); st != transport_ok)
        return st;
    std::this_thread::sleep_for(milliseconds(duration_ms));
    return transport_set_break(t, false, err);
}

std::string transport_loss_text(int err)
{
    std::string text = std::strerror(err);
    if (err == transport_flooded_errno)
        text += ": the Telnet server asks for options faster than it reads the answers";
    return text;
}

void transport_close(framelink_transport *t)
{
    close_fd(&t->fd);
    t->serial.fd = -1;
    {
        std::lock_guard lock(t->answer_mutex);
        t->telnet = telnet_session{};
    }
    t->early.clear();
    t->baudrate = 0;
    t->format = transport_format{};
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
        format = other.format;
        others_read = other.others_read;
        answer_timeout_ms = other.answer_timeout_ms;
        telnet = std::move(other.telnet);
        early = std::move(other.early);
        replies_waiting = !telnet.replies.empty();
        other.fd = -1;
        other.serial.fd = -1;
        transport_close(&other);
    }
    return *this;
}
