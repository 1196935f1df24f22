#pragma once
// Durations as texts: "1h0m0s", "1.5s", "300ms", "2µs", "0s", and back.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::base {

// The shortest form: h, m, s with a fraction of seconds from one second on; below it ms, µs or ns with a fraction;
// "0s" for zero; a leading "-" when negative.
std::string DurationString(std::chrono::nanoseconds d);

// A possibly signed sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us", "µs",
// "μs", "ms", "s", "m", "h"): "300ms", "-1.5h", "2h45m". "0" alone is zero. Failures:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace sv::base
