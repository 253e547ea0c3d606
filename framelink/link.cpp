// The link's public face (link.h): each call checks that the link is open
// and this process's, then hands over to its room -- the lifecycle
// (link_lifecycle.h), the sender (link_sender.h) or the driver of the
// receive step (link_driver.h).
#include "link.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <string>

#include "link_error.h"
#include "link_group.h"
#include "link_lifecycle.h"
#include "link_sender.h"

using namespace link_internal;

framelink_link *link_create()
{
    return new (std::nothrow) framelink_link;
}

void link_destroy(framelink_link *link)
{
    if (link == nullptr)
        return;
    destroy_link(link);
}

std::string link_open_failure_text(link_status status, int err, int baudrate)
{
    return link_error_is_url(status) ? link_error_of(status, err, baudrate).detail : std::string();
}

// What err holds depends on status: for link_rate_refused the rate the line runs at, with 0 or
// less leaving out the parenthesis; for link_format_refused the number of the command that was
// refused.
std::string link_line_refusal_text(link_status status, int err, const link_options &asked)
{
    static const char *const parities[] = {"no", "even", "odd", "mark", "space"};
    const char *parity = "no";
    // The letters of "NEOMS" and the words in parities share their order: 'E' is at index 1 and
    // gives "even". A letter that is not among them leaves "no". The bound is the word count, so
    // the string's ending NUL is never compared.
    for (size_t i = 0; i < std::size(parities); ++i)
        if ("NEOMS"[i] == asked.parity)
            parity = parities[i];
    const char *stops = asked.stopbits == ZU_SERIAL_STOPBITS_2 ? "2 stop bits"
                        : asked.stopbits == ZU_SERIAL_STOPBITS_1_5 ? "1.5 stop bits" : "1 stop bit";
    switch (status) {
    case link_rate_refused:
        return "the line refused " + std::to_string(asked.baudrate) + " bits per second" +
               (err > 0 ? " (it runs at " + std::to_string(err) + ")" : "");
    case link_format_refused:
        switch (err) {
        case transport_command_datasize: return "the line refused " + std::to_string(asked.bytesize) + " data bits";
        case transport_command_parity: return std::string("the line refused ") + parity + " parity";
        case transport_command_stopsize: return std::string("the line refused ") + stops;
        default:
            // The flow-control wording comes from the options asked for, not from err: rtscts is
            // looked at before xonxoff, and with neither set the text names the whole group of
            // control settings.
            return std::string("the line refused ") + (asked.rtscts    ? "RTS/CTS flow control"
                                                       : asked.xonxoff ? "XON/XOFF flow control"
                                                                       : "a control setting (flow control, DTR or RTS)");
        }
    default:
        return "";
    }
}

link_status link_open(framelink_link *link, const char *device, const link_options *options, int *err)
{
    return link_open_interruptible(link, device, options, nullptr, err);
}

link_status link_open_interruptible(framelink_link *link, const char *device, const link_options *options,
                                    const link_open_interrupt *interrupt, int *err)
{
    // With a local to point at, the code below can write *err without testing for NULL each time.
    int ignored_err = 0;
    if (err == nullptr)
        err = &ignored_err;
    *err = 0;
    const link_options opts = options != nullptr ? *options : link_options{};
    // Tested before open_mutex is taken: the fork may have copied that mutex while another thread
    // held it, and in the child nobody would unlock it. A closed record passes, so a child may
    // open it for itself.
    if (forked(link) && link->state != link_state::closed)
        return link_forked;
    // A close called meanwhile ends a connection being made (link_closed),
    // as the caller's own interrupt does (link_interrupted).
    struct watch {
        framelink_link *link;
        const link_open_interrupt *caller;
        // Both causes come back from open_locked as link_interrupted; this flag remembers that it
        // was a close.
        bool closing = false;
    } w{link, interrupt};
    const link_open_interrupt either{[](void *ctx) {
                                         auto *w = static_cast<watch *>(ctx);
                                         // An atomic load, since this runs while the open holds
                                         // open_mutex. The close is looked at first, so it wins
                                         // when the caller's interrupt would fire too.
                                         if (w->link->closes_waiting.load() > 0)
                                             return w->closing = true;
                                         return w->caller != nullptr && w->caller->interrupted != nullptr &&
                                                w->caller->interrupted(w->caller->ctx);
                                     },
                                     &w};
    std::lock_guard lock(link->open_mutex);
    const link_status st = open_locked(link, device, opts, &either, err);
    // A close is no error of the line, so its errno is cleared. An interrupt from the caller keeps
    // the status and *err that open_locked gave.
    if (st == link_interrupted && w.closing) {
        *err = 0;
        return link_closed;
    }
    return st;
}

namespace {

// A call under way in the link, for close (calls_in).
struct call_in {
    framelink_link *link;
    explicit call_in(framelink_link *l) : link(l) { link->calls_in.fetch_add(1); }
    ~call_in() { link->calls_in.fetch_sub(1); }
    // A copy would count down a second time for a single count up, and calls_in would reach zero
    // with a call still inside.
    call_in(const call_in &) = delete;
    call_in &operator=(const call_in &) = delete;
};

link_status send_checked(framelink_link *link, std::span<const uint8_t> message, bool (*interrupted)(void *),
                         void *ctx, bool on_signal_only, int *err)
{
    // Counted before the state is read, so a call that finds the link open is already in calls_in.
    const call_in counted(link);
    int ignored_err = 0;
    if (err == nullptr)
        err = &ignored_err;
    *err = 0;
    // Closed is tested before forked, so a closed record in a child answers as closed or not open.
    // The device name tells those two apart: empty gives link_not_open, a recorded one
    // link_closed.
    if (link->state == link_state::closed) {
        std::lock_guard lock(link->options_mutex);
        return link->device.empty() ? link_not_open : link_closed;
    }
    if (forked(link))
        return link_forked;
    return send_message(link, message, interrupted, ctx, on_signal_only, err);
}

} // namespace

link_status link_send(framelink_link *link, std::span<const uint8_t> message, bool (*interrupted)(void *), void *ctx,
                      int *err)
{
    return send_checked(link, message, interrupted, ctx, false, err);
}

link_status link_send_on_signal(framelink_link *link, std::span<const uint8_t> message, bool (*interrupted)(void *),
                                void *ctx, int *err)
{
    return send_checked(link, message, interrupted, ctx, true, err);
}

link_status link_receive(framelink_link *link, uint8_t **data, int *length, int timeout_ms, bool return_on_signal)
{
    return link_receive_with_time(link, data, length, nullptr, timeout_ms, return_on_signal);
}

void link_set_trace_channel(framelink_link *link, trace_channel *channel)
{
    // Takes no lock and does not look at the state: calling it only on a closed link is the
    // caller's part.
    link->trace_to = channel;
}

link_status link_receive_with_time(framelink_link *link, uint8_t **data, int *length, int64_t *arrived_ns,
                                   int timeout_ms, bool return_on_signal)
{
    const call_in counted(link);
    if (link->state == link_state::closed) {
        std::lock_guard lock(link->options_mutex);
        return link->device.empty() ? link_not_open : link_closed;
    }
    if (forked(link))
        return link_forked;

    return driver_receive(link, data, length, arrived_ns, timeout_ms, return_on_signal);
}

link_status link_wait_any(std::span<framelink_link *const> links, int timeout_ms, bool return_on_signal,
                          std::span<uint8_t> ready)
{
    if (ready.size() < links.size())
        return link_bad_argument;
    // Counted by hand because the number of links varies and call_in can't be copied. The loop
    // below must undo exactly this, so no return may come between them. A link given twice is
    // counted twice and released twice.
    for (framelink_link *link : links)
        link->calls_in.fetch_add(1); // for close, as call_in
    // No state is checked first, unlike in the other calls: a closed, lost or forked link counts
    // as ready and must not fail the whole wait.
    const link_status result = group_wait(links, timeout_ms, return_on_signal, ready);
    for (framelink_link *link : links)
        link->calls_in.fetch_sub(1);
    return result;
}

void link_reset_input(framelink_link *link)
{
    const call_in counted(link);
    if (link->state == link_state::closed || forked(link))
        return;
    driver_reset_input(link);
}

int link_event_fd(framelink_link *link)
{
    std::lock_guard lock(link->queue_mutex);
    // Done once per watch: later calls only return the descriptor. While it is still -1 nothing is
    // marked, so a call after link_open does the work.
    if (link->event_fd >= 0 && !link->events_watched) {
        // Watched from now on: every message is queued at once and shown.
        link->events_watched = true;
        // Messages may have been queued before anyone watched, so the descriptor is brought up to
        // date under the same lock that guards the queue.
        raise_event_locked(link);
        // A program waiting in a selector is not inside link_receive, so the receive thread must
        // not hold back for a caller to return.
        owner_set_grace(&link->owner, 0);
    }
    return link->event_fd;
}

link_status link_read_console(framelink_link *link, uint8_t **data, size_t *length, int timeout_ms,
                              bool return_on_signal)
{
    *data = nullptr;
    *length = 0;
    if (link->state == link_state::closed) {
        std::lock_guard lock(link->options_mutex);
        return link->device.empty() ? link_not_open : link_closed;
    }
    if (forked(link))
        return link_forked;
    if (!link_get_options(link).console)
        return link_bad_argument;
    // Fixed once, so rounds lost to another reader don't lengthen the wait. For a negative timeout
    // the clamp only keeps the sum harmless; the deadline is then not used.
    const auto deadline = steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        // Taking comes before the state and the deadline are looked at, so kept bytes are
        // delivered even with a timeout of 0 or just after a close.
        if (console_take(&link->console, data, length) != 0)
            return link_no_ring;
        if (*length > 0)
            return link_ok;
        if (link->state == link_state::closed)
            return link_closed;
        int left = -1;
        if (timeout_ms >= 0) {
            // Rounded up: with 0.4 ms left this gives 1, where rounding down would give 0 and
            // report the timeout early.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (ms <= 0)
                return link_timeout;
            left = static_cast<int>(std::min<long long>(ms, INT_MAX));
        }
        switch (console_wait(&link->console, left, return_on_signal)) {
        case console_wait_result::ready:
            continue; // another reader may take them first
        case console_wait_result::closed:
            // Bytes may have come in between the take above and the end of the line, so one more
            // take hands them out before the loss or close is reported.
            if (console_take(&link->console, data, length) != 0)
                return link_no_ring;
            if (*length > 0)
                return link_ok;
            return link->state == link_state::lost ? link_lost : link_closed;
        case console_wait_result::interrupted:
            return link_interrupted;
        case console_wait_result::timeout:
            return link_timeout;
        }
    }
}

int link_console_fd(const framelink_link *link)
{
    return link->console.event_fd;
}

void link_read_stats(const framelink_link *link, link_stats *out)
{
    // Each table row pairs an atomic counter with its field in link_stats. Relaxed loads keep each
    // value whole, but the set is not a snapshot of one moment.
    for (const link_counter_info &f : link_counter_table)
        out->*f.value = (link->counters.*f.counter).load(std::memory_order_relaxed);
}

int link_lost_errno(const framelink_link *link)
{
    return link->lost_errno.load();
}

int link_reopen_errno(const framelink_link *link)
{
    return link->reopen_errno.load();
}

link_state link_get_state(const framelink_link *link)
{
    // The state may change as soon as it is returned. serial_init_path uses it for a quick answer
    // and still handles link_already_open from link_open.
    return link->state.load();
}

int link_queue_depth(framelink_link *link)
{
    // Comes before the lock, which a thread that doesn't exist in the child may have held at the
    // fork.
    if (forked(link))
        return 0;
    std::lock_guard lock(link->queue_mutex);
    // Without slots the remainder below would divide by zero.
    if (link->queue_slot_count == 0)
        return 0;
    // The slots form a circle, so tail may be below head: with 8 slots, head 6 and tail 1 give (1
    // - 6 + 8) % 8 = 3 messages.
    return (link->queue_tail - link->queue_head + link->queue_slot_count) % link->queue_slot_count;
}

link_options link_get_options(const framelink_link *link)
{
    // The cast is there only to lock the mutex. The options are copied out under it, so a later
    // change doesn't reach the caller's copy.
    auto *l = const_cast<framelink_link *>(link);
    std::lock_guard lock(l->options_mutex);
    return l->options;
}

void link_close(framelink_link *link)
{
    close_link(link);
}
