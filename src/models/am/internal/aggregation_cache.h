#pragma once
// The set-up of the daily cache of models/am/aggregation_cache.h, and its hook for tests.
#include <functional>

namespace sv::models::am::internal {

// Gives the daily cache an empty map (step 1 of Init).
void ResetDailyAggregationCache();
// For tests: the process-wide daily cache's put hook (an empty function removes it).
void SetDailyAggregationPutHookForTesting(std::function<void()> hook);

}  // namespace sv::models::am::internal
