/*
 * Runs the wait group, the one-time call, the ticker and the bounded queue, mostly against real
 * threads, with short sleeps that make one side wait for the other. Elapsed time is checked by
 * bounds around clock readings, not by exact durations, so a late wake-up does not change the
 * expected results. Where a helper thread uses locals by reference, it must be joined before they
 * go out of scope. Blocked calls are ended by a context, through a cancel or a deadline, or by
 * closing the queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/once.h"
#include "base/panic.h"
#include "base/ticker.h"
#include "base/waitgroup.h"
#include "testing/status.h"

namespace sv::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitsForEveryDone) {
    WaitGroup wg;
    std::atomic<int> finished{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
        // Counted before the thread starts; an Add inside the thread could come after Wait had
        // already seen zero.
        wg.Add(1);
        ts.emplace_back([&] {
            std::this_thread::sleep_for(5ms);
            ++finished;
            wg.Done();
        });
    }
    // Waiting before the joins makes the check of finished depend on Wait alone. Each thread
    // raises finished before it calls Done, so a zero count implies 4.
    wg.Wait();
    EXPECT_EQ(finished, 4);
    EXPECT_EQ(wg.Count(), 0);
    for (auto& t : ts) t.join();
}

TEST(WaitGroup, WaitOnZeroReturnsAtOnce) {
    WaitGroup wg;
    wg.Wait();
    EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(WaitGroup, NegativeCountPanics) {
    WaitGroup wg;
    wg.Add(1);
    wg.Done();
    EXPECT_THROW(wg.Done(), Panic);
    // The refused Done leaves the count at 0, not at -1.
    EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroup, BoundedWaits) {
    WaitGroup wg;
    wg.Add(1);
    EXPECT_FALSE(wg.WaitFor(5ms));
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(5ms);
        c();
    });
    EXPECT_FALSE(wg.Wait(ctx));
    t.join();
    wg.Done();
    EXPECT_TRUE(wg.Wait(ctx));  // zero wins over an ended context
}

TEST(Once, RunsOnce) {
    Once once;
    int runs = 0;
    once.Do([&] { ++runs; });
    once.Do([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(once.Done());
}

TEST(Once, SpentEvenWhenTheBodyThrows) {
    Once once;
    int runs = 0;
    // The exception reaches the caller, yet the call counts as made, so the second body is
    // skipped. std::call_once differs here: it lets a later caller try again after a throw.
    EXPECT_THROW(once.Do([&] {
        ++runs;
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    once.Do([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(once.Done());
}

TEST(Once, ConcurrentCallersWaitForTheFirstBody) {
    Once once;
    std::atomic<int> runs{0};
    std::atomic<int> sawDone{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) {
        ts.emplace_back([&] {
            once.Do([&] {
                // The sleep comes before the increment, so the other threads arrive while runs is
                // still 0. If Do let them return early, they would miss the check below and
                // sawDone would stay under 6.
                std::this_thread::sleep_for(10ms);
                ++runs;
            });
            if (runs == 1) ++sawDone;  // no caller returns before the body ended
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawDone, 6);
}

TEST(Ticker, TicksOnTheGrid) {
    auto start = Clock::now();
    Ticker t(10ms, start);
    ASSERT_TRUE(t.Wait(Context::Background()));
    EXPECT_GE(Clock::now(), start + 10ms);
    EXPECT_GE(t.Next(), start + 20ms);
    // Ticks are whole periods from start, not from the moment of waking: a wake-up at 13ms still
    // leaves the next tick at 20ms.
    EXPECT_EQ((t.Next() - start) % 10ms, Clock::duration::zero());
    auto due = t.Next();
    ASSERT_TRUE(t.Wait(Context::Background()));
    EXPECT_GE(Clock::now(), due);
}

TEST(Ticker, MissedTicksAreDroppedNotBurst) {
    auto start = Clock::now();
    Ticker t(10ms, start);
    std::this_thread::sleep_for(45ms);  // the work overran four ticks
    auto before = Clock::now();
    ASSERT_TRUE(t.Wait(Context::Background()));  // one tick is due at once
    auto after = Clock::now();
    // The next tick is the first grid point still ahead: the rate is kept, the missed ones are gone.
    EXPECT_GT(t.Next(), before);
    // Wait picked the next tick at some moment between before and after, and the first grid point
    // past that moment is at most one period away. Waking at 45ms gives 50ms.
    EXPECT_LE(t.Next(), after + 10ms);
    EXPECT_EQ((t.Next() - start) % 10ms, Clock::duration::zero());
    ASSERT_TRUE(t.Wait(Context::Background()));
    EXPECT_GE(Clock::now(), t.Next() - 10ms);
}

TEST(Ticker, EndedContextStopsTheWait) {
    // An hour's period leaves the context as the one thing that can end the wait.
    Ticker t(1h);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread c([cc = cancel] {
        std::this_thread::sleep_for(5ms);
        cc();
    });
    EXPECT_FALSE(t.Wait(ctx));
    c.join();
    EXPECT_FALSE(t.Wait(ctx));  // already ended
}

TEST(Ticker, ResetRestartsTheGrid) {
    Ticker t(1h);
    auto before = Clock::now();
    // The pending one-hour tick is discarded with the old grid; otherwise the Wait below would
    // block for an hour.
    t.Reset(5ms);
    EXPECT_GE(t.Next(), before + 5ms);
    EXPECT_TRUE(t.Wait(Context::Background()));
    EXPECT_EQ(t.Period(), 5ms);
}

TEST(BoundedQueue, FifoWithCapacity) {
    BoundedQueue<int> q(3);
    EXPECT_EQ(q.Capacity(), 3u);
    EXPECT_TRUE(q.TryPush(1));
    EXPECT_TRUE(q.TryPush(2));
    EXPECT_TRUE(q.TryPush(3));
    EXPECT_FALSE(q.TryPush(4));
    EXPECT_EQ(q.Size(), 3u);
    EXPECT_EQ(*q.Pop(), 1);
    EXPECT_EQ(q.TryPop(), 2);
    EXPECT_EQ(*q.Pop(), 3);
    EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, CloseDrainsThenReportsClosed) {
    BoundedQueue<std::string> q(5);
    ASSERT_TRUE(q.TryPush("a"));
    ASSERT_TRUE(q.TryPush("b"));
    q.Close();
    q.Close();
    EXPECT_TRUE(q.Closed());
    EXPECT_FALSE(q.TryPush("c"));
    // Two of five places are taken, so Push fails because of the close and not for lack of room.
    // The stored items still come out before Pop reports the close.
    auto push = q.Push(Context::Background(), "d");
    ASSERT_FALSE(push);
    EXPECT_TRUE(push.error().SameAs(ErrQueueClosed()));
    EXPECT_EQ(*q.Pop(), "a");
    EXPECT_EQ(*q.Pop(), "b");
    auto end = q.Pop();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().SameAs(ErrQueueClosed()));
}

TEST(BoundedQueue, CloseWakesAWaitingTaker) {
    BoundedQueue<int> q(1);
    std::thread closer([&] {
        std::this_thread::sleep_for(5ms);
        q.Close();
    });
    auto r = q.Pop();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrQueueClosed()));
    closer.join();
}

TEST(BoundedQueue, PushWaitsForRoom) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.TryPush(1));
    std::thread taker([&] {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(*q.Pop(), 1);
    });
    SV_EXPECT_OK(q.Push(Context::Background(), 2));
    taker.join();
    EXPECT_EQ(*q.Pop(), 2);
}

TEST(BoundedQueue, ContextEndsWaits) {
    BoundedQueue<int> q(1);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
    auto r = q.Pop(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrDeadlineExceeded()));

    ASSERT_TRUE(q.TryPush(1));
    auto [ctx2, cancel2] = WithCancel(Context::Background());
    std::thread c([cc = cancel2] {
        std::this_thread::sleep_for(5ms);
        cc();
    });
    auto p = q.Push(ctx2, 2);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread terminates the process.
    c.join();
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().SameAs(ErrCanceled()));
    EXPECT_EQ(q.Size(), 1u);
    // An ended context still takes what is there.
    EXPECT_EQ(*q.Pop(ctx2), 1);
}

TEST(BoundedQueue, DropOldestMakesRoom) {
    // The pusher's rule: when full, drop the 50 oldest and the new one.
    BoundedQueue<int> q(500);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(q.TryPush(i));
    EXPECT_FALSE(q.TryPush(500));
    // Removes 0 to 49 from the front, so the next item taken is 50.
    EXPECT_EQ(q.DropOldest(50), 50u);
    EXPECT_EQ(q.Size(), 450u);
    EXPECT_EQ(*q.TryPop(), 50);
    BoundedQueue<int> small(5);
    ASSERT_TRUE(small.TryPush(1));
    EXPECT_EQ(small.DropOldest(50), 1u);  // fewer when there are fewer
    EXPECT_EQ(small.DropOldest(50), 0u);
}

TEST(BoundedQueue, ProducersAndConsumersLoseNothing) {
    BoundedQueue<int> q(8);
    constexpr int kPerProducer = 500;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < 3; ++p) {
        ts.emplace_back([&] {
            for (int i = 1; i <= kPerProducer; ++i) SV_ASSERT_OK(q.Push(Context::Background(), i));
        });
    }
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c) {
        consumers.emplace_back([&] {
            // The result turns false once the queue is closed and drained, which ends the loop.
            while (auto v = q.Pop()) {
                sum += *v;
                ++taken;
            }
        });
    }
    for (auto& t : ts) t.join();
    // Close belongs between the two joins. Earlier, a producer's Push could fail; after the
    // consumers' join, their loops would have nothing to end them.
    q.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(taken, 3 * kPerProducer);
    // Each producer adds 1 to 500, which is 125250, so three give 375750. The count and the sum
    // together show up lost and repeated items.
    EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace sv::base
