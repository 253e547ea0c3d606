// Who drives the receive step, and the epoll membership and baton that
// follow from it (link_owner.h).
#include "link_owner.h"

#include <sys/epoll.h>

namespace link_internal {

void unwatch_port_locked(framelink_link *link)
{
    const int fd = line_fd(&link->port);
    if (link->port_watched && link->thread_epfd >= 0 && fd >= 0)
        epoll_ctl(link->thread_epfd, EPOLL_CTL_DEL, fd, nullptr);
    link->port_watched = false;
}

// Puts the port in the receive thread's epoll set, or takes it out, as the
// rule at driver_kind says.
void update_watch_locked(framelink_link *link)
{
    const int fd = line_fd(&link->port);
    const bool want = link->thread_epfd >= 0 && fd >= 0 && link->callers_waiting == 0 && !link->held_full &&
                      link->state == link_state::open;
    if (want == link->port_watched)
        return;
    if (!want) {
        unwatch_port_locked(link);
        return;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = 1;
    link->port_watched = epoll_ctl(link->thread_epfd, EPOLL_CTL_ADD, fd, &e) == 0 || errno == EEXIST;
}

// The baton descriptor is readable exactly while a waiting caller may take
// the step: nobody drives it, the line is open and not held at a full queue.
void update_baton_locked(framelink_link *link)
{
    const bool want = link->driver == framelink_link::driver_kind::none && link->callers_waiting > 0 &&
                      link->state == link_state::open && !link->held_full;
    if (want == link->baton_set || link->baton_fd < 0)
        return;
    if (want)
        eventfd_set(link->baton_fd);
    else
        eventfd_clear(link->baton_fd);
    link->baton_set = want;
}

// The step held at a full queue may go on: a waiting caller takes it up, or
// else the receive thread is told to look.
void release_hold_locked(framelink_link *link)
{
    if (!link->held_full)
        return;
    link->held_full = false;
    update_watch_locked(link);
    update_baton_locked(link);
    if (link->callers_waiting == 0 && link->wake_fd >= 0)
        eventfd_set(link->wake_fd); // the ring may hold whole frames the port won't announce
}

void release_role_locked(framelink_link *link)
{
    link->driver = framelink_link::driver_kind::none;
    update_baton_locked(link);
    link->queue_cv->notify_all(); // a close waits for a driving caller
}

} // namespace link_internal
