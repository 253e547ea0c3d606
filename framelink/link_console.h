// link_console.h -- a link's console: the bytes of the line that are not
// frames (the receive step shows them, receive_step.h), kept for the caller
// in arrival order.  Most boards print a boot banner, logs or a crash dump
// on the UART that carries their frames; this is where that text waits.
//
// A bounded buffer of `size` bytes.  When more come than it has room for,
// the oldest go: console_put reports how many, which the link counts in
// console_overflows, beside console_bytes for every byte put.  The event
// descriptor is readable exactly while bytes wait, and for good once the
// console is closed, so a selector or event loop waiting on it wakes.
//
// The quiet time (console_quiet_ms): the receive step holds the bytes from
// a possible header on until the receiver decides whether a frame begins
// there.  When the line brings nothing for about 240 byte-times, no frame
// is coming, and the step's driver flushes them (receive_step_console_flush):
// a log line never waits for the next frame.
//
// Invariants: 0 <= count <= size; the bytes kept are the newest `count`
// put, oldest first from `head`; dropped + taken + count == put.
//
// Thread rules: console_put from the step's driver alone (the receive
// thread or a caller driving the step), console_take and console_wait from
// any thread.  The mutex guards the buffer and is held only to copy bytes
// in or out, never while waiting, allocating or calling out.  No function
// here takes the interpreter lock; console_wait blocks, so the Python layer
// releases it around the call.  Fork: a child's copy is closed with its
// link (console_close), which never waits.
#ifndef FRAMELINK_LINK_CONSOLE_H
#define FRAMELINK_LINK_CONSOLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "link_types.h"
#include "receive_step.h"

struct link_console {
    std::mutex mutex;
    std::unique_ptr<uint8_t[]> storage; // size bytes once opened
    int size = 0;
    int head = 0;  // index of the oldest byte kept
    int count = 0; // bytes kept
    bool closed = true;
    int event_fd = -1; // eventfd: non-zero exactly while bytes wait, and once closed

    // The step's side, for its driver alone: where the sink counts, and the
    // quiet time.
    std::atomic<uint64_t> *bytes_counter = nullptr;
    std::atomic<uint64_t> *overflow_counter = nullptr;
    int quiet_ms = 2;
    // The step holds bytes not yet shown (written by the driver after each
    // pass, read by the receive thread for its wait).
    std::atomic<bool> held{false};
};

int console_open(link_console *console, int size);
// Sets the console up to keep size bytes (1 .. link_max_console_size),
// empty.  Returns 0, or -1 with errno (ENOMEM, EMFILE, ...) and the console
// left closed.

void console_close(link_console *console);
// No more bytes will come: the console takes no more, the event descriptor
// turns readable for good and console_wait returns at once.  What is kept
// can still be taken.  Idempotent.

void console_free(link_console *console);
// Closes the console and its event descriptor.  For the record's owner,
// once no thread is in a console call.

size_t console_put(link_console *console, std::span<const uint8_t> bytes);
// Keeps bytes, dropping the oldest when they don't fit; returns how many
// bytes were dropped (of those kept before or of bytes itself).  Nothing on
// a closed console (returns 0).

int console_take(link_console *console, uint8_t **data, size_t *length);
// Takes every byte kept: *data (malloc'ed, the caller frees it; NULL when
// none) and *length.  Returns 0, or -1 with errno ENOMEM, nothing taken.

enum class console_wait_result : uint8_t { ready, timeout, closed, interrupted };

console_wait_result console_wait(link_console *console, int timeout_ms, bool return_on_signal);
// Waits up to timeout_ms (< 0: no limit, 0: only looks) until a byte is
// kept (ready) or, with none kept, the console is closed (closed); with return_on_signal a
// signal that interrupts the wait returns interrupted.  Holds no lock while
// it waits.

int console_quiet_ms(int baudrate);
// The quiet time for a line of baudrate bits per second: 240 byte-times
// (ten bits a byte), at least 2 ms and at most 1 s.

// --------------------------------------------------- the receive step's side

console_sink console_step_sink(link_console *console, std::atomic<uint64_t> *bytes_counter,
                               std::atomic<uint64_t> *overflow_counter, int baudrate);
// The sink to give the step (receive_step_set_console): every byte it shows
// is put here and counted in *bytes_counter, every byte dropped in
// *overflow_counter (relaxed, by the step's one driver).  baudrate sets the
// quiet time.

void console_settle(link_console *console, receive_step *step, bool quiet);
// After a driver's pass over the step: with quiet (the line brought nothing
// for console_wait_ms), the bytes the step holds are shown; then notes
// whether any are still held.  By the step's driver.

int console_wait_ms(const link_console *console);
// How long the driver may wait for the line before it must settle the
// console with quiet: the quiet time while the step holds bytes, else -1
// (for ever).  Any thread.

#endif // FRAMELINK_LINK_CONSOLE_H
