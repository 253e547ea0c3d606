// Tests of the receive step's owner on its own: every sequence of takes,
// leaves, holds, losses, resets and the rest up to a few steps, and long
// seeded walks, each step checked against what the descriptors show -- who
// would wake (the receive thread, a waiting caller, the driving caller) and
// who must not.  Built with assertions on, so the owner checks its own
// invariant at every change too.
#include "link_owner.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// What the receive thread's epoll set would wake it for now.
struct thread_view {
    bool port = false;
    bool kick = false;
    bool stop = false;
};

thread_view thread_sees(const step_owner &o)
{
    thread_view v;
    epoll_event events[4];
    const int n = epoll_wait(o.epfd, events, 4, 0);
    for (int i = 0; i < n; ++i) {
        v.port = v.port || events[i].data.u32 == owner_tag_port;
        v.kick = v.kick || events[i].data.u32 == owner_tag_kick;
        v.stop = v.stop || events[i].data.u32 == owner_tag_stop;
    }
    return v;
}

enum class op {
    arrive,          // a caller starts waiting
    depart,          // a waiting caller that doesn't drive gives up
    take_thread,     // the receive thread tries to take the step
    take_caller,     // a waiting caller tries to take it
    leave_done,      // the driver lets go
    leave_held,      // the driver stopped at a full queue, still full
    leave_held_freed,// the driver stopped at a full queue that was freed meanwhile
    leave_lost,      // the driver lost the line, for good
    leave_reconnect, // the driver lost the line, the thread reopens it
    room,            // a message is taken from the queue
    reset,           // link_reset_input asks
    serve,           // the driver serves the resets asked
    look,            // the thread, reconnecting, looks
    reopen,          // the line opens again (the thread's reconnect, or link_open)
    quiesce,         // a close or a reopen waits for the step
};
constexpr op all_ops[] = {op::arrive,     op::depart,     op::take_thread,      op::take_caller, op::leave_done,
                          op::leave_held, op::leave_held_freed, op::leave_lost, op::leave_reconnect, op::room,
                          op::reset,      op::serve,      op::look,             op::reopen,      op::quiesce};

const char *name(op o)
{
    static const char *const names[] = {"arrive", "depart", "take_thread", "take_caller", "leave_done",
                                        "leave_held", "leave_held_freed", "leave_lost", "leave_reconnect", "room",
                                        "reset", "serve", "look", "reopen", "quiesce"};
    return names[static_cast<int>(o)];
}

// The test's own account of the step: who drives, who waits, what is owed.
struct model {
    enum class who { nobody, thread, caller } driver = who::nobody;
    bool open = true;        // the line is open (else lost or reconnecting)
    bool reconnecting = false;
    bool held = false;
    int callers = 0;          // waiting, the driving caller included
    bool reset_owed = false;  // asked and not served
    bool frames_owed = false; // whole frames no descriptor shows
    bool reopen_owed = false; // the line was lost; the thread is to reopen it
};

// One owner with its descriptors and a port that always has bytes.
struct rig {
    step_owner owner;
    int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int port[2] = {-1, -1};
    std::mutex mutex;
    std::condition_variable cv;
    model m;

    rig()
    {
        EXPECT_EQ(pipe(port), 0);
        EXPECT_EQ(write(port[1], "x", 1), 1);
        EXPECT_EQ(owner_init(&owner, stop_fd), 0);
        owner_line_open(&owner, port[0], false);
    }
    ~rig()
    {
        owner_close_fds(&owner);
        close(stop_fd);
        close(port[0]);
        close(port[1]);
    }
    rig(const rig &) = delete;
    rig &operator=(const rig &) = delete;

    bool driving() const { return m.driver != model::who::nobody; }
    int idle_callers() const { return m.callers - (m.driver == model::who::caller ? 1 : 0); }

    // Applies o when it makes sense now; false when it doesn't (skipped).
    bool apply(op o)
    {
        std::unique_lock lock(mutex);
        const bool idle = m.open && !driving() && !m.held;
        switch (o) {
        case op::arrive:
            if (m.callers >= 3)
                return false;
            owner_wait(&owner, 1);
            ++m.callers;
            return true;
        case op::depart:
            if (idle_callers() == 0)
                return false;
            owner_wait(&owner, -1);
            --m.callers;
            return true;
        case op::take_thread: {
            const bool may = idle && m.callers == 0;
            EXPECT_EQ(owner_take(&owner, true), may) << "the thread takes the step only when free and nobody waits";
            if (may) {
                m.driver = model::who::thread;
                m.frames_owed = false;
            }
            return true;
        }
        case op::take_caller:
            if (idle_callers() == 0)
                return false;
            EXPECT_EQ(owner_take(&owner, false), idle) << "a caller takes the step only when it is free";
            if (idle) {
                m.driver = model::who::caller;
                m.frames_owed = false;
            }
            return true;
        case op::leave_done:
        case op::leave_held:
        case op::leave_held_freed:
        case op::leave_lost:
        case op::leave_reconnect: {
            if (!driving() || !m.open)
                return false;
            m.driver = model::who::nobody;
            if (o == op::leave_done || o == op::leave_held_freed) {
                owner_leave(&owner, o == op::leave_done ? step_end::done : step_end::held, false);
                m.frames_owed = m.frames_owed || o == op::leave_held_freed;
            } else if (o == op::leave_held) {
                owner_leave(&owner, step_end::held, true);
                m.held = !m.reset_owed; // a reset waiting lets the step go on, to drop
                m.frames_owed = m.frames_owed || m.reset_owed;
            } else {
                owner_port_closing(&owner);
                owner_leave(&owner, o == op::leave_lost ? step_end::lost : step_end::reconnecting, false);
                m.open = false;
                m.reconnecting = o == op::leave_reconnect;
                m.reopen_owed = m.reconnecting;
                m.frames_owed = false;
                if (!m.reconnecting)
                    m.reset_owed = false; // a reset on a lost line returns at once
            }
            return true;
        }
        case op::room:
            owner_room(&owner);
            if (m.held) {
                m.held = false;
                m.frames_owed = true;
            }
            return true;
        case op::reset:
            if (!m.open && !m.reconnecting)
                return false; // link_reset_input does nothing on a lost line
            owner_reset(&owner);
            m.reset_owed = true;
            m.held = false;
            return true;
        case op::serve:
            if (!driving())
                return false;
            owner_served(&owner, owner.resets_asked);
            m.reset_owed = false;
            return true;
        case op::look:
            if (!m.reconnecting)
                return false;
            owner_look(&owner);
            m.reset_owed = m.reopen_owed = false;
            return true;
        case op::reopen:
            if (m.open || driving())
                return false;
            owner_line_open(&owner, port[0], false);
            m.open = true;
            m.reconnecting = m.reopen_owed = false;
            return true;
        case op::quiesce:
            if (driving())
                return false; // it would wait for the driver
            owner_quiesce(&owner, lock, cv);
            m.open = m.reconnecting = m.held = false;
            m.reset_owed = m.frames_owed = m.reopen_owed = false;
            return true;
        }
        return false;
    }

    // What the descriptors show against who must and who must not wake.
    void check(const std::string &where)
    {
        const thread_view t = thread_sees(owner);
        const bool free = m.open && !driving() && !m.held;
        const bool thread_may_read = m.open && !m.held && m.callers == 0 &&
                                     (m.driver == model::who::nobody || m.driver == model::who::thread);
        const bool owed = m.reset_owed || m.frames_owed;
        EXPECT_FALSE(t.stop) << where;
        EXPECT_EQ(t.port, thread_may_read) << where << ": the thread watches the line exactly while no caller waits";
        // Work nobody's descriptor would announce reaches whoever drives next.
        const bool thread_told = (free && m.callers == 0 && owed) || (m.reconnecting && (m.reset_owed || m.reopen_owed));
        EXPECT_EQ(t.kick, thread_told) << where << ": the thread is kicked exactly when it has work";
        EXPECT_EQ(readable(owner.baton_fd), free && m.callers > 0)
            << where << ": a waiting caller is given its turn exactly when the step is free";
        EXPECT_EQ(readable(owner.caller_kick_fd), m.driver == model::who::caller && m.reset_owed)
            << where << ": the driving caller is kicked exactly when a reset waits for it";
        if (m.held) {
            EXPECT_FALSE(t.port || t.kick || readable(owner.baton_fd)) << where << ": a held step wakes nobody";
        }
    }
};

std::string trail(const std::vector<op> &ops)
{
    std::string s;
    for (op o : ops)
        s += std::string(s.empty() ? "" : " ") + name(o);
    return s;
}

TEST(StepOwner, EverySequenceOfFourStepsKeepsTheDescriptorsTrue)
{
    constexpr int n_ops = sizeof all_ops / sizeof all_ops[0];
    constexpr int depth = 4;
    int total = 1;
    for (int i = 0; i < depth; ++i)
        total *= n_ops;
    for (int code = 0; code < total; ++code) {
        rig r;
        std::vector<op> done;
        int c = code;
        for (int i = 0; i < depth; ++i, c /= n_ops) {
            const op o = all_ops[c % n_ops];
            if (!r.apply(o))
                break; // this sequence's prefix was checked as its own
            done.push_back(o);
            r.check(trail(done));
        }
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(StepOwner, LongSeededWalksKeepTheDescriptorsTrue)
{
    for (unsigned seed = 1; seed <= 200; ++seed) {
        rig r;
        std::mt19937 rng(seed);
        std::vector<op> done;
        while (done.size() < 80) {
            const op o = all_ops[rng() % (sizeof all_ops / sizeof all_ops[0])];
            if (!r.apply(o))
                continue;
            done.push_back(o);
            r.check("seed " + std::to_string(seed) + ": " + trail(done));
        }
        if (::testing::Test::HasFailure())
            return;
    }
}

// The cases behind the rules, each a sequence that went wrong once.
TEST(StepOwner, WorkReachesWhoeverDrivesNext)
{
    struct scenario {
        const char *what;
        std::vector<op> ops;
    };
    const scenario cases[] = {
        {"a freed held queue, its holder gone: the thread drains the ring",
         {op::arrive, op::take_caller, op::leave_held, op::depart, op::room}},
        {"a freed held queue with a caller waiting: that caller's turn",
         {op::arrive, op::take_caller, op::leave_held, op::arrive, op::depart, op::room}},
        {"a reset while a caller drives on a quiet line: the caller, not the thread",
         {op::arrive, op::take_caller, op::reset}},
        {"a reset while the thread drives: the thread, once it lets go", {op::take_thread, op::reset, op::leave_done}},
        {"a reset while held: the step goes on and drops", {op::take_thread, op::leave_held, op::reset}},
        {"a caller loses the line: the thread reopens it", {op::arrive, op::take_caller, op::leave_reconnect}},
        {"a reset while reconnecting: the thread serves it", {op::take_thread, op::leave_reconnect, op::reset}},
    };
    for (const scenario &s : cases) {
        rig r;
        std::vector<op> done;
        for (op o : s.ops) {
            ASSERT_TRUE(r.apply(o)) << s.what << ": " << name(o) << " applies";
            done.push_back(o);
            r.check(std::string(s.what) + ": " + trail(done));
        }
    }
}

// Callers keep the line: a grace after the last caller leaves, during which
// the thread neither watches the port nor takes the frames a caller left.
struct grace_rig {
    step_owner owner;
    int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int port[2] = {-1, -1};
    static constexpr int64_t ms = 1000000;

    explicit grace_rig(int grace_ms)
    {
        EXPECT_EQ(pipe(port), 0);
        EXPECT_EQ(write(port[1], "x", 1), 1);
        EXPECT_EQ(owner_init(&owner, stop_fd), 0);
        owner_line_open(&owner, port[0], false);
        owner_set_grace(&owner, grace_ms);
    }
    ~grace_rig()
    {
        owner_close_fds(&owner);
        close(stop_fd);
        close(port[0]);
        close(port[1]);
    }
    grace_rig(const grace_rig &) = delete;
    grace_rig &operator=(const grace_rig &) = delete;

    // One message taken by a caller that arrives at t ms and leaves done.
    void caller_takes_one(int64_t t, bool frames_left = false)
    {
        owner_wait(&owner, 1, t * ms);
        ASSERT_TRUE(owner_take(&owner, false));
        owner_caller_leave(&owner, step_end::done, false, true, frames_left, t * ms);
    }
};

TEST(StepOwnerGrace, ACallerThatKeepsUpKeepsTheLine)
{
    grace_rig r(100);
    EXPECT_TRUE(thread_sees(r.owner).port) << "no caller yet: the thread watches the line";
    r.caller_takes_one(0);
    thread_view t = thread_sees(r.owner);
    EXPECT_FALSE(t.port) << "the port stays out of the thread's set after the caller leaves";
    EXPECT_TRUE(t.kick) << "the thread, asleep untimed, hears that the caller left";
    EXPECT_FALSE(readable(r.owner.baton_fd)) << "no baton for a caller that stopped waiting";
    EXPECT_FALSE(owner_thread_woke(&r.owner, 1 * grace_rig::ms));
    EXPECT_FALSE(thread_sees(r.owner).kick) << "the kick is taken";
    EXPECT_EQ(owner_thread_timeout(&r.owner, 1 * grace_rig::ms), 99);
    EXPECT_FALSE(owner_take(&r.owner, true)) << "the thread takes nothing while the caller may come back";

    // The caller comes back within the grace, again and again: no descriptor changes.
    for (int64_t t = 10; t < 500; t += 10) {
        r.caller_takes_one(t);
        EXPECT_FALSE(thread_sees(r.owner).port) << "at " << t << " ms";
        EXPECT_FALSE(readable(r.owner.baton_fd)) << "at " << t << " ms";
    }
    EXPECT_FALSE(thread_sees(r.owner).kick) << "no kick while the thread's timer runs";
    EXPECT_FALSE(owner_thread_woke(&r.owner, 550 * grace_rig::ms)) << "the last caller left 60 ms ago";
    EXPECT_TRUE(owner_thread_woke(&r.owner, 590 * grace_rig::ms)) << "the grace is over";
    EXPECT_TRUE(thread_sees(r.owner).port) << "the thread watches the line again";
    EXPECT_EQ(owner_thread_timeout(&r.owner, 590 * grace_rig::ms), -1);
    EXPECT_TRUE(owner_take(&r.owner, true));
}

TEST(StepOwnerGrace, TheThreadsTimerFollowsTheCallers)
{
    grace_rig r(100);
    owner_wait(&r.owner, 1, 0);
    EXPECT_EQ(owner_thread_timeout(&r.owner, 0), -1) << "a caller waiting for nothing: the thread sleeps untimed";
    EXPECT_FALSE(thread_sees(r.owner).kick);
    ASSERT_TRUE(owner_take(&r.owner, false));
    owner_caller_leave(&r.owner, step_end::done, false, false, false, 5 * grace_rig::ms);
    EXPECT_FALSE(thread_sees(r.owner).kick) << "the caller still waits";
    EXPECT_EQ(owner_thread_timeout(&r.owner, 5 * grace_rig::ms), 100) << "messages flow: look again a grace later";
    EXPECT_EQ(owner_thread_timeout(&r.owner, 105 * grace_rig::ms), -1) << "none since: untimed, until it leaves";
    owner_wait(&r.owner, -1, 110 * grace_rig::ms);
    EXPECT_TRUE(thread_sees(r.owner).kick) << "the caller that gave up wakes the thread";
    EXPECT_FALSE(owner_thread_woke(&r.owner, 110 * grace_rig::ms));
    EXPECT_EQ(owner_thread_timeout(&r.owner, 150 * grace_rig::ms), 60);
    EXPECT_TRUE(owner_thread_woke(&r.owner, 210 * grace_rig::ms));
    EXPECT_TRUE(thread_sees(r.owner).port);
}

TEST(StepOwnerGrace, FramesLeftAndUrgentWorkFindTheirDriver)
{
    {
        grace_rig r(100);
        r.caller_takes_one(0, true);
        owner_thread_woke(&r.owner, 1 * grace_rig::ms);
        EXPECT_FALSE(thread_sees(r.owner).kick) << "frames a caller left are its next call's during the grace";
        EXPECT_FALSE(owner_take(&r.owner, true));
        owner_wait(&r.owner, 1, 2 * grace_rig::ms);
        ASSERT_TRUE(owner_take(&r.owner, false)) << "the next call takes them";
        EXPECT_FALSE(r.owner.frames_left);
        owner_caller_leave(&r.owner, step_end::done, false, true, true, 3 * grace_rig::ms);
        EXPECT_TRUE(owner_thread_woke(&r.owner, 200 * grace_rig::ms));
        const thread_view t = thread_sees(r.owner);
        EXPECT_TRUE(t.kick) << "after the grace the thread takes the frames left";
        EXPECT_TRUE(t.port);
        EXPECT_TRUE(owner_take(&r.owner, true));
        EXPECT_FALSE(thread_sees(r.owner).kick);
    }
    {
        grace_rig r(100);
        r.caller_takes_one(0);
        owner_thread_woke(&r.owner, 1 * grace_rig::ms);
        owner_reset(&r.owner);
        EXPECT_TRUE(thread_sees(r.owner).kick) << "a reset is served at once, callers near or not";
        EXPECT_TRUE(owner_take(&r.owner, true));
    }
    {
        grace_rig r(100);
        owner_wait(&r.owner, 1, 0);
        owner_wait(&r.owner, 1, 0);
        ASSERT_TRUE(owner_take(&r.owner, false));
        owner_caller_leave(&r.owner, step_end::done, false, true, true, 0);
        EXPECT_TRUE(readable(r.owner.baton_fd)) << "another caller waits: it is given the step, and the frames";
        EXPECT_TRUE(owner_take(&r.owner, false));
    }
    {
        grace_rig r(0);
        r.caller_takes_one(0, true);
        const thread_view t = thread_sees(r.owner);
        EXPECT_TRUE(t.port) << "no grace: the thread watches the line as soon as no caller waits";
        EXPECT_TRUE(t.kick) << "and takes the frames left at once";
    }
    {
        grace_rig r(100);
        r.caller_takes_one(0, true);
        owner_set_grace(&r.owner, 0);
        const thread_view t = thread_sees(r.owner);
        EXPECT_TRUE(t.port) << "the grace given up (an event loop came to watch): the line is the thread's";
        EXPECT_TRUE(t.kick);
    }
}

TEST(StepOwnerGrace, TheGraceFollowsTheRate)
{
    const struct {
        int baudrate, ms;
    } cases[] = {{0, 1000}, {9600, 1000}, {115200, 1000}, {921600, 177}, {3000000, 54}, {12000000, 20}};
    for (const auto &c : cases)
        EXPECT_EQ(owner_grace_for_rate(c.baudrate), c.ms) << c.baudrate;
}

} // namespace
