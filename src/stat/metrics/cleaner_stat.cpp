/*
 * Turns cleaner cycles into records and hands them over in batches. StartCycle notes the time and
 * zeroes an atomic counter, Add raises it without the mutex, and FinishCycle copies both into a
 * record on a bounded list that Payload empties.
 */
#include "stat/metrics/cleaner_stat.h"

#include <utility>

#include "base/thread_annotations.h"
#include "stat/environment/environment.h"
#include "stat/metrics/list_bound.h"

namespace sv::stat::metrics {

CleanerStat::CleanerStat(std::string method, size_t limit)
    : method_(std::move(method)), limit_(limit == 0 ? 1 : limit) {}

void CleanerStat::StartCycle() {
    base::MutexLock lock(mu_);
    inProgressCycleStart_ = UnixNow();
    inProgressDeletions_.store(0);
}

void CleanerStat::Add(int32_t deleted) { inProgressDeletions_.fetch_add(deleted); }

// Add(3) and Add(4) after a start give Deleted = 7. Neither the counter nor the start time is
// cleared here, so a second finish without a new StartCycle would record the same deletions again.
void CleanerStat::FinishCycle() {
    bool firstDrop = false;
    {
        // This mutex first, then the identifiers' lock.
        base::MutexLock lock(mu_);
        cleanerCycle c;
        c.Deleted = inProgressDeletions_.load();
        c.EndTimestamp = UnixNow();
        c.ZQVer = ZQVersion();
        c.StartTimestamp = inProgressCycleStart_;
        c.ServerID = environment::LicenseID();
        c.ZEFA = environment::ZEFA();
        // One removal is enough, since each finish adds a single record.
        if (cycles_.size() >= limit_) {
            cycles_.pop_front();
            firstDrop = !std::exchange(warned_, true);
        }
        cycles_.push_back(std::move(c));
    }
    if (firstDrop) WarnListFull(method_, limit_);
}

base::Result<std::optional<Records>> CleanerStat::Payload() {
    std::deque<cleanerCycle> taken;
    {
        base::MutexLock lock(mu_);
        if (cycles_.empty()) return std::nullopt;
        taken.swap(cycles_);
    }
    Records out;
    out.reserve(taken.size());
    for (const auto& c : taken) out.push_back(base::json::ToValue(c));
    return out;
}

}  // namespace sv::stat::metrics
