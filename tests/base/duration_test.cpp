/*
 * Fixes the text form of durations in both directions: DurationString writes nanoseconds as text
 * such as "1h30m0s", and ParseDuration reads such text or fails with a message quoting the input.
 * Three parameterized suites make each table row a test of its own, so one bad row does not hide
 * the others. A final test chains both functions and expects the same count back. The tables reach
 * both ends of the 64-bit range, where overflow and sign need the most care.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/status.h"

namespace sv::base {
namespace {

using std::chrono::nanoseconds;

struct FormatCase {
    int64_t ns;
    std::string want;
};

class DurationStringTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DurationStringTest, Formats) { EXPECT_EQ(DurationString(nanoseconds(GetParam().ns)), GetParam().want); }

// Units in nanoseconds as 64-bit integers, so the expected values are exact; an hour, 3.6e12,
// would not fit in 32 bits.
constexpr int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;

// Below one second a single unit with a fraction is used: 1100 ns is "1.1µs". From one second on
// the text has hours, minutes and seconds, where units below the largest stay even when zero, as
// in "1h0m0s", and hours are not turned into days. The smallest value has no positive counterpart
// in 64 bits, so it cannot be formatted by simply negating it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurationStringTest,
    ::testing::Values(FormatCase{0, "0s"}, FormatCase{1, "1ns"}, FormatCase{1100, "1.1\u00b5s"},
                      FormatCase{2 * kUs, "2\u00b5s"}, FormatCase{2200 * kUs, "2.2ms"}, FormatCase{300 * kMs, "300ms"},
                      FormatCase{kS, "1s"}, FormatCase{1500 * kMs, "1.5s"}, FormatCase{30 * kS, "30s"},
                      FormatCase{kMin, "1m0s"}, FormatCase{90 * kS, "1m30s"}, FormatCase{kH, "1h0m0s"},
                      FormatCase{kH + 30 * kMin, "1h30m0s"}, FormatCase{4 * kMin + 5001 * kMs, "4m5.001s"},
                      FormatCase{5 * kH + 6 * kMin + 7001 * kMs, "5h6m7.001s"},
                      FormatCase{8 * kMin + 1, "8m0.000000001s"}, FormatCase{-1, "-1ns"}, FormatCase{-kS, "-1s"},
                      FormatCase{-90 * kS, "-1m30s"},
                      FormatCase{std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
                      FormatCase{std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"}));

struct ParseCase {
    std::string in;
    int64_t want;
};

class ParseDurationTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDurationTest, Parses) {
    auto d = ParseDuration(GetParam().in);
    SV_ASSERT_OK(d);
    EXPECT_EQ(d->count(), GetParam().want);
}

// Units may come in any order, a bare zero needs no unit, and both the micro sign and the Greek mu
// are read. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers have to
// stay integers. Fractions may have more digits than 64 bits can take: 0.3333333333333333333h must
// give exactly 20 minutes. The smallest value parses although its digits without the sign are one
// above the largest.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDurationTest,
    ::testing::Values(ParseCase{"0", 0}, ParseCase{"-0", 0}, ParseCase{"+0", 0}, ParseCase{"0s", 0},
                      ParseCase{"5s", 5 * kS}, ParseCase{"30s", 30 * kS}, ParseCase{"1478s", 1478 * kS},
                      ParseCase{"-5s", -5 * kS}, ParseCase{"+5s", 5 * kS}, ParseCase{"-0s", 0},
                      ParseCase{"5.0s", 5 * kS}, ParseCase{"5.6s", 5600 * kMs}, ParseCase{"5.s", 5 * kS},
                      ParseCase{".5s", 500 * kMs}, ParseCase{"1.0s", kS}, ParseCase{"1.004s", 1004 * kMs},
                      ParseCase{"100.00100s", 100 * kS + kMs}, ParseCase{"10ns", 10}, ParseCase{"11us", 11 * kUs},
                      ParseCase{"12\u00b5s", 12 * kUs}, ParseCase{"12\u03bcs", 12 * kUs}, ParseCase{"2us", 2 * kUs},
                      ParseCase{"13ms", 13 * kMs}, ParseCase{"300ms", 300 * kMs}, ParseCase{"14s", 14 * kS},
                      ParseCase{"15m", 15 * kMin}, ParseCase{"16h", 16 * kH}, ParseCase{"1h30m", kH + 30 * kMin},
                      ParseCase{"3h30m", 3 * kH + 30 * kMin}, ParseCase{"10.5s4m", 4 * kMin + 10500 * kMs},
                      ParseCase{"-2m3.4s", -(2 * kMin + 3400 * kMs)},
                      ParseCase{"1h2m3s4ms5us6ns", kH + 2 * kMin + 3 * kS + 4 * kMs + 5 * kUs + 6},
                      ParseCase{"39h9m14.425s", 39 * kH + 9 * kMin + 14425 * kMs},
                      ParseCase{"52763797000ns", 52763797000}, ParseCase{"0.3333333333333333333h", 20 * kMin},
                      ParseCase{"9007199254740993ns", 9007199254740993},
                      ParseCase{"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
                      ParseCase{"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
                      ParseCase{"9223372036s854ms775us807ns", std::numeric_limits<int64_t>::max()},
                      ParseCase{"0.100000000000000000000h", 6 * kMin},
                      ParseCase{"0.830103483285477580700h", 49 * kMin + 48 * kS + 372539827}));

struct ParseErrorCase {
    std::string in;
    std::string want;
};

class ParseDurationErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

// If the text parses after all, the failure message shows the value it gave.
TEST_P(ParseDurationErrorTest, Fails) {
    auto d = ParseDuration(GetParam().in);
    ASSERT_FALSE(d) << d->count();
    EXPECT_EQ(d.error().Text(), GetParam().want);
}

// A number with nothing after it is a missing unit, and letters that name no unit are reported
// along with any space next to them: "1s " has the unit "s ". Other faults, overflow included,
// make the whole text invalid. Overflow must be caught in a single number, in a fraction and in
// the sum: 2^63 given twice adds up to 2^64, which wraps to 0 in unsigned 64-bit arithmetic.
// Messages escape quotes and write non-ASCII characters byte by byte, as in \xc3\xa9.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDurationErrorTest,
    ::testing::Values(
        ParseErrorCase{"", R"(time: invalid duration "")"},
        ParseErrorCase{"3", R"(time: missing unit in duration "3")"},
        ParseErrorCase{"1", R"(time: missing unit in duration "1")"},
        ParseErrorCase{"-", R"(time: invalid duration "-")"}, ParseErrorCase{"s", R"(time: invalid duration "s")"},
        ParseErrorCase{".", R"(time: invalid duration ".")"}, ParseErrorCase{"-.", R"(time: invalid duration "-.")"},
        ParseErrorCase{".s", R"(time: invalid duration ".s")"},
        ParseErrorCase{"+.s", R"(time: invalid duration "+.s")"}, ParseErrorCase{"x", R"(time: invalid duration "x")"},
        ParseErrorCase{"1s ", R"(time: unknown unit "s " in duration "1s ")"},
        ParseErrorCase{"1d", R"(time: unknown unit "d" in duration "1d")"},
        ParseErrorCase{"1.5 s", R"(time: unknown unit " s" in duration "1.5 s")"},
        ParseErrorCase{"3000000h", R"(time: invalid duration "3000000h")"},
        ParseErrorCase{"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        ParseErrorCase{"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
        ParseErrorCase{"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
        ParseErrorCase{"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
        ParseErrorCase{"9223372036854775808ns9223372036854775808ns",
                       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
        ParseErrorCase{"1\u00e9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
        ParseErrorCase{"\"1s", R"(time: invalid duration "\"1s")"}));

TEST(Duration, RoundTrips) {
    // The values cover zero, a fraction in a small unit, a negative one, and 25 hours plus 17 ns,
    // where the nanoseconds survive only as a nine-digit fraction: "25h0m0.000000017s".
    for (int64_t ns : {int64_t(0), int64_t(1), int64_t(1500), kMs * 300, kS * 90, kH * 25 + 17, -kS * 3}) {
        auto back = ParseDuration(DurationString(nanoseconds(ns)));
        SV_ASSERT_OK(back);
        EXPECT_EQ(back->count(), ns);
    }
}

}  // namespace
}  // namespace sv::base
