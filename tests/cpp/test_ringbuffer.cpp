// Byte ring buffer: scripted cases on small capacities, the search and peek
// across the wrap, the dump's exact text, and a long random run against a
// std::deque.
#include "qo_ringbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A ring that frees itself.
struct Ring {
    // Zeroed before init runs, so the destructor's free never reads an indeterminate field, even
    // if init refuses the size.
    zu_ringbuf rb{};
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and can't be used
    // in a constructor.
    explicit Ring(int size) { EXPECT_EQ(zu_ringbuf_init(&rb, size), 0); }
    // A copy would hold the same storage pointer, and both destructors would free it.
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;
    ~Ring() { zu_ringbuf_free(&rb); }
    // Gives tests direct sight of the fields, as in r->full or r->head.
    zu_ringbuf *operator->() { return &rb; }
};

// An empty vector's data() may be null, so appending {} passes length 0 with a source that must
// not be relied on.
int append(zu_ringbuf *rb, const Bytes &b)
{
    return zu_ringbuf_append(rb, b.data(), static_cast<int>(b.size()));
}

int find(const zu_ringbuf *rb, const Bytes &pattern)
{
    return zu_ringbuf_find(rb, pattern.data(), static_cast<int>(pattern.size()));
}

// The stored bytes, oldest first, read without removing them.
Bytes contents(const zu_ringbuf *rb)
{
    // Sized from the ring's own count, so a peek of exactly that length must succeed, including
    // length 0 on an empty ring. Callers use this after a refused call to show that nothing
    // changed.
    Bytes b(static_cast<size_t>(zu_ringbuf_available_data(rb)));
    EXPECT_EQ(zu_ringbuf_peek(rb, 0, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
    return b;
}

std::string dump(const zu_ringbuf *rb)
{
    // Capture spans just the one print call. It must be ended by GetCapturedStdout before another
    // capture starts, so dump can't be nested.
    testing::internal::CaptureStdout();
    zu_ringbuf_debug_print(rb);
    return testing::internal::GetCapturedStdout();
}

// A ring of capacity cap holding `second` after `first` was appended and
// `popped` of its bytes removed: with first long enough, second wraps.
struct Filled {
    int cap;
    Bytes first;
    int popped;
    Bytes second;
};

// For {4, {1, 2, 3}, 2, {4, 5, 6}}: 1 2 3 land at indices 0 to 2, the pop leaves 3 at index 2,
// then 4 goes to index 3 and 5 6 wrap to 0 and 1. Popped bytes stay in storage as stale values
// until overwritten, which the search cases make use of.
void build(zu_ringbuf *rb, const Filled &s)
{
    // ASSERT leaves build but not the test that called it; the failure is recorded and the caller
    // carries on.
    ASSERT_EQ(append(rb, s.first), static_cast<int>(s.first.size()));
    ASSERT_EQ(zu_ringbuf_pop(rb, nullptr, s.popped), s.popped);
    ASSERT_EQ(append(rb, s.second), static_cast<int>(s.second.size()));
}

// discard is a pop with a null destination: the bytes are removed but not copied out.
enum class Op { append, pop, discard };

// The designated initializers must keep this member order. The defaults let a row leave out data
// or len when its operation doesn't need them.
struct Step {
    Op op;
    Bytes data = {}; // append: the bytes; pop: the bytes expected out
    int len = 0;     // pop and discard: the count asked for
    int result;
    Bytes after; // stored bytes afterwards
};

// Steps share one ring, so each starts from what the one before left; inserting or moving a step
// changes the expectations after it.
struct Script {
    const char *name;
    int cap;
    std::vector<Step> steps;
};

// Operations are all or nothing: with 2 3 4 stored in a ring of 4, appending 5 6 returns -1 and
// stores neither byte, though one would fit.
TEST(RingBuffer, ScriptedCases)
{
    // In the capacity 5 script, the first pop leaves head and tail at index 3, so 4 5 6 7 8 go to
    // indices 3, 4, 0, 1, 2. After 4 5 6 are popped, 9 10 11 go to 3, 4, 0, and the last pop
    // crosses the end again.
    const Script scripts[] = {
        {"fill, overflow and drain", 4,
         {
             {.op = Op::append, .data = {}, .result = 0, .after = {}},
             {.op = Op::append, .data = {1, 2, 3, 4}, .result = 4, .after = {1, 2, 3, 4}},
             {.op = Op::append, .data = {5}, .result = -1, .after = {1, 2, 3, 4}},
             {.op = Op::append, .data = {}, .result = 0, .after = {1, 2, 3, 4}},
             {.op = Op::pop, .len = 0, .result = 0, .after = {1, 2, 3, 4}},
             {.op = Op::pop, .data = {1}, .len = 1, .result = 1, .after = {2, 3, 4}},
             {.op = Op::append, .data = {5, 6}, .result = -1, .after = {2, 3, 4}},
             {.op = Op::append, .data = {5}, .result = 1, .after = {2, 3, 4, 5}},
             {.op = Op::pop, .len = 5, .result = -1, .after = {2, 3, 4, 5}},
             {.op = Op::pop, .data = {2, 3, 4, 5}, .len = 4, .result = 4, .after = {}},
             {.op = Op::pop, .len = 1, .result = -1, .after = {}},
         }},
        {"bulk copies across the end of the storage", 5,
         {
             {.op = Op::append, .data = {1, 2, 3}, .result = 3, .after = {1, 2, 3}},
             {.op = Op::pop, .data = {1, 2, 3}, .len = 3, .result = 3, .after = {}},
             {.op = Op::append, .data = {4, 5, 6, 7, 8}, .result = 5, .after = {4, 5, 6, 7, 8}},
             {.op = Op::pop, .data = {4, 5, 6}, .len = 3, .result = 3, .after = {7, 8}},
             {.op = Op::append, .data = {9, 10, 11}, .result = 3, .after = {7, 8, 9, 10, 11}},
             {.op = Op::pop, .data = {7, 8, 9, 10, 11}, .len = 5, .result = 5, .after = {}},
         }},
        {"pop with NULL discards", 4,
         {
             {.op = Op::append, .data = {1, 2, 3}, .result = 3, .after = {1, 2, 3}},
             {.op = Op::discard, .len = 2, .result = 2, .after = {3}},
             {.op = Op::discard, .len = 2, .result = -1, .after = {3}},
             {.op = Op::pop, .data = {3}, .len = 1, .result = 1, .after = {}},
         }},
        {"negative lengths are refused", 4,
         {
             {.op = Op::append, .data = {1, 2}, .result = 2, .after = {1, 2}},
             {.op = Op::pop, .len = -1, .result = -1, .after = {1, 2}},
             {.op = Op::discard, .len = -1, .result = -1, .after = {1, 2}},
             {.op = Op::discard, .len = INT_MIN, .result = -1, .after = {1, 2}},
         }},
        {"capacity 1", 1,
         {
             {.op = Op::append, .data = {7}, .result = 1, .after = {7}},
             {.op = Op::append, .data = {8}, .result = -1, .after = {7}},
             {.op = Op::pop, .data = {7}, .len = 1, .result = 1, .after = {}},
             {.op = Op::append, .data = {8}, .result = 1, .after = {8}},
         }},
    };
    for (const Script &script : scripts) {
        SCOPED_TRACE(script.name);
        // A new ring for each script, so its first append starts at storage index 0.
        Ring r(script.cap);
        for (size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            const Step &s = script.steps[i];
            // Larger than the longest pop asked for, which is 5, and filled with a value the
            // scripts don't store, so bytes that were not copied can't pass for data.
            Bytes out(8, 0xEE);
            int rc = s.op == Op::append  ? append(&r.rb, s.data)
                     : s.op == Op::pop   ? zu_ringbuf_pop(&r.rb, out.data(), s.len)
                                         : zu_ringbuf_pop(&r.rb, nullptr, s.len);
            EXPECT_EQ(rc, s.result);
            // A refused pop returns -1, which would make begin() + rc an invalid iterator; there
            // is nothing to compare then.
            if (s.op == Op::pop && rc > 0) {
                EXPECT_EQ(Bytes(out.begin(), out.begin() + rc), s.data);
            }
            const int stored = static_cast<int>(s.after.size());
            EXPECT_EQ(contents(&r.rb), s.after);
            EXPECT_EQ(zu_ringbuf_available_data(&r.rb), stored);
            EXPECT_EQ(zu_ringbuf_available_space(&r.rb), script.cap - stored);
            // Head equals tail both when the ring is empty and when it holds cap bytes, so this
            // flag alone tells the two apart. It must change with each append or pop that crosses
            // that limit.
            EXPECT_EQ(r->full, stored == script.cap);
        }
    }
    // A negative append length, with a source that must not be touched.
    Ring r(4);
    ASSERT_EQ(append(&r.rb, {1}), 1);
    // The length must be refused before the null source is read, and the byte stored above must
    // remain.
    EXPECT_EQ(zu_ringbuf_append(&r.rb, nullptr, -1), -1);
    EXPECT_EQ(contents(&r.rb), Bytes({1}));
}

// The result is an offset from the oldest stored byte, not a storage index. In the straddling case
// tail is 5 and the pattern 11 12 sits at indices 7 and 0, so the answer is 7 - 5 = 2.
TEST(RingBuffer, Find)
{
    const struct {
        const char *name;
        Filled fill;
        Bytes pattern;
        int expected;
    } cases[] = {
        {"55 55 AA", {8, {0x55, 0x55, 0xAA}, 0, {}}, {0x55, 0xAA}, 1},
        {"earliest of two", {8, {1, 2, 1, 2}, 0, {}}, {1, 2}, 0},
        {"single byte at the last offset", {8, {1, 2, 3}, 0, {}}, {3}, 2},
        {"absent", {8, {1, 2, 3}, 0, {}}, {2, 1}, -1},
        // Stored 5 A B | C D E F from storage index 5: B at 7, C at 0.
        {"straddles the end: offset from tail", {8, {0, 1, 2, 3, 4, 5}, 5, {10, 11, 12, 13, 14, 15}},
         {11, 12}, 2},
        {"whole wrapped content", {8, {0, 1, 2, 3, 4, 5}, 5, {10, 11, 12, 13, 14, 15}},
         {5, 10, 11, 12, 13, 14, 15}, 0},
        {"after the wrap", {8, {0, 1, 2, 3, 4, 5}, 5, {10, 11, 12, 13, 14, 15}}, {14, 15}, 5},
        {"false start before the end, match after it", {4, {9, 9, 1}, 2, {1, 2, 1}}, {1, 2}, 1},
        {"full and wrapped, match at the last offset", {4, {1, 2, 3}, 2, {4, 5, 6}}, {5, 6}, 2},
        // Storage 7 8 3 4 with only 7 8 stored: 3 4 are stale.
        {"a match may not run into stale bytes", {4, {1, 2, 3, 4}, 4, {7, 8}}, {8, 3}, -1},
        // Stored 4 alone, at the last index; the stale 1 2 3 follow it round.
        {"longer than stored, stale bytes around", {4, {1, 2, 3, 4}, 3, {}}, {4, 1}, -1},
        {"nothing stored, stale bytes in storage", {4, {1, 2, 3, 4}, 4, {}}, {1}, -1},
        {"empty pattern", {4, {1, 2}, 0, {}}, {}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r(c.fill.cap);
        build(&r.rb, c.fill);
        // Taken before the search, as the expected contents after it.
        const Bytes before = contents(&r.rb);
        EXPECT_EQ(find(&r.rb, c.pattern), c.expected);
        EXPECT_EQ(contents(&r.rb), before); // the search removes nothing
    }
    Ring r(4);
    ASSERT_EQ(append(&r.rb, {1, 2}), 2);
    // This byte matches the first one stored, so a search that overlooked the negative length
    // could answer 0 instead of -1.
    const uint8_t one = 1;
    EXPECT_EQ(zu_ringbuf_find(&r.rb, &one, -1), -1);
}

TEST(RingBuffer, PeekAndViewWithOffsets)
{
    // Full ring of capacity 4 holding 3 4 5 6 from storage index 2.
    Ring r(4);
    // Leaves 3 4 at indices 2 and 3 and 5 6 at indices 0 and 1, so head and tail are both 2 and
    // the ring is full.
    build(&r.rb, {4, {1, 2, 3}, 2, {4, 5, 6}});
    // An offset equal to the stored count is valid for length 0, so {4, 0} gives 0, but {5, 0} is
    // refused. In the INT_MAX rows offset plus len doesn't fit an int, so the bounds must be
    // decided without relying on that sum.
    const struct {
        int offset, len, result;
        Bytes data;
    } cases[] = {
        {0, 4, 4, {3, 4, 5, 6}}, {1, 2, 2, {4, 5}}, {2, 2, 2, {5, 6}}, {1, 3, 3, {4, 5, 6}},
        {3, 1, 1, {6}},          {4, 0, 0, {}},     {0, 0, 0, {}},     {0, 5, -1, {}},
        {4, 1, -1, {}},          {5, 0, -1, {}},    {-1, 1, -1, {}},   {0, -1, -1, {}},
        {INT_MAX, 1, -1, {}},    {1, INT_MAX, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len);
        Bytes out(4, 0xEE);
        EXPECT_EQ(zu_ringbuf_peek(&r.rb, c.offset, out.data(), c.len), c.result);
        if (c.result >= 0) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + c.result), c.data);
        }
    }
    // A view is given only for bytes in one run of the storage (5 6 | 3 4).
    const struct {
        // Offset 1, length 2 means 4 at index 3 and 5 at index 0: no single pointer covers both,
        // so the view is null, while the peek above copies the same range successfully.
        int offset, len;
        Bytes data; // empty: no view
        bool view;
    } views[] = {
        {0, 2, {3, 4}, true}, {2, 2, {5, 6}, true}, {3, 1, {6}, true}, {0, 3, {}, false},
        {1, 2, {}, false},    {0, 5, {}, false},    {-1, 1, {}, false}, {0, -1, {}, false},
        {INT_MAX, 1, {}, false}, {1, INT_MAX, {}, false},
    };
    for (const auto &v : views) {
        SCOPED_TRACE(testing::Message() << "view offset " << v.offset << " len " << v.len);
        const uint8_t *p = zu_ringbuf_view(&r.rb, v.offset, v.len);
        // Checks the null cases as well: a pointer given for a range that wraps or is out of
        // bounds fails the test.
        ASSERT_EQ(p != nullptr, v.view);
        if (p != nullptr) {
            EXPECT_EQ(Bytes(p, p + v.len), v.data);
        }
    }
    // Neither peeks nor views, granted or refused, may consume bytes or clear the full flag.
    EXPECT_EQ(zu_ringbuf_available_data(&r.rb), 4);
    EXPECT_TRUE(r->full);
}

// Lines are numbered from tail: in the wrapped case 03 is at storage index 2 but prints as [0000],
// and AB, at index 0, prints as [0002]. The emptied case shows that stale bytes left in storage
// are not printed.
TEST(RingBuffer, DebugPrint)
{
    const struct {
        const char *name;
        Filled fill;
        std::string expected;
    } cases[] = {
        {"empty", {4, {}, 0, {}}, "Ring buffer is empty.\n"},
        {"emptied", {4, {1, 2}, 2, {}}, "Ring buffer is empty.\n"},
        {"0A FF", {4096, {0x0A, 0xFF}, 0, {}},
         "Ring buffer content (size: 4096, available data: 2):\n[0000] 0x0A\n[0001] 0xFF\n"},
        {"wrapped, numbered from tail", {4, {1, 2, 3}, 2, {4, 0xAB}},
         "Ring buffer content (size: 4, available data: 3):\n[0000] 0x03\n[0001] 0x04\n[0002] 0xAB\n"},
        {"full", {2, {0, 0x10}, 0, {}},
         "Ring buffer content (size: 2, available data: 2):\n[0000] 0x00\n[0001] 0x10\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r(c.fill.cap);
        build(&r.rb, c.fill);
        EXPECT_EQ(dump(&r.rb), c.expected);
    }
    // A freed ring has no storage and size 0; printing it must take the empty path.
    zu_ringbuf freed{};
    ASSERT_EQ(zu_ringbuf_init(&freed, 4), 0);
    zu_ringbuf_free(&freed);
    EXPECT_EQ(dump(&freed), "Ring buffer is empty.\n");
}

TEST(RingBuffer, InitAndFree)
{
    // Lends a non-null address to a record that never owned storage. It is not heap memory, so
    // init must replace the pointer without freeing it.
    uint8_t stale[1];
    // Refused sizes: buffer NULL, everything else as it was.
    for (int size : {0, -1, INT_MIN}) {
        SCOPED_TRACE(size);
        // The numbers differ from one another, so a failed check shows which field was touched or
        // swapped.
        zu_ringbuf rb{stale, 7, 3, 2, true};
        EXPECT_EQ(zu_ringbuf_init(&rb, size), -1);
        EXPECT_EQ(rb.buffer, nullptr);
        EXPECT_EQ(rb.size, 7);
        EXPECT_EQ(rb.head, 3);
        EXPECT_EQ(rb.tail, 2);
        EXPECT_TRUE(rb.full);
    }

    // Init starts empty whatever the record held.
    zu_ringbuf rb{nullptr, 99, 50, 20, true};
    ASSERT_EQ(zu_ringbuf_init(&rb, 4), 0);
    EXPECT_NE(rb.buffer, nullptr);
    EXPECT_EQ(rb.size, 4);
    EXPECT_EQ(rb.head, 0);
    EXPECT_EQ(rb.tail, 0);
    EXPECT_FALSE(rb.full);
    EXPECT_EQ(zu_ringbuf_available_space(&rb), 4);

    // Free clears every field: with storage, once freed, and never given any.
    zu_ringbuf never{nullptr, 7, 3, 2, true};
    // rb is listed twice, so the second free meets the null pointer the first left and must not
    // release the storage again. never has no buffer but junk in its other fields, which must be
    // cleared too.
    for (zu_ringbuf *r : {&rb, &rb, &never}) {
        zu_ringbuf_free(r);
        EXPECT_EQ(r->buffer, nullptr);
        EXPECT_EQ(r->size, 0);
        EXPECT_EQ(r->head, 0);
        EXPECT_EQ(r->tail, 0);
        EXPECT_FALSE(r->full);
        EXPECT_EQ(zu_ringbuf_available_data(r), 0);
        // A ring with no storage answers every call without touching any.
        EXPECT_EQ(zu_ringbuf_view(r, 0, 0), nullptr);
        // With size 0 any wrap by remainder would divide by zero, so these calls must answer
        // before computing an index. A peek of length 0 still succeeds with 0, while a view has no
        // address to give.
        EXPECT_EQ(zu_ringbuf_peek(r, 0, stale, 0), 0);
        EXPECT_EQ(zu_ringbuf_find(r, stale, 1), -1);
    }
}

// Mixed operations with lengths on both sides of every limit, checked
// against a std::deque after each one.  Bytes come from a small alphabet so
// that the search meets many partial matches.
TEST(RingBuffer, MatchesADequeOverRandomOperations)
{
    // Capacity 1 is the extreme case: its head and tail can only be 0, so the full flag alone
    // carries the state.
    for (int cap : {1, 3, 16, 61}) {
        SCOPED_TRACE(testing::Message() << "capacity " << cap);
        Ring r(cap);
        std::deque<uint8_t> model;
        // The fixed seed makes a failing step number reproducible with the same standard library;
        // adding cap gives each capacity its own sequence.
        std::mt19937 rng(20240611u + static_cast<unsigned>(cap));
        // Both ends are inclusive, so pick(-1, cap + 1) reaches one below and one above the
        // lengths a ring can take.
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto random_bytes = [&](int n) {
            Bytes b(static_cast<size_t>(n));
            for (auto &x : b)
                x = static_cast<uint8_t>(pick(0, 2));
            return b;
        };
        for (int step = 0; step < 20000; ++step) {
            const int stored = static_cast<int>(model.size());
            switch (pick(0, 4)) {
            case 4: { // a read straight into the free run after head, then its commit
                // Starts at a value no run can have, so a call that left it unset would be
                // noticed, also on a full ring, where 0 is expected.
                int run = -1;
                uint8_t *at = zu_ringbuf_space(&r.rb, &run);
                // The run is contiguous space, not all the free space. With cap 16, head 12 and
                // tail 5, 9 bytes are free but the run is 16 - 12 = 4; with head 3 and tail 9 it
                // is 6. Full is tested first because head equals tail then too, and the next
                // branch would wrongly give cap - head.
                const int expected_run = r->full ? 0 : r->head >= r->tail ? cap - r->head : r->tail - r->head;
                ASSERT_EQ(run, expected_run) << "step " << step;
                ASSERT_EQ(at, r->buffer + r->head);
                // Goes one past the run on purpose of the limit: run + 1 must be refused even when
                // more free space lies at the start of the storage.
                const int len = pick(-1, run + 1);
                const bool fits = len >= 0 && len <= run;
                // Empty when the commit is to be refused, so the copy below never writes beyond
                // the run.
                const Bytes data = random_bytes(fits ? len : 0);
                // The bytes are in storage now but don't count as stored until the commit moves
                // head; the order can't be reversed.
                std::copy(data.begin(), data.end(), at);
                ASSERT_EQ(zu_ringbuf_commit(&r.rb, len), fits ? len : -1) << "step " << step;
                if (fits)
                    model.insert(model.end(), data.begin(), data.end());
                break;
            }
            case 0: { // append
                const int len = pick(-1, cap + 1);
                // Length -1 gets an empty vector, yet -1 itself is still what is passed to the
                // append.
                Bytes data = random_bytes(std::max(len, 0));
                const bool fits = len >= 0 && len <= cap - stored;
                ASSERT_EQ(zu_ringbuf_append(&r.rb, data.data(), len), fits ? len : -1) << "step " << step;
                if (fits)
                    model.insert(model.end(), data.begin(), data.end());
                break;
            }
            case 1: { // pop, into a buffer or discarding
                const int len = pick(-1, cap + 1);
                const bool ok = len >= 0 && len <= stored;
                // Has room for cap + 1 bytes, the longest pop asked for, so a pop that wrongly
                // accepted it would fail the check without writing past the buffer.
                Bytes out(static_cast<size_t>(cap + 1));
                const bool discard = pick(0, 1) == 1;
                ASSERT_EQ(zu_ringbuf_pop(&r.rb, discard ? nullptr : out.data(), len), ok ? len : -1)
                    << "step " << step;
                if (ok) {
                    if (!discard) {
                        ASSERT_TRUE(std::equal(out.begin(), out.begin() + len, model.begin())) << "step " << step;
                    }
                    // Done for a discard as well: bytes thrown away leave the ring just like bytes
                    // copied out.
                    model.erase(model.begin(), model.begin() + len);
                }
                break;
            }
            case 2: { // peek
                const int offset = pick(-1, cap + 1), len = pick(-1, cap + 1);
                // Adding is harmless here: with cap 61 the sum is at most 124. The peek test
                // covers the INT_MAX values.
                const bool ok = offset >= 0 && len >= 0 && offset + len <= stored;
                Bytes out(static_cast<size_t>(cap + 1));
                ASSERT_EQ(zu_ringbuf_peek(&r.rb, offset, out.data(), len), ok ? len : -1) << "step " << step;
                if (ok) {
                    ASSERT_TRUE(std::equal(out.begin(), out.begin() + len, model.begin() + offset))
                        << "step " << step;
                }
                break;
            }
            case 3: { // find: a slice of the stored bytes half the time
                Bytes pattern;
                // The stored check comes first because pick(0, stored - 1) on an empty ring would
                // ask for the invalid range 0 to -1.
                if (stored > 0 && pick(0, 1) == 1) {
                    const int from = pick(0, stored - 1);
                    // The end is exclusive and at least from + 1, so the slice is never empty. The
                    // same bytes may also occur before from, so the answer is searched for below
                    // rather than assumed to be from.
                    pattern.assign(model.begin() + from, model.begin() + pick(from + 1, stored));
                } else {
                    // May be empty, or longer than what is stored; both must give -1.
                    pattern = random_bytes(pick(0, std::min(cap + 1, 5)));
                }
                int expected = -1;
                const int len = static_cast<int>(pattern.size());
                // A plain scan of the model. It stops at the first match, so the earliest offset
                // is expected, and i + len <= stored keeps the comparison inside the stored bytes.
                for (int i = 0; len > 0 && i + len <= stored && expected < 0; ++i)
                    if (std::equal(pattern.begin(), pattern.end(), model.begin() + i))
                        expected = i;
                ASSERT_EQ(find(&r.rb, pattern), expected) << "step " << step;
                break;
            }
            }
            const int now = static_cast<int>(model.size());
            ASSERT_EQ(zu_ringbuf_available_data(&r.rb), now) << "step " << step;
            ASSERT_EQ(zu_ringbuf_available_space(&r.rb), cap - now);
            ASSERT_EQ(r->full, now == cap);
            // Both indices must wrap to 0 on reaching cap; cap itself is out of range.
            ASSERT_TRUE(r->head >= 0 && r->head < cap && r->tail >= 0 && r->tail < cap);
            // The distance from tail to head must equal the count. With cap 16, head 3 and tail 9,
            // (3 - 9 + 16) % 16 = 10 bytes are stored; adding cap keeps the remainder from going
            // negative. A full ring gives 0 on both sides, which is why full is checked
            // separately.
            ASSERT_EQ((r->head - r->tail + cap) % cap, now % cap);
            // Compares the whole contents after each operation, so corruption is reported at the
            // step that caused it and not at some later pop.
            ASSERT_EQ(contents(&r.rb), Bytes(model.begin(), model.end())) << "step " << step;
        }
    }
}

} // namespace
