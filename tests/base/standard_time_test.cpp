/*
 * Checks the text form of a UTC time: date, time, and a fraction that appears only when it isn't
 * zero.
 */
#include "base/standard_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sv::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// sys_days counts from the epoch in UTC, so the local time zone plays no part.
SysTime At(int y, unsigned mo, unsigned d, hours h, minutes m, seconds s) {
    return sys_days(year(y) / month(mo) / day(d)) + h + m + s;
}

// The fraction has up to nine digits and loses only trailing zeros: 120ms gives ".12", 100us gives
// ".0001". One nanosecond past 23:59:59 on the last day of 1969 is a negative count, yet its
// fraction still runs forward.
TEST(StandardTimeTest, FractionWithoutTrailingZeros) {
    const struct {
        SysTime t;
        const char* want;
    } cases[] = {
        {At(2006, 1, 2, 15h, 4min, 5s), "2006-01-02 15:04:05 +0000 UTC"},
        {At(2006, 1, 2, 15h, 4min, 5s) + 120ms, "2006-01-02 15:04:05.12 +0000 UTC"},
        {At(2006, 1, 2, 15h, 4min, 5s) + 999999999ns, "2006-01-02 15:04:05.999999999 +0000 UTC"},
        {At(2024, 3, 1, 0h, 0min, 5s) + 250ms, "2024-03-01 00:00:05.25 +0000 UTC"},
        {At(1969, 12, 31, 23h, 59min, 59s) + 1ns, "1969-12-31 23:59:59.000000001 +0000 UTC"},
        {At(2024, 2, 29, 23h, 59min, 59s) + 100us, "2024-02-29 23:59:59.0001 +0000 UTC"},
        {SysTime{}, "1970-01-01 00:00:00 +0000 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(StandardTimeText(c.t), c.want);
}

}  // namespace
}  // namespace sv::base
