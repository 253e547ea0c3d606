// The link record's helpers: the line's opening and the counting of the
// step's events (link_record.h).
#include "link_record.h"

namespace link_internal {

// Statuses the transport names exactly map one to one or by group; transport_failed alone is
// sorted further, by the errno in err.
link_status line_status(transport_status st, int err)
{
    switch (st) {
    case transport_ok: return link_ok;
    case transport_bad_url:
    case transport_unknown_scheme:
    case transport_near_url: return link_bad_url;
    case transport_unresolved: return link_unresolved;
    case transport_baudrate_fixed:
    case transport_bad_baudrate:
    case transport_line_fixed:
    case transport_bad_format: return link_bad_argument;
    case transport_busy: return link_busy;
    case transport_refused_option: return link_option_refused;
    case transport_no_answer: return link_no_answer;
    case transport_rate_refused: return link_rate_refused;
    case transport_format_refused: return link_format_refused;
    case transport_failed: break;
    }
    if (err == EINTR)
        return link_interrupted; // only the opener's callback gives EINTR
    // EMFILE is the process's limit and ENFILE the system's; another errno, such as ENOENT, gives
    // link_no_port.
    return err == EMFILE || err == ENFILE ? link_no_descriptor : link_no_port;
}

link_status line_open(line_port *port, const char *device, const link_options *options, int wake_fd, int *err,
                      const link_open_interrupt *interrupt)
{
    transport_url where;
    transport_options o;
    // where.kind is read only after a successful parse; a string that fails to parse keeps the
    // configured rate, and only a socket line gets 0.
    o.baudrate = transport_parse_url(device, &where) == transport_ok && where.kind == transport_kind::socket
                     ? 0
                     : options->baudrate;
    o.format = {options->bytesize, options->parity, options->stopbits, options->rtscts, options->xonxoff};
    o.dtr = options->dtr;
    o.rts = options->rts;
    o.exclusive = options->exclusive;
    o.connect_timeout_ms = options->connect_timeout_ms;
    o.wake_fd = wake_fd;
    if (interrupt != nullptr) {
        o.interrupted = interrupt->interrupted;
        o.interrupt_ctx = interrupt->ctx;
    }
    *err = 0;
    const transport_status st = transport_open(port, device, &o, err);
    // The step's driver reads the line, the answers to later settings too.
    port->others_read = true;
    if (st == transport_busy)
        *err = EBUSY;
    return line_status(st, *err);
}

// Walks link_counter_table, so a counter must be listed there to be reset. A thread reading
// meanwhile may see some counters at 0 and others not yet.
void reset_counters(link_counters *c)
{
    for (const link_counter_info &f : link_counter_table)
        (c->*f.counter).store(0, std::memory_order_relaxed);
}

// Two threads must not count the receive side at once: bump_own loads and then stores, so an
// increment could be lost.
void count_event(link_counters *c, const frame_event &e)
{
    switch (e.kind) {
    case ev::frame_taken:
    case ev::ignored:
    case ev::invalid_len:
        bump_own(c->frames_received);
        break;
    case ev::repeated_frame:
        bump_own(c->frames_received);
        bump_own(c->repeated_frames);
        break;
    case ev::stray_frame:
        bump_own(c->frames_received);
        bump_own(c->stray_frames);
        break;
    case ev::crc_mismatch:
        bump_own(c->crc_errors);
        break;
    case ev::message_dropped: // each drop counts its one cause
        bump_own(c->messages_dropped);
        // Here e.a holds the cause: a too_long drop adds 1 to messages_dropped and 1 to
        // oversize_messages, while other adds to the total alone.
        switch (static_cast<frame_drop_cause>(e.a)) {
        case frame_drop_cause::sequence_break: bump_own(c->sequence_breaks); break;
        case frame_drop_cause::invalid_len: bump_own(c->invalid_lengths); break;
        case frame_drop_cause::too_long: bump_own(c->oversize_messages); break;
        case frame_drop_cause::message_crc: bump_own(c->message_crc_errors); break;
        case frame_drop_cause::other: break;
        }
        break;
    case ev::ambiguous_drop:
        bump_own(c->ambiguous_drops);
        break;
    // Here e.a is a byte count: 12 skipped bytes raise bytes_discarded by 12. A negative one would
    // become huge in the unsigned cast.
    case ev::skipped:
    case ev::room_made:
        bump_own(c->bytes_discarded, static_cast<uint64_t>(e.a));
        break;
    // Counts the drop itself, so a message_dropped event for the same message would count it
    // twice.
    case ev::queue_full:
        bump_own(c->queue_overflows);
        bump_own(c->messages_dropped);
        break;
    // No cause counter goes with this, so messages_dropped can exceed the sum of the causes.
    case ev::out_of_memory:
        bump_own(c->messages_dropped);
        break;
    case ev::reconnected:
        bump_own(c->reconnects);
        break;
    // queue_put_locked raises messages_received, so adding it here would count the message twice.
    case ev::queued: // counted by queue_message, under queue_mutex
    case ev::seq_break: // the drop it causes counts
    case ev::too_long:
    case ev::gap_break:
    case ev::header_pos:
    case ev::message_done:
    case ev::probe_frame:
    case ev::frame_continues:
    case ev::line_lost:
        break;
    }
}

} // namespace link_internal
