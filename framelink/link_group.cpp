// One thread waiting on many links (link_group.h).
#include "link_group.h"

#include <poll.h>

#include <algorithm>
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
    int first_fd = 0;     // its descriptors' place in the poll set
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
        caller_leave_locked(m->link, end, false, false);
        m->took = false;
    }
    m->ready = ready_locked(m->link);
}

// Stops waiting on every link arrived at, letting go of each step held.
void leave_all(std::span<member> members)
{
    for (member &m : members) {
        if (!m.arrived)
            continue;
        std::lock_guard lock(m.link->queue_mutex);
        if (m.took)
            caller_leave_locked(m.link, step_end::done, true, false);
        else
            owner_wait(&m.link->owner, -1, monotonic_ns());
        m.took = m.arrived = false;
    }
}

// The scratch of one thread's waits, kept so a wait allocates nothing once
// the thread has waited on as many links before.
struct scratch {
    std::vector<member> members;
    std::vector<size_t> member_of; // links[i]'s member
    std::vector<std::pair<framelink_link *, size_t>> sorted;
    std::vector<pollfd> fds;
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

} // namespace

link_status group_wait(std::span<framelink_link *const> links, int timeout_ms, bool return_on_signal,
                       std::span<uint8_t> ready)
{
    thread_local scratch s;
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
        m.took = owner_arrive(&m.link->owner, monotonic_ns());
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
        // One poll: the port, wake and kick of each step held; the event
        // descriptor and baton of each link another drives.  The latter
        // are read under the lock that an open writes them under.
        s.fds.clear();
        int quiet = -1; // the soonest console quiet time of a step held
        for (member &m : members) {
            m.first_fd = static_cast<int>(s.fds.size());
            if (m.took) {
                s.fds.push_back({line_fd(&m.link->port), POLLIN, 0});
                s.fds.push_back({m.link->wake_fd, POLLIN, 0});
                s.fds.push_back({m.link->owner.caller_kick_fd, POLLIN, 0});
                const int q = console_wait_ms(&m.link->console);
                if (q >= 0 && (quiet < 0 || q < quiet))
                    quiet = q;
            } else {
                std::lock_guard lock(m.link->queue_mutex);
                s.fds.push_back({m.link->event_fd, POLLIN, 0});
                s.fds.push_back({m.link->owner.baton_fd, POLLIN, 0});
            }
        }
        const bool for_quiet = quiet >= 0 && (left < 0 || quiet < left);
        const int n = poll(s.fds.data(), s.fds.size(), for_quiet ? quiet : left);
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
            const pollfd *fd = &s.fds[m.first_fd];
            if (m.took) {
                if (fd[1].revents != 0 && m.link->stop_receiving.load()) {
                    m.ready = true; // being closed: the close waits for the step
                } else if (n == 0) {
                    if (console_wait_ms(&m.link->console) >= 0)
                        pump(&m, false, true);
                } else if (fd[0].revents != 0 || fd[2].revents != 0) {
                    pump(&m, fd[0].revents != 0, false);
                }
            } else if (fd[0].revents != 0 || fd[1].revents != 0) {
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
