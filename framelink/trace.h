// trace.h -- decoder events turned into the trace lines, and the writer that
// takes them to standard output without ever stalling reception.
//
// The lines, one per event kind that has one (the others print nothing):
//   header_pos      "Header pos: %d\n"
//   frame_taken     "output len: %d\n" then "Received frame: seq=%d, len=%d\r\n"
//   message_done    "Received last frame!\n"
//   probe_frame     "Received frame: %d, valid_data_len: %d, received_crc: %08X\n"
//   crc_mismatch    "CRC mismatch! Expected: %08X, Received: %08X\n"
//   seq_break       "Sequence break! Expected: %d, Received: %d\n"
//   invalid_len     "Invalid frame length: %d\n"
//   too_long        "Message too long, dropping it!\n"
//   frame_continues "Parsed data length: %d\n"
//   queued          "output_len2: %d\n"
//   queue_full      "Queue is full, dropping frame!\n"
//   out_of_memory   "Out of memory, dropping message!\n"
//   line_lost       "Serial port lost (%s), receive thread stopped!\n" or, when
//                   reconnecting, "Serial port lost (%s), reconnecting...\n"
//   reconnected     "Serial port reconnected!\n"
//
// The writer: one per process, a thread that writes to file descriptor 1
// and may block there as long as the reader of standard output likes.
// trace_submit hands it a batch of whole lines and never waits for it.  Its
// backlog is bounded (trace_backlog_limit); once a batch doesn't fit, whole
// lines are dropped until the writer has caught up, and then one line
// "Trace backlog full, %llu lines dropped!\n" says how many.  A batch
// reaches fd 1 as soon as the writer gets to it (one write per batch where
// the kernel takes it).  At exit the writer is given a bounded time to
// finish.  In a forked child the writer starts afresh, empty.  The writer
// blocks every signal, whichever thread started it, and is named
// trace_thread_name (ps -L, /proc/PID/task/TID/comm).
//
// A trace channel is a writer of the same kind with an output of the
// caller's own (a Link's logging handler) instead of fd 1: its own thread
// hands each batch to a deliver function, with the same bounded backlog
// and the same count line, so a slow output never holds up reception.
// deliver runs on that thread alone, with no lock of the channel's held
// (and so outside every link lock); a Python handler takes the interpreter
// lock there.  A forked child's copy of a channel has no thread: what is
// submitted there is dropped, and closing it joins nothing.
//
// Thread rules: trace_submit, trace_submit_to, trace_drain: any thread.
// trace_channel_close: any thread, without any lock deliver takes (the
// interpreter lock is released around it); on the channel's own thread it
// does not wait.  trace_append
// and trace_format work on the caller's own buffer.
#ifndef FRAMELINK_TRACE_H
#define FRAMELINK_TRACE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "frame_codec.h"

inline constexpr size_t trace_backlog_limit = 1 << 20;
inline constexpr int trace_exit_drain_ms = 2000;
inline constexpr char trace_thread_name[] = "framelink-trace";
static_assert(sizeof trace_thread_name <= 16, "a thread's name is at most 15 characters");

void trace_append(std::string *lines, const frame_event &event);
// Appends the event's trace line(s), if it has any, to *lines.

void trace_print(void *ctx, const frame_event &event);
// A frame_sink function that writes the event's line(s) to standard output
// at once and flushes (ctx unused): for a single-threaded program such as
// the probe, and for tests.

inline frame_sink trace_print_sink()
{
    return frame_sink{trace_print, nullptr};
}

void trace_submit(std::string_view lines);
// Hands whole lines to the process's writer thread, starting it on first
// use.  Never blocks on standard output; takes the writer's lock only to
// append.  An empty batch does nothing.

struct trace_channel;

trace_channel *trace_channel_create(void (*deliver)(void *ctx, std::string_view lines), void *ctx);
// A channel whose thread calls deliver(ctx, lines) with each batch of whole
// lines, in order.  NULL when memory or a thread can't be had.

void trace_submit_to(trace_channel *channel, std::string_view lines);
// trace_submit to channel's backlog, or to the process's writer when
// channel is NULL.  Never blocks on the channel's output; after
// trace_channel_close the lines are dropped.

void trace_channel_close(trace_channel *channel);
// Lets the thread deliver what is waiting, then stops and joins it; later
// submits are dropped.  Idempotent.  NULL is ignored.

void trace_channel_destroy(trace_channel *channel);
// Closes the channel (in a forked child: without joining) and frees it.
// No submit may be in it or come after.  NULL is ignored.  Called from
// deliver itself (a handler that drops the last reference to its link)
// it closes without joining and leaves the record to the ending thread.

bool trace_channel_is_current(const trace_channel *channel);
// True on the channel's own thread, inside deliver.

bool trace_drain(int timeout_ms);
// Waits up to timeout_ms for the writer to have written everything handed
// to it.  True when it has.

#endif // FRAMELINK_TRACE_H
