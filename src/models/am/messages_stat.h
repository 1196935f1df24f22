#pragma once
// The statistics of one period of a sender object.
#include <cstdint>
#include <map>
#include <optional>

#include "models/am/clock.h"
#include "models/am/constants/constants.h"

namespace sv::models::am {

// a + b held at the bounds of int64: sums of counts saturate at 9223372036854775807 rather than wrap. *held (when
// given) is set when the result was held.
int64_t SaturatingAdd(int64_t a, int64_t b, bool* held = nullptr);

// The counters of one day, one hour or one whole period.
struct MessagesStatItem {
    int64_t HamCountBySenders = 0;
    int64_t SpamCountBySenders = 0;
    int64_t HamCountByRecipients = 0;
    int64_t SpamCountByRecipients = 0;

    // The ham or spam count in the server's current limit mode (loads the server limits on first use).
    int64_t GetCount(constants::MessageType t) const;
    // The same in a given mode: messages in mode 1, recipients in any other.
    int64_t GetCountInMode(constants::LimitMode mode, constants::MessageType t) const;

    bool AllZero() const;
    // Saturating, counter by counter; true when a counter was held at a bound.
    bool AddSaturating(const MessagesStatItem& o);
    MessagesStatItem& operator+=(const MessagesStatItem& o);
    bool operator==(const MessagesStatItem&) const = default;
};

// Entries keyed by the day at 00:00 UTC or by the start of the UTC hour.
using PeriodStatsMap = std::map<SysTime, MessagesStatItem>;

struct MessagesStat {
    std::optional<PeriodStatsMap> PeriodStats;
    std::optional<MessagesStatItem> sum;  // the period's total

    // The total: `sum` as it is unless it is absent or all four of its counters are 0; then the entries' sum.
    // Records are shared once loaded, so the result is computed, never stored.
    MessagesStatItem GetSum() const;
};

}  // namespace sv::models::am
