// link_line.h -- the line's settings on an open link: the rate, the
// character format and flow control, the modem lines and break, changed
// while the link runs (link.h declares the calls).
//
// Invariants: link->options holds the settings the line runs with; a
// setting the line refuses leaves both the line and the options as they
// were, so a reconnect reopens with what the line last took.
//
// Locks: line_mutex is held by each setting call throughout, and by
// whoever closes or swaps the port (the driver, the lifecycle), taken
// before queue_mutex and send_mutex; options_mutex is taken inside it for
// the record's copy of the options.  Over rfc2217:// a setting waits for the
// server's answer, which the step's driver reads: for at most
// connect_timeout_ms, and a line lost or closed meanwhile waits as long.
// No interpreter lock; fork: the calls answer link_forked in a child.
#ifndef FRAMELINK_LINK_LINE_H
#define FRAMELINK_LINK_LINE_H

#include "link_record.h"

namespace link_internal {

// A link's options as the transport takes its line's settings.
transport_format line_format(const link_options &options);

} // namespace link_internal

#endif // FRAMELINK_LINK_LINE_H
