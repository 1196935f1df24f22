#pragma once
// The heartbeat (the process "heartbeat"): one API-call sample "HEARTBEAT" by "root" every 4 minutes.
#include <chrono>

#include "base/context.h"
#include "stat/metrics/api_calls.h"

namespace sv::stat {

inline constexpr std::chrono::seconds kHeartBeatPeriod{240};

class HeartBeat {
public:
    // The first sample comes one period after the start, none at the start or at the end.
    void RunHeartBeat(const base::Context& ctx);
    // The same into a given metric at a given period.
    void RunHeartBeat(const base::Context& ctx, metrics::APICalls& target, std::chrono::nanoseconds period);
};

// HeartBeat{}.RunHeartBeat(ctx).
void RunHeartBeat(const base::Context& ctx);

}  // namespace sv::stat
