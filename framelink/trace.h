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
// Thread rules: trace_submit, trace_drain: any thread.  trace_append and
// trace_format work on the caller's own buffer.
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

bool trace_drain(int timeout_ms);
// Waits up to timeout_ms for the writer to have written everything handed
// to it.  True when it has.

#endif // FRAMELINK_TRACE_H
