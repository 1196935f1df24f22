// The allowance of "request failed" lines: per peer, for all peers together, and the count of those held back.
#include "apiserver/failed_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace sv::apiserver {
namespace {

using namespace std::chrono_literals;
using Clock = FailedLines::Clock;

int admitted(FailedLines& f, const std::string& peer, int n, Clock::time_point at) {
    int got = 0;
    for (int i = 0; i < n; ++i) got += f.Admit(peer, at) ? 1 : 0;
    return got;
}

TEST(FailedLines, APeerHasItsBurstThenItsRateAndTheRestIsCounted) {
    FailedLines f;
    const auto t0 = Clock::now();
    EXPECT_EQ(admitted(f, "10.0.0.1", 1000, t0), FailedLines::kPeerBurst);
    // A second gives its rate, ten seconds no more than the burst.
    EXPECT_EQ(admitted(f, "10.0.0.1", 1000, t0 + 1s), FailedLines::kPeerPerSecond);
    EXPECT_EQ(admitted(f, "10.0.0.1", 1000, t0 + 11s), FailedLines::kPeerBurst);
    // Another peer has an allowance of its own.
    EXPECT_EQ(admitted(f, "uid 1000", 1000, t0 + 11s), FailedLines::kPeerBurst);

    // The lines held back are said only once a minute has passed since the first of them.
    const int64_t held = 4000 - 3 * FailedLines::kPeerBurst - FailedLines::kPeerPerSecond;
    EXPECT_EQ(f.TakeHeldBack(t0 + 59s), 0);
    EXPECT_EQ(f.TakeHeldBack(t0 + 60s), held);
    EXPECT_EQ(f.TakeHeldBack(t0 + 61s), 0);
    EXPECT_EQ(admitted(f, "10.0.0.1", 25, t0 + 62s), FailedLines::kPeerBurst);
    EXPECT_EQ(f.TakeHeldBack(t0 + 62s + 59s), 0);
    EXPECT_EQ(f.TakeHeldBack(t0 + 62s + 60s), 5);
}

TEST(FailedLines, ManyPeersTogetherHaveTheCommonAllowance) {
    FailedLines f;
    const auto t0 = Clock::now();
    int got = 0;
    // A new address for every request, as from a range of source addresses.
    for (int i = 0; i < 10'000; ++i) {
        got += f.Admit("127.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0) ? 1 : 0;
    }
    EXPECT_EQ(got, FailedLines::kAllBurst);
    // Over a minute the lines stay within the common rate, however many peers there are.
    got = 0;
    for (int s = 1; s <= 60; ++s) {
        for (int i = 0; i < 2000; ++i) {
            got += f.Admit("10.1." + std::to_string(s) + "." + std::to_string(i), t0 + s * 1s) ? 1 : 0;
        }
    }
    EXPECT_EQ(got, 60 * FailedLines::kAllPerSecond);
    EXPECT_EQ(f.TakeHeldBack(t0 + 60s), 10'000 - FailedLines::kAllBurst + 60 * 2000 - got);
}

TEST(FailedLines, PeersBeyondTheBoundShareTheCommonAllowanceOnly) {
    FailedLines f;
    const auto t0 = Clock::now();
    // kMaxPeers peers at once (the common allowance writes 20 of their lines; all of them are kept), then a new one.
    for (size_t i = 0; i < FailedLines::kMaxPeers; ++i) f.Admit("p" + std::to_string(i), t0);
    // Nothing of its own: the common refill of that second.
    EXPECT_EQ(admitted(f, "late", 100, t0 + 1s), FailedLines::kAllPerSecond);
    // Once the kept peers have their allowance back they are dropped and the new one is kept again.
    EXPECT_EQ(admitted(f, "later", 100, t0 + 1h), FailedLines::kPeerBurst);
}

}  // namespace
}  // namespace sv::apiserver
