// A link's console: the bounded buffer of the bytes outside frames and its
// event descriptor (see link_console.h).
#include "link_console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

using steady = std::chrono::steady_clock;

// An eventfd polls readable while its counter is above zero, so adding one is enough to wake a
// waiter.
void set_readable(int fd)
{
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read returns the whole counter and zeroes it, however many writes came before. The
// descriptor is non-blocking, so with the counter already zero the read fails with EAGAIN and the
// loop ends.
void clear_readable(int fd)
{
    uint64_t value;
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Copies n bytes starting at the ring index from out of the storage.
void copy_out(const link_console *c, int from, uint8_t *out, int n)
{
    // With size 8, from 6 and n 5, two bytes come from the end and three from index 0; without a
    // wrap the second copy has length 0.
    const int first = std::min(n, c->size - from);
    std::memcpy(out, c->storage.get() + from, static_cast<size_t>(first));
    std::memcpy(out + first, c->storage.get(), static_cast<size_t>(n - first));
}

} // namespace

int console_open(link_console *console, int size)
{
    if (size < 1 || size > link_max_console_size) {
        errno = EINVAL;
        return -1;
    }
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!storage) {
        errno = ENOMEM;
        return -1;
    }
    // A descriptor from an earlier open is kept, so whoever watches its number still can after a
    // reopen.
    if (console->event_fd < 0) {
        console->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (console->event_fd < 0)
            return -1;
    }
    std::lock_guard lock(console->mutex);
    // A reopened console still carries the signal console_close left, which would make an empty
    // buffer look readable.
    clear_readable(console->event_fd);
    console->storage = std::move(storage);
    console->size = size;
    console->head = 0;
    console->count = 0;
    console->closed = false;
    return 0;
}

void console_close(link_console *console)
{
    std::lock_guard lock(console->mutex);
    if (console->closed)
        return;
    console->closed = true;
    console->held = false;
    if (console->event_fd >= 0)
        set_readable(console->event_fd); // for good: a waiter wakes and finds it closed
}

void console_free(link_console *console)
{
    console_close(console);
    {
        std::lock_guard lock(console->mutex);
        console->storage.reset();
        // Both closed and the zero count matter from here on: they make console_put and
        // console_take return before they take an index modulo this zero size.
        console->size = 0;
        console->count = 0;
    }
    if (console->event_fd >= 0) {
        close(console->event_fd);
        console->event_fd = -1;
    }
}

size_t console_put(link_console *console, std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return 0;
    std::lock_guard lock(console->mutex);
    if (console->closed)
        return 0;
    const int size = console->size;
    size_t dropped = 0;
    if (bytes.size() > static_cast<size_t>(size)) { // only its newest size bytes can stay
        // Putting 12 bytes into a size of 8 that keeps 5 drops 4 here and the 5 old ones below, so
        // 9 is returned.
        dropped = bytes.size() - static_cast<size_t>(size);
        bytes = bytes.last(static_cast<size_t>(size));
    }
    const int n = static_cast<int>(bytes.size());
    // With size 8, head 6, count 5 and 6 new bytes, over is 3: head moves to 1, count falls to 2,
    // and writing starts at 3, five bytes up to the end and one at index 0.
    const int over = console->count + n - size;
    if (over > 0) { // the oldest kept go
        console->head = (console->head + over) % size;
        console->count -= over;
        dropped += static_cast<size_t>(over);
    }
    const int at = (console->head + console->count) % size;
    const int first = std::min(n, size - at);
    std::memcpy(console->storage.get() + at, bytes.data(), static_cast<size_t>(first));
    std::memcpy(console->storage.get(), bytes.data() + first, static_cast<size_t>(n - first));
    // Signalled under the mutex, so it can't cross the clear in console_take. A put that displaces
    // everything kept signals again, which the single read there still clears.
    if (console->count == 0)
        set_readable(console->event_fd);
    console->count += n;
    return dropped;
}

int console_take(link_console *console, uint8_t **data, size_t *length)
{
    *data = nullptr;
    *length = 0;
    int want;
    {
        std::lock_guard lock(console->mutex);
        want = console->count;
    }
    if (want == 0)
        return 0;
    // Allocated outside the lock; more may come meanwhile, and stay for the
    // next take.
    auto *out = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(want)));
    if (out == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int n;
    {
        std::lock_guard lock(console->mutex);
        n = std::min(want, console->count); // another taker may have been first
        if (n > 0) {
            copy_out(console, console->head, out, n);
            console->head = (console->head + n) % console->size;
            console->count -= n;
            // A closed console keeps its signal even when drained, so later waiters still wake.
            if (console->count == 0 && !console->closed)
                clear_readable(console->event_fd);
        }
    }
    if (n == 0) {
        std::free(out);
        return 0;
    }
    *data = out;
    *length = static_cast<size_t>(n);
    return 0;
}

console_wait_result console_wait(link_console *console, int timeout_ms, bool return_on_signal)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        {
            std::lock_guard lock(console->mutex);
            // Looked at before closed, so bytes kept at the close are still reported as ready
            // until taken.
            if (console->count > 0)
                return console_wait_result::ready;
            if (console->closed)
                return console_wait_result::closed;
        }
        int left = -1;
        if (timeout_ms >= 0) {
            // Rounded up, so a remaining 0.4 ms polls for 1 ms instead of ending the wait early.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (ms <= 0)
                return console_wait_result::timeout;
            left = static_cast<int>(std::min<long long>(ms, INT_MAX));
        }
        pollfd fd{console->event_fd, POLLIN, 0};
        // Any other wake-up only leads back to the check under the lock, since another thread may
        // have taken the bytes already.
        if (poll(&fd, 1, left) < 0 && errno == EINTR && return_on_signal)
            return console_wait_result::interrupted;
    }
}

int console_quiet_ms(int baudrate)
{
    if (baudrate <= 0)
        return 2;
    // Rounded up: 115200 baud gives 21 ms and 9600 gives 250; 1200 would give 2000 and is cut to
    // 1000.
    const long long ms = (240LL * 10 * 1000 + baudrate - 1) / baudrate;
    return static_cast<int>(std::clamp<long long>(ms, 2, 1000));
}

namespace {

void on_step_bytes(void *ctx, std::span<const uint8_t> bytes)
{
    auto *console = static_cast<link_console *>(ctx);
    // A separate load and store loses no counts only while a single thread writes the counter.
    auto add = [](std::atomic<uint64_t> *n, uint64_t by) {
        if (n != nullptr && by > 0)
            n->store(n->load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    };
    add(console->bytes_counter, bytes.size());
    add(console->overflow_counter, console_put(console, bytes));
}

} // namespace

console_sink console_step_sink(link_console *console, std::atomic<uint64_t> *bytes_counter,
                               std::atomic<uint64_t> *overflow_counter, int baudrate)
{
    console->bytes_counter = bytes_counter;
    console->overflow_counter = overflow_counter;
    console->quiet_ms = console_quiet_ms(baudrate);
    console->held = false;
    // The sink carries the bare console pointer, so the console must outlive the step's use of it.
    return console_sink{on_step_bytes, console};
}

void console_settle(link_console *console, receive_step *step, bool quiet)
{
    if (step->console.fn == nullptr)
        return;
    // Flushed before the held count is read, so the flag describes what remains afterwards.
    if (quiet)
        receive_step_console_flush(step);
    const bool held = receive_step_console_held(step) > 0;
    if (console->held.load(std::memory_order_relaxed) != held)
        console->held.store(held, std::memory_order_relaxed);
}

int console_wait_ms(const link_console *console)
{
    return console->held.load(std::memory_order_relaxed) ? console->quiet_ms : -1;
}
