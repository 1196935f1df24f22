#pragma once
// The cleaner metric: one record per cleaner cycle with the messages it deleted, kept until the collector takes
// them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "stat/metrics/metric.h"
#include "stat/metrics/records.h"

namespace sv::stat::metrics {

// Without a collector nothing takes the cycles: beyond this many the oldest go.
inline constexpr size_t kMaxCleanerCycles = 1000;

class CleanerStat final : public Metric {
public:
    explicit CleanerStat(std::string method = std::string(kCleanerStatMethod), size_t limit = kMaxCleanerCycles);

    std::string Method() const override { return method_; }
    [[nodiscard]] base::Result<std::optional<Records>> Payload() override;

    // The cleaner calls StartCycle first in every cycle, Add after every successful batch of deletions and
    // FinishCycle last.
    void StartCycle();
    // Never waits for the collector: one atomic addition.
    void Add(int32_t deleted);
    void FinishCycle();

private:
    const std::string method_;
    const size_t limit_;
    std::mutex mu_;
    std::deque<cleanerCycle> cycles_;   // guarded by mu_
    int64_t inProgressCycleStart_ = 0;  // guarded by mu_
    bool warned_ = false;               // guarded by mu_
    std::atomic<int32_t> inProgressDeletions_{0};
};

}  // namespace sv::stat::metrics
