/*
 * Checks when a context ends, with which error, and who learns of it. Contexts are derived from a
 * parent by cancel function, timeout or deadline; an end passes down to children but never up, and
 * the first cause fixes the error. Threads learn of the end by waiting or sleeping on the context,
 * callbacks through OnDone, whose returned DoneCallback keeps the registration alive until it is
 * destroyed. The later tests set these against each other across threads.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    Context bg = Context::Background();
    EXPECT_FALSE(bg.Done());
    EXPECT_FALSE(bg.Err());
    EXPECT_FALSE(bg.Deadline());
    // False means that the time ran out first; on an ended context WaitFor returns true, even with
    // a zero timeout.
    EXPECT_FALSE(bg.WaitFor(1ms));
    // A default-constructed context acts like the background one: it has not ended, and a callback
    // can be registered and dropped without running.
    Context def;
    EXPECT_FALSE(def.Done());
    bool ran = false;
    {
        DoneCallback cb = def.OnDone([&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsOnceWithCanceled) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    EXPECT_FALSE(ctx.Done());
    cancel();
    cancel();  // harmless
    ASSERT_TRUE(ctx.Done());
    ASSERT_TRUE(ctx.Err());
    EXPECT_TRUE(ctx.Err()->SameAs(ErrCanceled()));
    EXPECT_EQ(ctx.Err()->Text(), "context canceled");
    EXPECT_TRUE(ctx.WaitFor(0ms));
    ctx.Wait();  // returns at once
}

TEST(Context, ParentEndsChildrenWithItsError) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    // Has a timer of its own, yet must report the cancellation that came down two levels and not a
    // missed deadline.
    auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
    cancelParent();
    EXPECT_TRUE(child.Done());
    ASSERT_TRUE(grandchild.Done());
    EXPECT_TRUE(grandchild.Err()->SameAs(ErrCanceled()));
}

TEST(Context, ChildEndsWithoutTouchingParent) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    cancelChild();
    EXPECT_TRUE(child.Done());
    EXPECT_FALSE(parent.Done());
    cancelParent();
}

TEST(Context, ChildOfEndedParentIsEndedAtOnce) {
    auto [parent, cancel] = WithCancel(Context::Background());
    cancel();
    // Nothing will cancel the parent again, so the child has to take over the ended state and its
    // error while it is being made.
    auto [child, c2] = WithCancel(parent);
    ASSERT_TRUE(child.Done());
    EXPECT_TRUE(child.Err()->SameAs(ErrCanceled()));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    ASSERT_TRUE(ctx.Deadline());
    ctx.Wait();
    ASSERT_TRUE(ctx.Err());
    EXPECT_TRUE(ctx.Err()->SameAs(ErrDeadlineExceeded()));
    EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
    cancel();  // after the deadline: the error stays
    EXPECT_TRUE(ctx.Err()->SameAs(ErrDeadlineExceeded()));
}

TEST(Context, PastDeadlineIsEndedAtOnce) {
    auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
    ASSERT_TRUE(ctx.Done());
    EXPECT_TRUE(ctx.Err()->SameAs(ErrDeadlineExceeded()));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
    auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
    auto [child, c2] = WithTimeout(parent, 1h);
    // The requested hour is cut to the parent's 20 ms, and the child reports the very same time
    // point, not one computed anew.
    EXPECT_EQ(child.Deadline(), parent.Deadline());
    child.Wait();
    EXPECT_TRUE(child.Err()->SameAs(ErrDeadlineExceeded()));

    auto [p2, c3] = WithTimeout(Context::Background(), 1h);
    auto [ch2, c4] = WithTimeout(p2, 20ms);
    EXPECT_LT(*ch2.Deadline(), *p2.Deadline());
    ch2.Wait();
    // The child's shorter deadline ends the child alone.
    EXPECT_FALSE(p2.Done());
}

TEST(Context, CancelBeforeDeadlineKeepsCanceled) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    cancel();
    // Sleeps past the 30 ms deadline, so that a timer still pending would have had its chance to
    // replace the error.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ctx.Err()->SameAs(ErrCanceled()));
}

TEST(Context, ManyDeadlinesFireInOrder) {
    std::vector<std::pair<Context, CancelFunc>> ctxs;
    // Made from 25 ms down to 5 ms, so each new deadline is earlier than those already pending.
    // Whatever waits for the next deadline must not sleep on toward an older, later one.
    for (int i = 5; i > 0; --i) ctxs.push_back(WithTimeout(Context::Background(), i * 5ms));
    for (auto& [c, cancel] : ctxs) {
        c.Wait();
        EXPECT_TRUE(c.Err()->SameAs(ErrDeadlineExceeded()));
    }
}

TEST(Context, OnDoneRunsOnceWhenEnded) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs{0};
    DoneCallback cb = ctx.OnDone([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    cancel();
    cancel();
    // Read straight after cancel(), with no waiting: callbacks have run by the time it returns,
    // and the second call does not run them again.
    EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneOnEndedContextRunsAtOnceOnThisThread) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    std::thread::id ranOn;
    DoneCallback cb = ctx.OnDone([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    bool ran = false;
    {
        DoneCallback cb = ctx.OnDone([&] { ran = true; });
    }
    // The registration ended with the scope above, so the callback must be gone by now.
    cancel();
    EXPECT_FALSE(ran);
}

TEST(Context, MovedRegistrationStaysAlive) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int runs = 0;
    DoneCallback outer;
    {
        DoneCallback inner = ctx.OnDone([&] { ++runs; });
        // The destructor of the moved-from inner must not undo the registration, which now belongs
        // to outer.
        outer = std::move(inner);
    }
    cancel();
    EXPECT_EQ(runs, 1);
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Declared ahead of the callback, so that the callback can destroy its own registration while
    // it runs. Unregistering from another thread waits for a running callback; doing so here would
    // deadlock.
    std::optional<DoneCallback> self;
    bool ran = false;
    self = ctx.OnDone([&] {
        ran = true;
        self.reset();  // must not wait for itself
    });
    cancel();
    EXPECT_TRUE(ran);
}

TEST(Context, UnregisterWaitsForARunningCallback) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> entered{false}, finished{false};
    // Held by pointer so that the test can choose when to unregister. The flag shows that the
    // callback has begun, and its 50 ms sleep keeps it running while reset() is called.
    auto cb = std::make_unique<DoneCallback>(ctx.OnDone([&] {
        entered = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    }));
    std::thread canceller([c = cancel] { c(); });
    while (!entered) std::this_thread::yield();
    cb.reset();  // returns only after the callback
    EXPECT_TRUE(finished);
    canceller.join();
}

TEST(Context, WaitersWakeOnCancelFromAnotherThread) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, c = ctx] {
            c.Wait();
            ++woke;
        });
    }
    // Does not wait for the threads to reach Wait(): some may block first and others arrive after
    // the end, and all four must return.
    cancel();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 4);
}

TEST(Context, SleepIsStopAware) {
    EXPECT_TRUE(Sleep(Context::Background(), 1ms));
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(10ms);
        c();
    });
    // False means that the context ended before the time was up. If the cancel did not wake the
    // sleeper, this would block for an hour.
    EXPECT_FALSE(Sleep(ctx, 1h));
    t.join();
}

TEST(Context, ConcurrentCancelAndRegistration) {
    for (int round = 0; round < 10; ++round) {
        auto [ctx, cancel] = WithCancel(Context::Background());
        std::atomic<int> runs{0};
        std::vector<std::thread> ts;
        // Sized up front, so each thread assigns its own slot and no lock is needed.
        std::vector<DoneCallback> regs(8);
        for (int i = 0; i < 8; ++i) {
            ts.emplace_back([&, i, c = ctx] { regs[i] = c.OnDone([&] { ++runs; }); });
        }
        ts.emplace_back([c = cancel] { c(); });
        for (auto& t : ts) t.join();
        // Whichever side wins the race, each callback runs exactly once: by cancel() if it was
        // registered in time, or at once inside OnDone if not. A lost one would give less than 8,
        // a repeated one more.
        EXPECT_EQ(runs, 8);
    }
}

TEST(Context, ManyChildrenOfALongLivedParentDoNotPileUp) {
    auto [root, cancelRoot] = WithCancel(Context::Background());
    for (int i = 0; i < 1000; ++i) {
        // Each round drops the child and its cancel function while the root lives on, long before
        // the one-hour timer is due.
        auto [child, cancel] = WithTimeout(root, 1h);
        cancel();
    }
    // Children that were dropped leave nothing to run; cancelling the root still works.
    cancelRoot();
    EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace sv::base
