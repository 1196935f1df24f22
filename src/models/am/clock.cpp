/*
 * Serves the model's current time from one atomic: the fixed instant if one is stored, else the
 * host clock, so a change reaches later calls on other threads too.
 */
#include "models/am/clock.h"

#include <atomic>
#include <limits>

namespace sv::models::am {

namespace {

// The lowest int64 marks "not fixed", which leaves 0 usable as a fixed instant, the epoch itself.
constexpr int64_t kHostClock = std::numeric_limits<int64_t>::min();
// Nanoseconds since the epoch of the fixed instant, or kHostClock.
std::atomic<int64_t> fixedNanos{kHostClock};

}  // namespace

SysTime Now() {
    const int64_t n = fixedNanos.load(std::memory_order_acquire);
    if (n == kHostClock) return std::chrono::system_clock::now();
    return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(n)));
}

// floor rounds toward the past: half a second before the epoch gives -1, not 0.
int64_t NowUnix() { return std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count(); }

void SetNowForTesting(std::optional<SysTime> t) {
    fixedNanos.store(
        t ? std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count() : kHostClock,
        std::memory_order_release);
}

SysTime UTCMidnight(SysTime t) { return std::chrono::floor<std::chrono::days>(t); }

}  // namespace sv::models::am
