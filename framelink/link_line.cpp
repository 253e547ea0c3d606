// The line's settings on an open link (link_line.h).
#include "link_line.h"

#include "link_lifecycle.h"
#include "link_option_table.h"

namespace link_internal {

// Changes or reads the settings of an open link's line while the link runs. Each public call goes
// through on_port, which refuses a forked, closed or lost link, takes line_mutex and hands the
// port to the transport call passed in. When that succeeds, the rate, format and modem line calls
// store the new values in link->options under options_mutex. While a link is reconnecting, on_port
// answers link_ok with away set: those calls then only store the values, and the break and modem
// status calls turn the answer into link_lost.
transport_format line_format(const link_options &options)
{
    return {options.bytesize, options.parity, options.stopbits, options.rtscts, options.xonxoff};
}

namespace {

// The checks every setting call makes: link_ok to go on.
link_status usable(const framelink_link *link)
{
    // Comes first because a forked child's copy of the state may still say open, though its port
    // was closed at the fork.
    if (forked(link))
        return link_forked;
    switch (link->state.load()) {
    case link_state::closed: return link_closed;
    case link_state::lost: return link_lost;
    default: return link_ok;
    }
}

// A failure with err 0 counts as success here, so on_port must put an errno in before it calls
// this.
link_status from_transport(transport_status st, int err)
{
    return st == transport_failed ? (err == 0 ? link_ok : link_failed) : line_status(st, err);
}

// Runs change on the open port under line_mutex; while the line is away
// (a reconnecting link) the port is closed and nothing is changed.
template <class Change>
link_status on_port(framelink_link *link, int *err, bool *away, Change change)
{
    *err = 0;
    if (link_status st = usable(link); st != link_ok)
        return st;
    // The state was read without this lock, so the port may have been closed since; the descriptor
    // is looked at again under it.
    std::lock_guard lock(link->line_mutex);
    *away = line_fd(&link->port) < 0;
    if (*away)
        return link->state.load() == link_state::reconnecting ? link_ok : link_lost;
    const transport_status st = change(&link->port);
    if (st == transport_failed && *err == 0)
        *err = EIO;
    return from_transport(st, *err);
}

} // namespace

} // namespace link_internal

using namespace link_internal;

link_status link_set_line(framelink_link *link, const link_options *line, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    link_options next;
    {
        std::lock_guard lock(link->options_mutex);
        next = link->options;
    }
    next.baudrate = line->baudrate;
    next.bytesize = line->bytesize;
    next.parity = line->parity;
    next.stopbits = line->stopbits;
    next.rtscts = line->rtscts;
    next.xonxoff = line->xonxoff;
    // The merged options are checked before the port is touched: 1.5 stop bits with 8 data bits
    // end here, with line and options unchanged.
    if (link_options_check(&next) != link_ok)
        return link_bad_argument;
    const transport_format format = line_format(next);
    bool away = false;
    const link_status st = on_port(link, err, &away, [&](line_port *port) {
        return transport_set_line(port, next.baudrate, &format, err);
    });
    if (st == link_ok) {
        {
            std::lock_guard lock(link->options_mutex);
            link->options = next;
        }
        // Callers that keep the line keep it for as long as the new rate
        // lets the kernel hold what comes meanwhile.
        std::lock_guard lock(link->queue_mutex);
        // A grace of 0 means callers don't keep the line, as open_locked chose; a new rate must
        // not turn it on.
        if (link->owner.grace_ms > 0)
            owner_set_grace(&link->owner, owner_grace_for_rate(next.baudrate));
    }
    return st;
}

link_status link_set_modem_line(framelink_link *link, int line, bool on, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    if (line != ZU_SERIAL_DTR && line != ZU_SERIAL_RTS)
        return link_bad_argument;
    bool away = false;
    const link_status st = on_port(link, err, &away, [&](line_port *port) {
        return transport_set_modem_line(port, line, on, err);
    });
    if (st == link_ok) {
        std::lock_guard lock(link->options_mutex);
        (line == ZU_SERIAL_DTR ? link->options.dtr : link->options.rts) = on ? 1 : 0;
    }
    return st;
}

link_status link_get_modem_lines(framelink_link *link, int *lines, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    bool away = false;
    const link_status st = on_port(link, err, &away, [&](line_port *port) {
        return transport_get_modem_lines(port, lines, err);
    });
    // With the port away nothing was written to lines, so link_ok would pass off unset bits as an
    // answer.
    return away && st == link_ok ? link_lost : st;
}

link_status link_set_break(framelink_link *link, bool on, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    bool away = false;
    const link_status st =
        on_port(link, err, &away, [&](line_port *port) { return transport_set_break(port, on, err); });
    return away && st == link_ok ? link_lost : st;
}

link_status link_send_break(framelink_link *link, int duration_ms, int *err)
{
    int ignored = 0;
    if (err == nullptr)
        err = &ignored;
    // Both ends are allowed: 60000 passes, 60001 is refused before any lock is taken.
    if (duration_ms < 0 || duration_ms > 60000)
        return link_bad_argument;
    bool away = false;
    const link_status st = on_port(link, err, &away, [&](line_port *port) {
        return transport_send_break(port, duration_ms, err);
    });
    return away && st == link_ok ? link_lost : st;
}
