// The exponential back-off with the statistics pusher's settings: 500 ms, x1.5, +-50 %, 60 s, 5 minutes.
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing/status.h"

namespace sv::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock the test moves.
struct FakeClock {
    Clock::time_point t = Clock::time_point{} + 1000h;
    // The function holds a pointer to this clock, so the clock must outlive the back-off and stay
    // where it is. The tests declare it first for that reason.
    ExponentialBackOff::Now Fn() {
        return [this] { return t; };
    }
};

// Sets only the time limit; the other settings keep their defaults, which the expected pauses
// below rely on.
BackOffSettings FiveMinutes() {
    BackOffSettings s;
    s.maxElapsedTime = 5min;
    return s;
}

double Ms(nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

TEST(BackOffTest, PauseRangesGrowByTheMultiplier) {
    FakeClock clock;
    // The largest double below 1, the top of a random source that yields values from 0 up to but
    // not including 1.
    const double justBelowOne = std::nextafter(1.0, 0.0);
    struct Range {
        double lo, hi;
    };
    // Bases of 500, 750, 1125 and 1687.5 ms, each give or take half: 500 gives 250 to 750.
    const std::vector<Range> want = {{250, 750}, {375, 1125}, {562.5, 1687.5}, {843.75, 2531.25}};
    for (double r : {0.0, 0.5, justBelowOne}) {
        ExponentialBackOff b(
            FiveMinutes(), [r] { return r; }, clock.Fn());
        for (size_t i = 0; i < want.size(); ++i) {
            auto p = b.NextBackOff();
            ASSERT_TRUE(p.has_value());
            // The slack of 1e-6 ms is one nanosecond, for rounding.
            EXPECT_GE(Ms(*p), want[i].lo - 1e-6) << "r=" << r << " step " << i;
            EXPECT_LE(Ms(*p), want[i].hi + 1e-6) << "r=" << r << " step " << i;
        }
    }
    // A random value of 0 gives the low end, half the base: 500 ms gives 250, 750 gives 375 and
    // 1125 gives 562.5.
    ExponentialBackOff low(
        FiveMinutes(), [] { return 0.0; }, clock.Fn());
    EXPECT_EQ(*low.NextBackOff(), 250ms);
    EXPECT_EQ(*low.NextBackOff(), 375ms);
    EXPECT_EQ(*low.NextBackOff(), 562500us);
    ExponentialBackOff mid(
        FiveMinutes(), [] { return 0.5; }, clock.Fn());
    EXPECT_EQ(mid.NextBackOff()->count(), 500'000'000);  // +0.5 ns is truncated
}

TEST(BackOffTest, BaseCapsAtSixtySeconds) {
    FakeClock clock;
    BackOffSettings s = FiveMinutes();
    s.maxElapsedTime = 0ns;  // no limit
    ExponentialBackOff b(
        s, [] { return std::nextafter(1.0, 0.0); }, clock.Fn());
    nanoseconds longest{0};
    bool sawCap = false;
    for (int i = 0; i < 40; ++i) {
        // Read before NextBackOff(), which moves the interval on to the next base.
        const nanoseconds base = b.CurrentInterval();
        auto p = b.NextBackOff();
        ASSERT_TRUE(p.has_value());
        longest = std::max(longest, *p);
        EXPECT_LE(b.CurrentInterval(), 60s);
        // 40 s times 1.5 is exactly 60 s, so from here the cap decides. Starting at 500 ms the
        // base passes 43 s after eleven steps and is capped on the twelfth, well within the 40
        // rounds.
        if (base >= 40s) {
            EXPECT_EQ(b.CurrentInterval(), 60s) << "from a base of 40 s or more the next one is 60 s";
            sawCap = true;
        } else {
            EXPECT_EQ(b.CurrentInterval().count(), static_cast<int64_t>(static_cast<double>(base.count()) * 1.5));
        }
    }
    EXPECT_TRUE(sawCap);
    // At the cap the longest pause is 60 s plus half, 90 s. The lower bound shows that the cap
    // limits the base and not the randomized pause.
    EXPECT_LE(longest, 90s + 1ns);
    EXPECT_GT(longest, 89s);
}

TEST(BackOffTest, GivesUpWhenThePauseWouldEndPastFiveMinutes) {
    FakeClock clock;
    ExponentialBackOff b(
        FiveMinutes(), [] { return 0.0; }, clock.Fn());  // first pause 250 ms
    // 299.75 s elapsed plus a 250 ms pause is exactly 300 s, which is still allowed. One
    // nanosecond more, as below, is refused.
    clock.t += 299s + 750ms;
    EXPECT_EQ(b.NextBackOff(), std::optional<nanoseconds>(250ms)) << "ends exactly at the limit";
    b.Reset();
    clock.t += 299s + 750ms + 1ns;
    EXPECT_FALSE(b.NextBackOff().has_value());
    b.Reset();
    EXPECT_EQ(b.Elapsed(), 0ns);
    EXPECT_EQ(b.NextBackOff(), std::optional<nanoseconds>(250ms)) << "Reset starts the time and the base again";
}

TEST(BackOffTest, RetryNotify) {
    FakeClock clock;
    ExponentialBackOff b(
        FiveMinutes(), [] { return 0.0; }, clock.Fn());
    std::vector<std::string> notified;
    std::vector<nanoseconds> slept;
    auto notify = [&](const Error& e, nanoseconds d) {
        notified.push_back(e.Text() + " " + std::to_string(d.count()));
    };
    // Moves the fake clock instead of waiting, so the policy sees its time run out although the
    // test takes no real time.
    auto sleep = [&](nanoseconds d) {
        slept.push_back(d);
        clock.t += d;
    };

    // Success on the third try; the policy is reset first, so an earlier use does not shorten the tries.
    (void)b.NextBackOff();
    (void)b.NextBackOff();
    int calls = 0;
    auto st = RetryNotify(
        [&] { return ++calls < 3 ? Attempt::Retry(Error("try " + std::to_string(calls))) : Attempt::Success(); }, b,
        notify, sleep);
    SV_EXPECT_OK(st);
    EXPECT_EQ(calls, 3);
    // Each failure is reported with the pause that follows it, in nanoseconds. The successful
    // third try reports nothing.
    EXPECT_EQ(notified, (std::vector<std::string>{"try 1 250000000", "try 2 375000000"}));
    EXPECT_EQ(slept, (std::vector<nanoseconds>{250ms, 375ms}));

    // A permanent failure ends at once.
    notified.clear();
    calls = 0;
    const Error fixed("unauthorized");
    st = RetryNotify([&] { return ++calls, Attempt::Permanent(fixed); }, b, notify, sleep);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().SameAs(fixed));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(notified.empty());

    // Out of time: the last failure is the result.
    calls = 0;
    slept.clear();
    // With a random value of 0 the first twelve pauses add up to about 64 s, and later ones are 30
    // s each. Seven of those fit, to about 274 s, and an eighth would pass 300 s. That makes 19
    // pauses and 20 calls, the last failure having no pause after it.
    st = RetryNotify([&] { return Attempt::Retry(Error("fail " + std::to_string(++calls))); }, b, notify, sleep);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "fail " + std::to_string(calls));
    nanoseconds total{0};
    for (auto d : slept) total += d;
    EXPECT_LE(total, 5min);
    EXPECT_EQ(slept.size(), static_cast<size_t>(calls - 1));
    EXPECT_GT(calls, 10);
}

}  // namespace
}  // namespace sv::base
