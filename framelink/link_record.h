// link_record.h -- the link record and its small helpers: the line's
// pass-throughs (every byte the link reads or writes goes through them, so
// what the line is -- a device path or a URL, transport.h -- is known there
// alone), the descriptor helpers and the counting of the step's events.
// Every room of the link stands on this header; of them it includes only
// the step's owner (link_owner.h), a record of its own that it holds.
//
// Invariants: each field is guarded as its comment says; a function named
// _locked in any room is called with queue_mutex held.  The locks, the
// interpreter lock and fork follow the rules in link.h.
#ifndef FRAMELINK_LINK_RECORD_H
#define FRAMELINK_LINK_RECORD_H

#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link_console.h"
#include "link_owner.h"
#include "link_types.h"
#include "receive_step.h"
#include "transport.h"

using line_port = framelink_transport;

struct trace_channel; // trace.h

struct queue_entry {
    uint8_t *data;      // heap copy of one message (malloc), NULL for an empty one
    int length;         // its size in bytes
    int64_t arrived_ns; // CLOCK_REALTIME when the read that brought its last frame returned
};

struct framelink_link {
    // link_open and link_close, one at a time.
    std::mutex open_mutex;
    // link_close calls under way, from before they take open_mutex until
    // they are done with it: a connection link_open is making meanwhile
    // gives up, so a close never waits for a connect or a negotiation.
    std::atomic<int> closes_waiting{0};
    // link_send, link_receive and link_reset_input calls under way, counted
    // before they look at the state: a close lets go of the wake and baton
    // descriptors once it has woken every one of them and none is left.
    std::atomic<int> calls_in{0};
    // Set by link_open; options_mutex guards them against a reader on
    // another thread (a send, link_get_options).
    std::mutex options_mutex;
    // The line's settings: held by a setting call throughout and by whoever
    // closes or swaps the port (link_line.h), before queue_mutex.
    std::mutex line_mutex;
    std::string device;
    link_options options{};
    // The process's fork generation at the last open (link_lifecycle.h):
    // written under open_mutex, read by any call without a lock.
    std::atomic<unsigned> fork_generation{0};
    // Which open the descriptors are of: a number no other open of any
    // link in the process had (link_lifecycle.cpp), for whoever keeps them
    // in a set of its own (link_group.cpp).  Written under open_mutex.
    std::atomic<uint64_t> open_serial{0};

    line_port port;
    int wake_fd = -1;  // eventfd: set for good once link_close (or a reopen) stops the link
    // eventfd: non-zero while a message waits, or the link is lost or
    // closed.  The queue keeps it true only while somebody looks at it
    // (events_wanted_locked, link_queue.h): once link_event_fd was asked
    // (a selector, an event loop) for good, and while a caller waits for
    // the messages another drives; else no message costs a write or a read
    // of it.  Made by the first open and kept until the record's end (a
    // forked child closes its copy), so a call that saw the link open under
    // queue_mutex, or a selector, never finds it closed or replaced.
    int event_fd = -1;
    bool events_watched = false; // link_event_fd was asked; under queue_mutex
    bool event_raised = false;   // the queue set event_fd and has not cleared it; under queue_mutex
    receive_step step{};
    // CLOCK_REALTIME in ns when the step's last read returned bytes: the
    // arrival time of every message that read completes.  The step's
    // driver's, as the step is.
    int64_t last_read_ns = 0;
    // The step's last read brought a burst (link_burst_bytes or more): the
    // port likely holds more, and a driving caller reads before it polls.
    // The step's driver's.
    bool read_burst = false;
    std::unique_ptr<uint8_t[]> output_data; // max_message bytes
    // With options.console: the bytes outside frames, shown by the step
    // (its console sink is set at open) and taken by link_read_console.
    link_console console;

    // The queue: slots from queue_head (inclusive) to queue_tail
    // (exclusive), modulo queue_slot_count, each own a heap copy of one
    // message; one slot stays free, so queue_size messages fit.
    std::unique_ptr<queue_entry[]> frame_queue;
    int queue_slot_count = 0;
    int queue_head = 0;
    int queue_tail = 0;
    std::mutex queue_mutex;
    // A reset was served, or a driver let go of the receive step.  On the
    // heap: in a forked child it is left, never destroyed (a parent's
    // waiter may be counted in it, and destroying it would wait for that
    // waiter for ever).
    std::condition_variable *queue_cv = new std::condition_variable;

    // Who drives the receive step, who waits for it, the resets asked of
    // it, and the descriptors that follow (link_owner.h); under queue_mutex.
    step_owner owner;
    // Copies of the options a driving caller needs, set before the state
    // turns open.
    bool trace_on = false;
    link_when_full when_full = link_when_full::drop;

    std::atomic<link_state> state{link_state::closed};
    // Bumped each time the line is lost: a send begun on a line that has
    // since been lost fails, though the link be open again on another.
    std::atomic<unsigned> line_generation{0};
    std::atomic<int> lost_errno{0};
    std::atomic<int> reopen_errno{0}; // why the last reopen of a lost line failed, 0 for none
    std::atomic<bool> stop_receiving{false}; // link_close has begun
    pthread_t receive_thread{};
    bool thread_running = false; // receive_thread is to be joined

    // The turn to send: one message at a time goes out whole.  Held by a
    // flag, not a lock, so a sender waiting or pacing holds no lock while
    // its interrupt callback runs.
    std::atomic<bool> sending{false};
    std::atomic<std::thread::id> sender{}; // the thread that holds the turn, while one does
    // The port's descriptor: held for each write() and for closing or
    // swapping the descriptor, never while waiting.
    std::mutex send_mutex;

    link_counters counters;
    framelink_link *next_open = nullptr; // the open links' registry, for fork
    // Where the trace lines go: NULL for the process's writer (fd 1), else
    // the owner's channel (link_set_trace_channel), set while closed.
    trace_channel *trace_to = nullptr;
};

namespace link_internal {

using steady = std::chrono::steady_clock;
using ev = frame_event_kind;

// ------------------------------------------------------------------ the line

// What transport_open's failures are to the link's callers.
link_status line_status(transport_status st, int err);

// Opens the device path or URL with the link's options: link_ok, or a
// failure with *err set as link_open tells and nothing left open.  A
// socket:// line's rate is the server's, so the link's is not passed on;
// wake_fd readable gives up a connection being made, and so does interrupt
// (when not NULL) saying so: link_interrupted, *err EINTR.
link_status line_open(line_port *port, const char *device, const link_options *options, int wake_fd, int *err,
                      const link_open_interrupt *interrupt = nullptr);

// The descriptor poll() waits on for input and output; -1 when closed.
inline int line_fd(const line_port *port)
{
    return transport_fd(port);
}

// True when a read has bytes to give that the descriptor's poll won't show.
inline bool line_buffered(const line_port *port)
{
    return transport_buffered(port) > 0;
}

// What has arrived, without waiting: a count, 0, or -1 with errno set.
inline int line_read(line_port *port, uint8_t *buf, int n)
{
    return transport_read(port, buf, n);
}

// One write of what the line takes now: a count (0 when it takes nothing),
// or -1 with errno set.
inline int line_write_some(line_port *port, const uint8_t *buf, int n)
{
    return transport_write_some(port, buf, n);
}

// Drops what has arrived and not been read.
inline void line_flush_input(line_port *port)
{
    transport_flush_input(port);
}

inline void line_close(line_port *port)
{
    transport_close(port);
}

// The wall clock (CLOCK_REALTIME, as Python's time.time()) in ns.
inline int64_t wall_clock_ns()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// CLOCK_MONOTONIC in ns, the step owner's clock.
inline int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---------------------------------------------------------- the descriptors

inline void close_fd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

inline void eventfd_set(int fd)
{
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

inline void eventfd_clear(int fd)
{
    uint64_t value;
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

inline void bump(std::atomic<uint64_t> &n, uint64_t by = 1)
{
    n.fetch_add(by, std::memory_order_relaxed);
}

// The step's driver is the one writer of the counters it counts (one
// driver at a time, handed over under the queue lock), so a relaxed load
// and store do: readers see whole values, and no locked read-modify-write
// is paid per frame.
inline void bump_own(std::atomic<uint64_t> &n, uint64_t by = 1)
{
    n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// ------------------------------------------------------------- the counters

void reset_counters(link_counters *c);

// Every event counted in one place, by the step's driver.
void count_event(link_counters *c, const frame_event &e);

} // namespace link_internal

#endif // FRAMELINK_LINK_RECORD_H
