#pragma once
// Number and switch texts as the configuration accepts them, with the error texts its messages carry.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/compat.h"

namespace sv::config {

// Integers with an optional sign and base prefix ("0x1f", "0o17", "0b101", "017" octal), "_" between digits.
std::expected<int64_t, std::string> ParseInt(std::string_view s);
std::expected<uint64_t, std::string> ParseUint(std::string_view s);
// Decimal or hexadecimal ("0x1p-2") floats, "inf"/"infinity"/"nan" in any case; overflow is an error.
std::expected<double, std::string> ParseFloat(std::string_view s);
// "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE", "False".
std::expected<bool, std::string> ParseBool(std::string_view s);

// Shortest text that reads back to f, without exponent ("0.0000001", "1000000000000000000000"); "+Inf", "NaN".
std::string FormatFloatFixed(double f);
// Shortest text that reads back to f, with an exponent where shorter ("0.9", "1e+21", "1e-07").
std::string FormatFloatShortest(double f);
// The %v form: exponent from 1e+06 up and below 1e-04 ("1e+06", "123456", "0.0001").
std::string FormatFloatG(double f);

// Whether f lies strictly between -2^63 and 2^63, so that it truncates to a signed 64-bit integer.
bool FitsInt(double f);
// A float to an integer the way a 64-bit machine truncates it (out of range or NaN gives the lowest value).
int64_t TruncateToInt(double f);

}  // namespace sv::config
