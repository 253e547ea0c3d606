// link.h -- one framed link over one serial port: the receive thread, the
// receive step (receive_step.h), the queue of completed messages with its
// waiting receive and event descriptor, the paced sender, the counters, and
// loss and reconnect.
//
// A framelink_link is an opaque record with no Python in it, made by
// link_create and freed by link_destroy.  link_open takes its resources and
// starts its receive thread; link_close gives them back.  The record itself
// (its locks) outlives both, so a thread still inside link_receive or
// link_send when another closes the link returns safely; only the record's
// owner destroys it, once no call is in it.
//
// Data path: port read -> receive step (ring, frame finder, reassembly;
// events -> trace, counters) -> queue -> link_receive.  And: link_send ->
// frame codec -> port write, with frame_interval_us after each frame.  All
// port I/O goes through the link's own open, read, write, close and
// descriptor functions (link_record.h), the one place that knows what a line
// is.
//
// The link's rooms, each with its own header: link_types.h (options,
// statuses, counters, states) under all; link_owner.h (who drives the
// receive step: one state, and the descriptors that follow from it);
// link_record.h (the record, which holds the owner, the line's
// pass-throughs, descriptors, counting); link_queue.h (the queue and its event descriptor, with the
// queue's invariant); link_driver.h (the receive thread, a waiting caller's
// drive, loss, reconnect); link_lifecycle.h (open, close, the fork registry)
// and link_sender.h; link_console.h (the bytes outside frames, with its own
// buffer, lock and descriptor, under the record); link_group.h (one
// thread waiting on many links); link.cpp is the public
// face.
//
// The rules, for every function here:
//   - no link lock is held while a caller's callback runs (link_send's
//     interrupted, which the Python layer uses to take the interpreter lock
//     and run signal handlers), so no link lock is ever held while Python
//     runs or the interpreter lock is taken;
//   - no function here takes the interpreter lock; the Python layer releases
//     it around every call that may block (link_open, link_close,
//     link_send, a waiting link_receive), so no join and no blocking wait
//     holds it;
//   - one thread at a time drives the receive step (polls the port, reads,
//     decodes): a caller waiting in link_receive on an empty queue, or the
//     receive thread when no caller waits.  The role passes under the queue
//     lock, so a waiting caller is woken once per message, by the line
//     itself.  The queue and its event descriptor are shared under the
//     queue lock, held only to insert or take slots or pass the role, never
//     during reads, allocation or tracing;
//   - the receive thread blocks every signal, so a signal reaches a thread
//     of the program's own and interrupts its wait; no thread of the link
//     wakes while nothing happens;
//   - a send holds the turn to send (a flag) for a whole message, so
//     concurrent sends go out whole, one after another; the send lock
//     guards the port's descriptor for each write and for the swap when
//     the line is lost or comes back;
//   - a change of the line's settings (link_set_line and the modem-line and
//     break calls) holds the line lock throughout, which whoever closes or
//     swaps the port takes first (link_line.h); over rfc2217:// it waits
//     for the server's answer, read by the step's driver, never holding the
//     queue lock or the send lock;
//   - link_open, link_close and a send's reading of the options and device
//     are serialised: link_close may be called from any number of threads
//     at once, and alongside link_send and link_receive, which then return
//     link_closed;
//   - in a process forked from the opener, every open link closes the
//     child's copies of its port (so an exclusive lock, which belongs to the
//     open file shared with the parent, goes once the parent closes), of its
//     descriptors and of anything else it holds, at the fork itself; every
//     call then answers link_forked without touching a lock, and
//     link_destroy never joins or aborts;
//   - the console's lock (link_console.h) is held only to copy bytes in or
//     out of its buffer; the step's driver puts, any thread takes, and no
//     other lock is taken under it;
//   - counters are atomics: written by the receive step's driver and by
//     senders, read by any thread.
#ifndef FRAMELINK_LINK_H
#define FRAMELINK_LINK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "frame_codec.h"
#include "link_error.h"
#include "link_types.h"
#include "qo_ringbuffer.h"
#include "qo_serial.h"

// The link record, opaque: only the functions below touch it.
struct framelink_link;

framelink_link *link_create();
// A closed link record, or NULL when memory ran out.  Any thread.

void link_destroy(framelink_link *link);
// Closes the link (link_close) and frees the record.  No call may be in it
// or come after.  In a forked child of the opener it frees what is the
// child's own and never joins, waits or aborts.  NULL is ignored.

struct link_deleter {
    void operator()(framelink_link *link) const { link_destroy(link); }
};
// A record owned by a scope: link_handle link(link_create());
using link_handle = std::unique_ptr<framelink_link, link_deleter>;

link_status link_open(framelink_link *link, const char *device, const link_options *options, int *err);
// Checks options (link_bad_argument, nothing opened), opens device with
// zu_serial_init, applies the baud rate, takes the exclusive lock when asked
// (link_busy), allocates the ring, message buffer and event descriptors
// (link_no_ring) and starts the receive thread (link_no_thread).  device
// may instead be socket://HOST:PORT or rfc2217://HOST:PORT (transport.h):
// a connection, where exclusive has no meaning and, for socket://, the
// server's line settings hold and baudrate is not used; a connection that
// fails is link_no_port with its errno (ECONNREFUSED, ETIMEDOUT, ...), and
// the URL's own failures are link_bad_url through link_format_refused.  On
// any failure everything taken is given back, *err (when err is not NULL)
// holds the errno of the cause (or the detail its status names), and the
// link stays closed, ready for another link_open.  A link that is open answers link_already_open and is left as it
// is; a link whose line was lost (no reconnect) is closed and opened anew.
// With options NULL the defaults above are used.

link_status link_set_line(framelink_link *link, const link_options *line, int *err);
// Sets an open link's line to line's baudrate, bytesize, parity, stopbits,
// rtscts and xonxoff (its other fields are not looked at), changing only
// what differs; each change is read back from the device or its answer
// checked (rfc2217://).  link_ok, and a reconnect reopens with them; or
// link_bad_argument for a value out of range or a socket:// line (which
// has the server's settings), link_rate_refused or link_format_refused
// (the RFC 2217 command in *err, 2 to 5) when the line didn't take one --
// the line and the link's options are then as they were --, link_no_answer,
// link_failed with errno in *err, link_closed, link_lost, link_forked.  A
// reconnecting link takes the settings for its reopening.  Any thread; see
// link_line.h for the locks.

link_status link_set_modem_line(framelink_link *link, int line, bool on, int *err);
// Raises or drops ZU_SERIAL_DTR or ZU_SERIAL_RTS, now and at each reopen.
// A device without modem lines (a pseudo-terminal): link_failed, ENOTTY,
// with the link as it was.  Otherwise as link_set_line.

link_status link_get_modem_lines(framelink_link *link, int *lines, int *err);
// The modem lines that are up, as ZU_SERIAL_* bits; link_lost while a
// reconnecting link waits for its line.  Otherwise as link_set_modem_line.

link_status link_set_break(framelink_link *link, bool on, int *err);
link_status link_send_break(framelink_link *link, int duration_ms, int *err);
// A break condition started or ended, or held for duration_ms (0 to 60000)
// and ended; as link_get_modem_lines.

std::string link_line_refusal_text(link_status status, int err, const link_options &asked);
// For link_rate_refused and link_format_refused from an open or a setting,
// what the line refused, with the value asked for: "the line refused 250000
// bits per second (it runs at 115200)", "the line refused even parity".
// Empty for every other status.
link_status link_open_interruptible(framelink_link *link, const char *device, const link_options *options,
                                    const link_open_interrupt *interrupt, int *err);
// link_open, which asks interrupt (NULL: never) while a connection is being
// made; when it says to give up, link_open returns link_interrupted (*err
// EINTR) with nothing left open.  Only this open asks it: a reconnect of
// the receive thread never does.  With or without it, a link_close called
// on another thread while a connection is being made ends it at once:
// link_open returns link_closed and the link stays closed.

std::string link_open_failure_text(link_status status, int err, int baudrate);
// For the statuses of a line given as a URL (link_bad_url to
// link_format_refused), what went wrong in words, with err as link_open set
// it and baudrate the rate asked for: "the server set 57600 bits per second,
// not the 9600 asked for".  Empty for every other status.  The detail of
// link_error_of (link_error.h), which also gives the errno.

link_status link_send(framelink_link *link, std::span<const uint8_t> message,
              bool (*interrupted)(void *ctx), void *ctx, int *err);
// Writes message as frames by the sender's rule, pausing frame_interval_us
// after each frame, the last included; an empty message writes nothing
// (with message_crc: its trailer alone).
// With an interval of 0, frames go out in batches, several per write.
// interrupted (may be NULL) is called between frames, at most about every
// 50 ms, and when a signal ends one of the send's waits; when it returns
// true the send stops there and returns link_interrupted: frames already
// written stay sent, a receiver drops the partial message.  Any length goes
// out: refusing a message longer than a receiver's max_message is the
// caller's choice.  Returns link_ok, link_failed (a write failed; *err =
// errno), link_lost (or reconnecting), link_closed, link_not_open,
// link_forked, or link_reentered at once when called from interrupted (a
// signal handler) while this thread's own send on the link is under way:
// that send holds the turn, and waiting for it would never end.

link_status link_send_on_signal(framelink_link *link, std::span<const uint8_t> message,
                                bool (*interrupted)(void *ctx), void *ctx, int *err);
// As link_send, for the thread that runs the program's signal handlers:
// each wait (between paced frames, for room on the line, for the turn to
// send) is one poll, and interrupted is called only when a signal ends it
// (EINTR), so a callback that takes the interpreter lock takes it only when
// a signal may be pending.  A close ends a wait through the wake
// descriptor.  A signal taken while the send is between waits is seen at
// its next wait that one ends, or by the caller once the send returns.

link_status link_receive(framelink_link *link, uint8_t **data, int *length, int timeout_ms,
                         bool return_on_signal = false);
// Takes the oldest queued message: *data (malloc'ed, the caller frees it;
// NULL for an empty message) and *length.  timeout_ms < 0 waits for as long
// as the link is open, 0 only looks.  While the queue is empty the caller
// itself polls the port, reads and decodes (the receive thread stands
// aside), or, when another caller does, waits for the queue or for its turn;
// any number of threads may wait at once, each message goes to one of them,
// in order.  With return_on_signal a signal that interrupts the wait
// returns link_interrupted (the caller runs its handlers, then calls
// again).  Returns 0; link_timeout; link_closed when link_close is called
// while waiting or before; link_lost once the line is lost (without
// reconnect) and every message queued before has been taken;
// link_interrupted; link_not_open; link_forked.  Holds no lock while it
// waits.

link_status link_receive_with_time(framelink_link *link, uint8_t **data, int *length, int64_t *arrived_ns,
                                   int timeout_ms, bool return_on_signal = false);
// link_receive, and when arrived_ns is not NULL the message's arrival time
// in it: CLOCK_REALTIME (the clock of Python's time.time()) in nanoseconds
// when the read that brought its last frame returned, stored with the
// message as it is queued, not when it is taken.

link_status link_wait_any(std::span<framelink_link *const> links, int timeout_ms, bool return_on_signal,
                          std::span<uint8_t> ready);
// Waits on many links from one thread until at least one is ready: its
// link_receive would not wait (a message is queued, or the link is lost,
// closed, not open or forked).  Sets ready[i] to 1 for each ready link and
// 0 for the others (ready holds links.size() entries or more); takes no
// message.  While it waits the calling thread drives the receive step of
// every link whose step is free, in one epoll set over their ports, so a
// message costs one wake-up and no thread in between (link_group.h).
// timeout_ms < 0 waits for ever, 0 only looks; links may be empty, and a
// link may be given twice.  Returns link_ok when one or more are ready;
// link_timeout; link_interrupted (return_on_signal, as link_receive);
// link_bad_argument when ready is too short; link_no_descriptor when the
// thread's epoll set can't be made.  Beside receives on the same
// links from other threads: each message goes to one receive.

struct trace_channel;
void link_set_trace_channel(framelink_link *link, trace_channel *channel);
// Sends the trace lines (with options.trace) to channel (trace.h) instead
// of standard output; NULL gives them back to standard output.  Called
// while the link is closed, before link_open; the caller keeps the channel
// alive, and closes it only after link_close.

void link_reset_input(framelink_link *link);
// Drops every queued message and every received byte not yet taken (the
// line's input queue, the ring and the message being taken), counting none
// of them as lost, and returns once they are gone: what arrives afterwards
// is taken as on a fresh line.  Nothing on a closed or forked link.

int link_event_fd(framelink_link *link);
// The event descriptor: readable exactly while a message waits, and for
// good once the link is closed or lost.  -1 before the first link_open.
// Owned by the link.  Asking for it costs each later message a write and a
// read of it, and the receive thread takes the line as soon as no caller
// waits: a link nobody watches this way spends neither.

link_status link_read_console(framelink_link *link, uint8_t **data, size_t *length, int timeout_ms,
                              bool return_on_signal = false);
// With options.console: takes every console byte kept (link_console.h),
// *data (malloc'ed, the caller frees it; NULL when none) and *length,
// waiting up to timeout_ms (< 0 for as long as the link is open, 0 only
// looks) for at least one.  Returns link_ok with one or more bytes;
// link_timeout with none; link_lost once the line is lost (without
// reconnect) and every byte kept before has been taken; link_closed;
// link_interrupted (return_on_signal, as link_receive); link_no_ring when
// memory ran out; link_bad_argument when the link was opened without
// console; link_not_open; link_forked.  Any thread, any number at once;
// holds no lock while it waits.

int link_console_fd(const framelink_link *link);
// The console's event descriptor: readable exactly while console bytes
// wait, and for good once the link is closed or lost.  -1 when the link
// has never been opened with console.  Owned by the link.

void link_read_stats(const framelink_link *link, link_stats *out);
// Copies the counters.  Any thread, any time.

int link_lost_errno(const framelink_link *link);
// The errno that ended the line (EIO for a hang-up), 0 while it is fine.

int link_reopen_errno(const framelink_link *link);
// While a lost line is being reopened (reconnect): the errno of the last
// attempt that failed (ENOENT once the path has gone, as an unplugged USB
// adapter's does), 0 before the first and once the line is back.

link_state link_get_state(const framelink_link *link);
// Where the link is in its life.  Any thread, any time.

int link_queue_depth(framelink_link *link);
// Messages queued and not yet taken.  Any thread; 0 in a forked child.

link_options link_get_options(const framelink_link *link);
// The options of the last link_open (the defaults before one).

void link_close(framelink_link *link);
// Stops and joins the receive thread, wakes every link_receive and
// link_send waiting on other threads (they return link_closed), closes the
// port, frees the ring and every queued message, and once the calls it
// woke have left (at most 100 ms) the wake and hand-over descriptors.  The
// event descriptor is left open and readable, so a selector or event loop
// waiting on it wakes; it is closed when the link is opened again or the
// record is destroyed.
// Idempotent, and safe from several threads at once: one closes, the others
// return once it is closed.  The link can be opened again afterwards.  In a
// forked child it only marks the link closed.

#endif // FRAMELINK_LINK_H
