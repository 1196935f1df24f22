/*
 * Adds a fixed sample to an API-call metric on every tick until the context ends. The free
 * function and the short overload both lead to the three-argument loop, which occupies its calling
 * thread and logs once on leaving.
 */
#include "stat/heartbeat.h"

#include "base/ticker.h"
#include "log/log.h"
#include "stat/metric_objects.h"

namespace sv::stat {

void HeartBeat::RunHeartBeat(const base::Context& ctx) { RunHeartBeat(ctx, APICallsMetric(), kHeartBeatPeriod); }

void HeartBeat::RunHeartBeat(const base::Context& ctx, metrics::APICalls& target, std::chrono::nanoseconds period) {
    base::Ticker ticker(period);
    while (ticker.Wait(ctx)) {
        metrics::APICallSample s;
        s.UserName = "root";
        s.Method = "HEARTBEAT";
        target.AddSample(std::move(s));
    }
    log::Instance().Info("context is done, heartbeat stopped");
}

void RunHeartBeat(const base::Context& ctx) { HeartBeat{}.RunHeartBeat(ctx); }

}  // namespace sv::stat
