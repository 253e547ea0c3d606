// A virtual null-modem cable: two pseudo-terminals and a relay thread that
// damages frames by a seed (see cable.h).
#include "cable.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
constexpr uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A uniform draw from [0, 1).
constexpr double unit(uint64_t h)
{
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// The draw of frame on line, before its parameter.
uint64_t frame_hash(const damage_line *line, uint64_t frame)
{
    return mix(line->seed ^ mix(frame));
}

// The i-th of n bytes of noise before a frame: random, and in one noise of
// four a false header (0x55 0xAA) somewhere in it.
uint8_t noise_byte(uint64_t hash, int i, int n)
{
    const uint64_t shape = mix(hash ^ 0x3C6EF372FE94F82Bull);
    if (n >= 2 && shape % 4 == 0) {
        const int at = static_cast<int>((shape >> 8) % static_cast<uint64_t>(n - 1));
        if (i == at || i == at + 1)
            return frame_header[i - at];
    }
    return static_cast<uint8_t>(mix(hash ^ (0xA5A5ull << 32) ^ static_cast<uint64_t>(i / 8)) >> (8 * (i % 8)));
}

void put(std::vector<uint8_t> *out, uint8_t b)
{
    out->push_back(b);
}

// A header is complete: the frame's draw, and what goes on before its
// third byte.
void start_frame(damage_line *line, std::vector<uint8_t> *out)
{
    const uint64_t index = line->frames++;
    line->kind = line->damaging ? damage_draw(line, index, &line->param) : damage_kind::none;
    line->done[static_cast<int>(line->kind)]++;
    line->state = damage_line::at::inside;
    line->pos = 2;
    if (line->kind == damage_kind::lose) {
        line->held = false;
        return;
    }
    if (line->kind == damage_kind::garbage) {
        const uint64_t h = frame_hash(line, index);
        for (int i = 0; i < line->param; ++i)
            put(out, noise_byte(h, i, line->param));
    }
    if (line->held)
        put(out, frame_header[0]);
    line->held = false;
    put(out, frame_header[1]);
    if (line->kind == damage_kind::repeat) {
        line->copy[0] = frame_header[0];
        line->copy[1] = frame_header[1];
    }
}

// Bytes 2.. of a frame: as many of in as the frame still has.  Returns how
// many were taken.
size_t frame_body(damage_line *line, const uint8_t *in, size_t n, std::vector<uint8_t> *out)
{
    const size_t take = std::min(n, static_cast<size_t>(frame_size - line->pos));
    const int from = line->pos;
    switch (line->kind) {
    case damage_kind::none:
    case damage_kind::garbage:
        out->insert(out->end(), in, in + take);
        break;
    case damage_kind::lose:
        break;
    case damage_kind::flip: {
        const size_t start = out->size();
        out->insert(out->end(), in, in + take);
        const int at = line->param / 8;
        if (at >= from && at < from + static_cast<int>(take))
            (*out)[start + static_cast<size_t>(at - from)] ^= static_cast<uint8_t>(1u << (line->param % 8));
        break;
    }
    case damage_kind::cut:
        if (from < line->param)
            out->insert(out->end(), in, in + std::min(take, static_cast<size_t>(line->param - from)));
        break;
    case damage_kind::repeat:
        out->insert(out->end(), in, in + take);
        std::memcpy(line->copy + from, in, take);
        break;
    }
    line->pos += static_cast<int>(take);
    if (line->pos == frame_size) {
        if (line->kind == damage_kind::repeat)
            out->insert(out->end(), line->copy, line->copy + frame_size);
        line->state = damage_line::at::outside;
    }
    return take;
}

// ---- the relay ----

constexpr int read_chunk = 1 << 16;
// Output waiting for one end beyond this and the other end is not read.
constexpr size_t pending_limit = 1 << 16;

void close_fd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// A pseudo-terminal's master (non-blocking) and a descriptor of its slave,
// kept open so the master never sees the line hang up between programs.
// The slave is raw.  0, or -1 with errno set and nothing open.
int open_pty(int *master, int *slave, std::string *name)
{
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m < 0)
        return -1;
    char path[128];
    int s = -1;
    if (grantpt(m) == 0 && unlockpt(m) == 0 && ptsname_r(m, path, sizeof path) == 0)
        s = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios tio{};
    if (s < 0 || tcgetattr(s, &tio) != 0) {
        const int e = errno;
        close(m);
        if (s >= 0)
            close(s);
        errno = e;
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&tio, B115200);
    tcsetattr(s, TCSANOW, &tio);
    *master = m;
    *slave = s;
    *name = path;
    return 0;
}

} // namespace

struct framelink_cable {
    int master[2] = {-1, -1};
    int slave[2] = {-1, -1};
    int wake = -1; // eventfd: the relay stops
    std::string dir;
    bool own_dir = false;
    std::string path[2];
    pid_t owner = 0;
    pthread_t relay{};
    bool running = false; // relay was started
    damage_line line[2];     // 0: a -> b, 1: b -> a
    std::vector<uint8_t> pending[2]; // what line[d] gave and the far end has not taken
    size_t sent[2] = {0, 0};         // of pending[d], already written
    std::atomic<uint64_t> counters[cable_counter_count]{};
};

namespace {

void publish(framelink_cable *c)
{
    const cable_stats s = {
        c->counters[0].load(std::memory_order_relaxed),
        c->counters[1].load(std::memory_order_relaxed),
        c->line[0].frames,
        c->line[1].frames,
        c->line[0].done[int(damage_kind::flip)] + c->line[1].done[int(damage_kind::flip)],
        c->line[0].done[int(damage_kind::lose)] + c->line[1].done[int(damage_kind::lose)],
        c->line[0].done[int(damage_kind::repeat)] + c->line[1].done[int(damage_kind::repeat)],
        c->line[0].done[int(damage_kind::cut)] + c->line[1].done[int(damage_kind::cut)],
        c->line[0].done[int(damage_kind::garbage)] + c->line[1].done[int(damage_kind::garbage)],
    };
    for (int i = 2; i < cable_counter_count; ++i)
        c->counters[i].store(s.*cable_counter_table[i].value, std::memory_order_relaxed);
}

// Writes what waits for direction d's far end.  False when that end failed.
bool flush_pending(framelink_cable *c, int d)
{
    std::vector<uint8_t> &p = c->pending[d];
    while (c->sent[d] < p.size()) {
        const ssize_t n = write(c->master[1 - d], p.data() + c->sent[d], p.size() - c->sent[d]);
        if (n > 0) {
            c->sent[d] += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return false;
    }
    if (c->sent[d] == p.size()) {
        p.clear();
        c->sent[d] = 0;
    } else if (c->sent[d] >= pending_limit) {
        p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(c->sent[d]));
        c->sent[d] = 0;
    }
    return true;
}

size_t waiting(const framelink_cable *c, int d)
{
    return c->pending[d].size() - c->sent[d];
}

void relay(framelink_cable *c)
{
    using steady = std::chrono::steady_clock;
    std::vector<uint8_t> buf(read_chunk);
    // When each direction's waiting 0x55 goes on alone: cable_hold_ms of
    // its source being read with nothing more (time held back by a full far
    // end doesn't count).
    steady::time_point release_at[2];
    for (;;) {
        pollfd fds[3] = {{c->wake, POLLIN, 0}, {c->master[0], 0, 0}, {c->master[1], 0, 0}};
        const auto now = steady::now();
        int timeout = -1;
        for (int d = 0; d < 2; ++d) {
            // master[d] is read for direction d and written for direction 1 - d.
            if (waiting(c, d) < pending_limit)
                fds[1 + d].events |= POLLIN;
            if (waiting(c, 1 - d) > 0)
                fds[1 + d].events |= POLLOUT;
            if (!damage_line_holding(&c->line[d]))
                continue;
            if ((fds[1 + d].events & POLLIN) == 0) {
                release_at[d] = now + std::chrono::milliseconds(cable_hold_ms);
                continue;
            }
            if (release_at[d] <= now) {
                damage_line_release(&c->line[d], &c->pending[d]);
                if (!flush_pending(c, d))
                    return;
                continue;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(release_at[d] - now).count();
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        const int ready = poll(fds, 3, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if ((fds[0].revents & POLLIN) != 0)
            return;
        for (int d = 0; d < 2; ++d) {
            const short rev = fds[1 + d].revents;
            if ((rev & POLLIN) != 0) {
                const ssize_t n = read(c->master[d], buf.data(), buf.size());
                if (n > 0) {
                    c->counters[d].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
                    damage_line_feed(&c->line[d], {buf.data(), static_cast<size_t>(n)}, &c->pending[d]);
                    if (damage_line_holding(&c->line[d])) // a 0x55 last in this read
                        release_at[d] = steady::now() + std::chrono::milliseconds(cable_hold_ms);
                    publish(c);
                    if (!flush_pending(c, d))
                        return;
                } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                    return;
                }
            }
            if ((rev & POLLOUT) != 0 && !flush_pending(c, 1 - d))
                return;
        }
    }
}

void *relay_main(void *cable)
{
    relay(static_cast<framelink_cable *>(cable));
    return nullptr;
}

void remove_paths(framelink_cable *c)
{
    for (const std::string &p : c->path)
        if (!p.empty())
            unlink(p.c_str());
    if (c->own_dir && !c->dir.empty())
        rmdir(c->dir.c_str());
}

void close_all(framelink_cable *c)
{
    for (int i = 0; i < 2; ++i) {
        close_fd(&c->master[i]);
        close_fd(&c->slave[i]);
    }
    close_fd(&c->wake);
}

} // namespace

bool cable_damage_valid(const cable_damage &d)
{
    const double rates[] = {d.flip, d.lose, d.repeat, d.cut, d.garbage};
    double sum = 0;
    for (double r : rates) {
        if (!(r >= 0.0 && r <= 1.0)) // NaN fails too
            return false;
        sum += r;
    }
    return sum <= 1.0 + 1e-12;
}

bool cable_damage_any(const cable_damage &d)
{
    return d.flip > 0 || d.lose > 0 || d.repeat > 0 || d.cut > 0 || d.garbage > 0;
}

void damage_line_init(damage_line *line, const cable_damage &rates, uint64_t seed, int direction)
{
    *line = damage_line{};
    line->rates = rates;
    line->damaging = cable_damage_any(rates) && (direction == 0 || rates.both_ways);
    line->seed = mix(seed ^ (direction == 0 ? 0 : 0xD1B54A32D192ED03ull));
}

damage_kind damage_draw(const damage_line *line, uint64_t frame, int *param)
{
    const uint64_t h = frame_hash(line, frame);
    const double u = unit(h);
    const uint64_t p = mix(h ^ 0x5851F42D4C957F2Dull);
    const cable_damage &r = line->rates;
    double edge = r.flip;
    *param = 0;
    if (u < edge) {
        *param = 16 + static_cast<int>(p % ((frame_size - 2) * 8));
        return damage_kind::flip;
    }
    if (u < (edge += r.lose))
        return damage_kind::lose;
    if (u < (edge += r.repeat))
        return damage_kind::repeat;
    if (u < (edge += r.cut)) {
        *param = 2 + static_cast<int>(p % (frame_size - 2));
        return damage_kind::cut;
    }
    if (u < (edge += r.garbage)) {
        *param = 1 + static_cast<int>(p % cable_garbage_max);
        return damage_kind::garbage;
    }
    return damage_kind::none;
}

void damage_line_feed(damage_line *line, std::span<const uint8_t> in, std::vector<uint8_t> *out)
{
    const uint8_t *p = in.data();
    size_t n = in.size();
    using at = damage_line::at;
    while (n > 0) {
        switch (line->state) {
        case at::inside: {
            const size_t took = frame_body(line, p, n, out);
            p += took;
            n -= took;
            break;
        }
        case at::header_first:
            if (*p == frame_header[1]) {
                start_frame(line, out);
                ++p;
                --n;
            } else {
                // Not a header: the 0x55 goes on, and this byte is looked at afresh.
                if (line->held)
                    put(out, frame_header[0]);
                line->held = false;
                line->state = at::outside;
            }
            break;
        case at::outside: {
            const void *found = std::memchr(p, frame_header[0], n);
            const size_t before = found == nullptr ? n : static_cast<size_t>(static_cast<const uint8_t *>(found) - p);
            out->insert(out->end(), p, p + before);
            p += before;
            n -= before;
            if (n > 0) {
                line->state = at::header_first;
                line->held = line->damaging;
                if (!line->held)
                    put(out, frame_header[0]);
                ++p;
                --n;
            }
            break;
        }
        }
    }
}

bool damage_line_holding(const damage_line *line)
{
    return line->state == damage_line::at::header_first && line->held;
}

void damage_line_release(damage_line *line, std::vector<uint8_t> *out)
{
    if (damage_line_holding(line)) {
        put(out, frame_header[0]);
        line->held = false;
    }
}

cable_status cable_open(framelink_cable **out, const cable_options *options, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    *err = 0;
    const cable_options o = options != nullptr ? *options : cable_options{};
    if (!cable_damage_valid(o.damage))
        return cable_bad_damage;
    auto *c = new (std::nothrow) framelink_cable;
    if (c == nullptr) {
        *err = ENOMEM;
        return cable_failed;
    }
    c->owner = getpid();
    for (int d = 0; d < 2; ++d)
        damage_line_init(&c->line[d], o.damage, o.seed, d);

    auto fail = [&](cable_status st) {
        *err = st == cable_failed ? (errno != 0 ? errno : EIO) : EEXIST;
        close_all(c);
        remove_paths(c);
        delete c;
        return st;
    };
    errno = 0;
    if (o.dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/framelink-cable-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr)
            return fail(cable_failed);
        c->dir = templ;
        c->own_dir = true;
    } else {
        c->dir = o.dir;
    }
    const char *names[2] = {"/a", "/b"};
    for (int d = 0; d < 2; ++d) {
        std::string pts;
        if (open_pty(&c->master[d], &c->slave[d], &pts) != 0)
            return fail(cable_failed);
        const std::string link = c->dir + names[d];
        if (symlink(pts.c_str(), link.c_str()) != 0)
            return fail(errno == EEXIST ? cable_exists : cable_failed);
        c->path[d] = link;
    }
    c->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->wake < 0)
        return fail(cable_failed);
    // The relay takes no signals: they go to the threads that wait for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&c->relay, nullptr, relay_main, c);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        return fail(cable_failed);
    }
    c->running = true;
    *out = c;
    return cable_ok;
}

const char *cable_path(const framelink_cable *cable, int end)
{
    return cable->path[end == 0 ? 0 : 1].c_str();
}

void cable_read_stats(const framelink_cable *cable, cable_stats *out)
{
    for (int i = 0; i < cable_counter_count; ++i)
        out->*cable_counter_table[i].value = cable->counters[i].load(std::memory_order_relaxed);
}

void cable_close(framelink_cable *cable)
{
    if (cable == nullptr)
        return;
    if (cable->owner != getpid()) {
        // A forked child: the thread is the parent's; only the copies are ours.
        close_all(cable);
        delete cable;
        return;
    }
    if (cable->running) {
        const uint64_t one = 1;
        while (write(cable->wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
        pthread_join(cable->relay, nullptr);
    }
    close_all(cable);
    remove_paths(cable);
    delete cable;
}
