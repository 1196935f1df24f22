#pragma once
// What the accumulating metrics share: the clock of their records and the warning of a full list.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sv::stat::metrics {

// The current time in Unix seconds.
int64_t UnixNow();

// Logs, at warn level, that a list of records reached its bound and sheds its oldest records from now on.
void WarnListFull(std::string_view metric, size_t limit);

}  // namespace sv::stat::metrics
