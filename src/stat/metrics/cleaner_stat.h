#pragma once
// The cleaner metric: one record per cleaner cycle with the messages it deleted, kept until the collector takes
// them. The cleaner's thread starts, adds to and finishes cycles; the collector's task takes them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "base/thread_annotations.h"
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
    base::Mutex mu_;
    std::deque<cleanerCycle> cycles_ GUARDED_BY(mu_);
    int64_t inProgressCycleStart_ GUARDED_BY(mu_) = 0;
    bool warned_ GUARDED_BY(mu_) = false;
    std::atomic<int32_t> inProgressDeletions_{0};  // Add's, without the lock
};

}  // namespace sv::stat::metrics
