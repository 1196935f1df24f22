#pragma once
// How many "request failed" lines the route chain writes. A refused request costs its caller one round trip and
// the service a line of log: unbounded, the log would grow at the caller's rate. So each peer (a TCP address, a
// socket uid) has a few lines a second, all peers together a few more, and the lines held back are counted and
// said in one line a minute. The connection threads of one router share it and call Admit and TakeHeldBack;
// `mu_` guards the allowances and the times. `heldBack_` is an atomic that TakeHeldBack reads before the lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"

namespace sv::apiserver {

class FailedLines {
public:
    using Clock = std::chrono::steady_clock;

    // A peer may write kPeerBurst lines at once and kPeerPerSecond a second after that; all peers together
    // kAllBurst and kAllPerSecond. With a line cut to about 1 KiB (the chain cuts its URI and error) a flood from
    // any number of peers writes at most about 1 MiB a minute, from one peer a quarter of that.
    static constexpr int kPeerBurst = 20;
    static constexpr int kPeerPerSecond = 5;
    static constexpr int kAllBurst = 60;
    static constexpr int kAllPerSecond = 15;
    // Peers kept at once; a peer whose allowance has filled up again is the same as a new one and may be dropped.
    // Beyond this many busy peers a new one has only the common allowance.
    static constexpr size_t kMaxPeers = 1024;
    static constexpr Clock::duration kSayEvery = std::chrono::minutes(1);

    explicit FailedLines(std::function<Clock::time_point()> clock = Clock::now) : clock_(std::move(clock)) {}
    // The time by the clock given (tests step it).
    Clock::time_point Now() const { return clock_(); }

    // Whether the line of a failed request of this peer is written now; a line that is not is counted.
    bool Admit(std::string_view peer, Clock::time_point now);
    // The lines held back, once a minute has passed since the first of them; 0 before that and when there are
    // none. The count starts again from 0.
    int64_t TakeHeldBack(Clock::time_point now);

private:
    struct Allowance {
        double lines;
        Clock::time_point at;
        // Refills at perSecond since `at`, to at most burst.
        void refill(Clock::time_point now, double burst, double perSecond);
    };
    void dropFullPeers(Clock::time_point now) REQUIRES(mu_);

    std::function<Clock::time_point()> clock_;
    base::Mutex mu_;
    std::unordered_map<std::string, Allowance> peers_ GUARDED_BY(mu_);
    Allowance all_ GUARDED_BY(mu_){kAllBurst, Clock::time_point{}};
    std::atomic<int64_t> heldBack_{0};
    Clock::time_point heldSince_ GUARDED_BY(mu_){};
    Clock::time_point lastDrop_ GUARDED_BY(mu_){};
};

}  // namespace sv::apiserver
