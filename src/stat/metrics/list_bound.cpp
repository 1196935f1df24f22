/*
 * Supplies whole-second timestamps and a shared log line for bounded lists. The cast drops the
 * fraction, so 12.9 seconds becomes 12.
 */
#include "stat/metrics/list_bound.h"

#include <chrono>
#include <string>

#include "log/log.h"

namespace sv::stat::metrics {

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// This logs on every call; callers keep their own flag to warn once.
void WarnListFull(std::string_view metric, size_t limit) {
    log::Instance().Warn("statistics list is full, dropping the oldest records",
                         {log::String("metric", std::string(metric)), log::Int("limit", static_cast<int64_t>(limit))});
}

}  // namespace sv::stat::metrics
