#pragma once
// The activity monitor's clock: every "now" of the model (period bounds, counted rows, cache ages) comes from here,
// so tests can fix the instant. SQLite's own 'now' reads the same host clock.
#include <chrono>
#include <cstdint>
#include <optional>

namespace sv::models::am {

using SysTime = std::chrono::system_clock::time_point;

SysTime Now();
// Now() as Unix seconds.
int64_t NowUnix();

// For tests: a fixed instant, or nullopt for the host clock again.
void SetNowForTesting(std::optional<SysTime> t);

// 00:00:00 UTC of the day that holds t.
SysTime UTCMidnight(SysTime t);

}  // namespace sv::models::am
