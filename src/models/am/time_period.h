#pragma once
// Which statistics a sender object loads.
#include <cstdint>

namespace sv::models::am {

enum class TimePeriod : int64_t {};

inline constexpr TimePeriod periodNone{0};              // identity, limit and white-list flag only
inline constexpr TimePeriod periodAllTheTime{1};        // daily rows of earlier days plus one entry for today
inline constexpr TimePeriod periodDailyAggregated{2};   // the daily table (part of period 1)
inline constexpr TimePeriod periodHourlyAggregated{3};  // today's hourly rows (part of period 1)
inline constexpr TimePeriod periodRecentRaw{4};         // raw rows since the previous UTC hour (part of period 1)
inline constexpr TimePeriod periodLastHour{5};          // raw rows of the last 3600 seconds
inline constexpr TimePeriod periodMinTimestamp{6};      // the earliest day of the daily table

// 3600 for periodLastHour, 0 otherwise.
inline int64_t Seconds(TimePeriod p) { return p == periodLastHour ? 3600 : 0; }

}  // namespace sv::models::am
