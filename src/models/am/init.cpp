/*
 * Runs the model's set-up steps in a fixed order under one Once and keeps the default expiry in an
 * atomic. Until Init has stored it, DefaultExpirationDate returns the Unix epoch, since the atomic
 * starts at 0.
 */
#include "models/am/init.h"

#include <atomic>
#include <chrono>

#include "base/once.h"
#include "models/am/aggregation_cache.h"
#include "models/am/constants/constants.h"
#include "models/am/internal/aggregation_cache.h"
#include "models/am/internal/tables.h"
#include "models/am/so_cache.h"

namespace sv::models::am {

namespace {

constexpr auto kSoCacheTTL = std::chrono::seconds(600);

std::atomic<int64_t> defaultExpirationUnix{0};

}  // namespace

void Init() {
    static base::Once once;
    once.Do([] {
        constants::Init();
        internal::ResetDailyAggregationCache();
        internal::BuildTables();
        initSoCache(kSoCacheTTL);
        // Pairs with the acquire load in DefaultExpirationDate: a thread that reads the date also
        // sees the set-up done before it.
        defaultExpirationUnix.store(1893456000, std::memory_order_release);
    });
}

SysTime DefaultExpirationDate() {
    return SysTime(std::chrono::seconds(defaultExpirationUnix.load(std::memory_order_acquire)));
}

void ResetStateForTesting() {
    if (soCache* c = SoCacheInstance()) {
        c->clearForTesting();
        c->setPutHookForTesting({});
    }
    DropDailyAggregationCache();
    internal::SetDailyAggregationPutHookForTesting({});
    SetNowForTesting(std::nullopt);
}

}  // namespace sv::models::am
