// link_sender.h -- the paced sender: a message as frames by the sender's
// rule, paced frame_interval_us after each frame or batched when the
// interval is 0, each write made under the send lock.
//
// Invariant: one message at a time holds the turn to send (a flag, not a
// lock, so a sender waiting or pacing holds no lock while its interrupt
// callback runs), and sender names the thread that holds it; the send lock
// is held for each write() alone.  A send
// begun on a line that has since been lost fails, though the link be open
// again on another.
#ifndef FRAMELINK_LINK_SENDER_H
#define FRAMELINK_LINK_SENDER_H

#include <span>

#include "link_record.h"

namespace link_internal {

// link_send's work on a link that is not closed nor forked: waits its turn
// behind another send, then writes the message's frames.  With
// on_signal_only, interrupted is asked only when a signal ended a wait
// (link_send_on_signal); else also every pace_slice.  link_reentered, at
// once, when this thread's own send holds the turn.
link_status send_message(framelink_link *link, std::span<const uint8_t> message, bool (*interrupted)(void *),
                         void *ctx, bool on_signal_only, int *err);

} // namespace link_internal

#endif // FRAMELINK_LINK_SENDER_H
