// One thread waiting on many links (link_group.h).
#include "link_group.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <vector>

#include "link_driver.h"
#include "link_lifecycle.h"

namespace link_internal {
namespace {

// One link of the wait (a link given twice is one member).
struct member {
    framelink_link *link;
    bool ready = false;
    bool arrived = false; // counted in the link's callers_waiting
    bool took = false;    // holds the link's step
    bool work = false;    // the step had work when taken on arrival
    unsigned fired = 0;   // which of its descriptors the last wait found ready, by slot
};

// A receive would not wait.  With the queue lock held.
bool ready_locked(const framelink_link *link)
{
    return link->stop_receiving.load() || link->state == link_state::closed || link->state == link_state::lost ||
           !queue_empty_locked(link);
}


// The link's receive answers without a lock (link.cpp): forked or closed.
bool ready_unlocked(const framelink_link *link)
{
    return link->state == link_state::closed || forked(link);
}

// m drives its link's step: does the taker's work, or reads what its port
// brought (read) or settles the console of a quiet line (quiet).  A step
// that ends otherwise than done (held, lost) is let go at once.  Then looks
// whether the link is ready.
void pump(member *m, bool read, bool quiet)
{
    const step_end end = driver_pump_held(m->link, read, quiet);
    std::lock_guard lock(m->link->queue_mutex);
    if (end != step_end::done) {
        caller_leave_locked(m->link, end, false, false, monotonic_ns());
        m->took = false;
    }
    m->ready = ready_locked(m->link);
}

// Stops waiting on every link arrived at, letting go of each step held.
void leave_all(std::span<member> members)
{
    const int64_t now = monotonic_ns();
    for (member &m : members) {
        if (!m.arrived)
            continue;
        std::lock_guard lock(m.link->queue_mutex);
        if (m.took)
            caller_leave_locked(m.link, step_end::done, true, false, now);
        else
            owner_wait(&m.link->owner, -1, now);
        m.took = m.arrived = false;
    }
}

// One descriptor of the thread's epoll set: whose, of which open and line,
// and its place (member, slot) in the wait that put it there.
struct watched {
    framelink_link *link;
    uint64_t open_serial;
    unsigned line_generation; // 0 but for a port
    int fd;
    size_t member;
    unsigned slot;
    bool operator==(const watched &) const = default;
};

// A thread's epoll set, kept from wait to wait: while the links and what
// is watched of each stay the same, a wait changes nothing in it, so a
// message costs one epoll_wait however many links there are.  Anything
// else builds it anew, closing the old one -- never a removal by number, as
// the number of a descriptor closed meanwhile (a line lost, a link closed
// and opened) may name another file now; such a change shows as a new line
// generation or open serial.  A forked child drops its copy unused (its
// descriptors are all of links opened before the fork, so the fork
// generation has moved on).
struct watch_set {
    int fd = -1;
    unsigned forks = 0; // process_fork_generation() when it was made
    std::vector<watched> have;
    watch_set() = default;
    watch_set(const watch_set &) = delete;
    watch_set &operator=(const watch_set &) = delete;
    ~watch_set()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The scratch of one thread's waits, kept so a wait allocates nothing once
// the thread has waited on as many links before.
struct scratch {
    watch_set set;
    std::vector<watched> want;
    std::vector<epoll_event> events;
    std::vector<member> members;
    std::vector<size_t> member_of; // links[i]'s member
    std::vector<std::pair<framelink_link *, size_t>> sorted;
};

// The members of links, one per link however often given: member_of[i] is
// links[i]'s.  A sorted copy finds the links given twice in n log n.
void gather(std::span<framelink_link *const> links, scratch *s)
{
    s->members.clear();
    s->member_of.resize(links.size());
    s->sorted.resize(links.size());
    for (size_t i = 0; i < links.size(); ++i)
        s->sorted[i] = {links[i], i};
    std::sort(s->sorted.begin(), s->sorted.end());
    for (size_t i = 0; i < s->sorted.size(); ++i) {
        if (i == 0 || s->sorted[i].first != s->sorted[i - 1].first)
            s->members.push_back(member{s->sorted[i].first});
        s->member_of[s->sorted[i].second] = s->members.size() - 1;
    }
}

// Makes the thread's epoll set watch s->want: false when it can't be made.
bool watch(scratch *s)
{
    watch_set &set = s->set;
    const unsigned forks = process_fork_generation();
    if (set.fd >= 0 && set.forks != forks) { // the parent's set: let go of it untouched
        close(set.fd);
        set.fd = -1;
    }
    if (set.fd >= 0 && set.have == s->want)
        return true;
    if (set.fd >= 0)
        close(set.fd);
    set.have.clear();
    set.forks = forks;
    if ((set.fd = epoll_create1(EPOLL_CLOEXEC)) < 0)
        return false;
    for (const watched &w : s->want) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = w.member << 2 | w.slot;
        if (epoll_ctl(set.fd, EPOLL_CTL_ADD, w.fd, &e) != 0) {
            close(set.fd);
            set.fd = -1;
            return false;
        }
    }
    set.have = s->want;
    return true;
}

} // namespace

link_status group_wait(std::span<framelink_link *const> links, int timeout_ms, bool return_on_signal,
                       std::span<uint8_t> ready)
{
    thread_local scratch tls;
    scratch &s = tls; // one look-up of the thread's copy, not one a use
    gather(links, &s);
    std::span<member> members(s.members);
    const auto deadline = steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));

    const auto any_ready = [&] {
        return std::any_of(members.begin(), members.end(), [](const member &m) { return m.ready; });
    };
    const auto answer = [&](link_status status) {
        leave_all(members);
        for (size_t i = 0; i < links.size(); ++i)
            ready[i] = members[s.member_of[i]].ready ? 1 : 0;
        return any_ready() ? link_ok : status;
    };

    // A look at each and, with a wait to come, an arrival, taking every
    // free step, so the receive threads stand aside.  Once one is found
    // ready the rest are only looked at (the arrivals made are undone as
    // the wait ends).
    bool found = false;
    const int64_t now = monotonic_ns();
    for (member &m : members) {
        if ((m.ready = ready_unlocked(m.link))) {
            found = true;
            continue;
        }
        std::lock_guard lock(m.link->queue_mutex);
        if ((m.ready = ready_locked(m.link)))
            found = true;
        if (found || timeout_ms == 0)
            continue;
        // Whoever takes a step does its work first: resets asked, frames
        // left in the ring, whatever else no descriptor announces.
        m.work = owner_has_work(&m.link->owner) || m.link->owner.frames_left;
        m.took = owner_arrive(&m.link->owner, now);
        m.arrived = true;
    }
    if (found || timeout_ms == 0)
        return answer(link_timeout);
    // That work, and the bytes the line holds that its descriptor doesn't
    // show.
    for (member &m : members)
        if (m.took && (m.work || line_buffered(&m.link->port)))
            pump(&m, false, false);

    link_status result = link_timeout;
    while (!any_ready()) {
        int left = -1;
        if (timeout_ms > 0) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (ms <= 0)
                break;
            left = static_cast<int>(std::min<long long>(ms, INT_MAX));
        }
        // One epoll set: the port, wake and kick of each step held; the
        // event descriptor and baton of each link another drives.  The
        // latter are read under the lock that an open writes them under.
        s.want.clear();
        int quiet = -1; // the soonest console quiet time of a step held
        for (size_t i = 0; i < members.size(); ++i) {
            member &m = members[i];
            m.fired = 0;
            const uint64_t serial = m.link->open_serial.load();
            if (m.took) {
                const unsigned line = m.link->line_generation.load();
                s.want.push_back({m.link, serial, line, line_fd(&m.link->port), i, 0});
                s.want.push_back({m.link, serial, line, m.link->wake_fd, i, 1});
                s.want.push_back({m.link, serial, line, m.link->owner.caller_kick_fd, i, 2});
                const int q = console_wait_ms(&m.link->console);
                if (q >= 0 && (quiet < 0 || q < quiet))
                    quiet = q;
            } else {
                std::lock_guard lock(m.link->queue_mutex);
                s.want.push_back({m.link, serial, 0, m.link->event_fd, i, 0});
                s.want.push_back({m.link, serial, 0, m.link->owner.baton_fd, i, 1});
            }
        }
        if (!watch(&s)) {
            result = link_no_descriptor;
            break;
        }
        const bool for_quiet = quiet >= 0 && (left < 0 || quiet < left);
        s.events.resize(s.want.size());
        const int n = epoll_wait(s.set.fd, s.events.data(), static_cast<int>(s.events.size()), for_quiet ? quiet : left);
        for (int k = 0; k < n; ++k)
            members[s.events[k].data.u64 >> 2].fired |= 1u << (s.events[k].data.u64 & 3);
        if (n < 0) {
            if (errno == EINTR && return_on_signal) {
                result = link_interrupted;
                break;
            }
            continue;
        }
        if (n == 0 && !for_quiet)
            break; // the time is up
        for (member &m : members) {
            if (m.took) {
                if ((m.fired & 2) != 0 && m.link->stop_receiving.load()) {
                    m.ready = true; // being closed: the close waits for the step
                } else if (n == 0) {
                    if (console_wait_ms(&m.link->console) >= 0)
                        pump(&m, false, true);
                } else if ((m.fired & 5) != 0) {
                    pump(&m, (m.fired & 1) != 0, false);
                }
            } else if (m.fired != 0) {
                {
                    std::lock_guard lock(m.link->queue_mutex);
                    m.ready = ready_locked(m.link);
                    m.took = !m.ready && owner_take(&m.link->owner, false);
                }
                if (m.took)
                    pump(&m, false, false);
            }
        }
    }
    return answer(result);
}

} // namespace link_internal
