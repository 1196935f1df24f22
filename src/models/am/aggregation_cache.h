#pragma once
// The aggregate tables of a sender object as MessagesStat records, and the process-wide cache of the daily ones.
//
// A cached record is complete when put (its total computed before) and never changed: every object that loads the
// identifier shares it until the daily aggregation empties the cache. A load reads the drop generation before its
// query and its put is discarded when the cache was emptied since (the daily job may have folded new rows between
// the query and the put).
//
// The connection threads (verdicts, the view) get and put; the daily aggregation job drops. `mu_` guards the
// entries; the drop generation is an atomic, bumped under `mu_` and read before it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "models/am/constants/constants.h"
#include "models/am/drop_generation.h"
#include "models/am/messages_stat.h"

namespace sv::models::am {

class aggregationCache {
public:
    std::shared_ptr<const MessagesStat> getDailyAggregation(const std::string& id) const;
    // Stores or replaces, unless the cache was emptied after `seen` was read from dropGenerationNow().
    void putDailyAggregation(const std::string& id, std::shared_ptr<const MessagesStat> stat, uint64_t seen);
    // Replaces the map by an empty one; records handed out stay valid for their holders.
    void dropDailyAggregation();
    uint64_t dropGenerationNow() const { return drops_.read(); }

    // For tests: runs in every put before its check, without the lock (set it while no request runs).
    void setPutHookForTesting(std::function<void()> hook) { putHook_ = std::move(hook); }

private:
    mutable base::Mutex mu_;
    std::map<std::string, std::shared_ptr<const MessagesStat>> entries_ GUARDED_BY(mu_);
    DropGeneration drops_;  // bumped under mu_
    std::function<void()> putHook_;
};

// The object's daily rows, one entry per day (00:00 UTC), through the cache. A failed query gives
// "failed to get daily aggregation for %s %q: %w"; nothing partial is cached.
[[nodiscard]] base::Result<std::shared_ptr<const MessagesStat>> GetDailyAggregationStatForSenderObject(
    const base::Context& ctx, const std::string& id, constants::SoType soType);

// The object's hourly rows dated today (UTC), never cached; "failed to get hourly aggregation for %s %q: %w".
[[nodiscard]] base::Result<std::shared_ptr<const MessagesStat>> GetHourlyAggregationStatForSenderObject(
    const base::Context& ctx, const std::string& id, constants::SoType soType);

// Empties the daily cache; the daily aggregation job calls it on every way out.
void DropDailyAggregationCache();

}  // namespace sv::models::am
