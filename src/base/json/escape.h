#pragma once
// JSON texts of single strings and numbers, spelled as the writer spells them (no document library needed).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::base::json {

// s as a JSON string, quotes included: `"` `\` as \" \\, \n \r \t, other bytes below 0x20 as \u00XX (lower-case
// hex), < > & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, each byte of invalid UTF-8 as \ufffd.
// DEL and all other valid UTF-8 are kept as they are.
std::string EscapeString(std::string_view s);
void AppendString(std::string& out, std::string_view s);

// f in the shortest form that reads back to the same double: plain decimals ("1", "0.5", "0.000001",
// "123456789", "-0"), exponent form only below 1e-6 or from 1e21 in magnitude ("1e-7", "1.5e-7", "1e+21").
// NaN and infinities are not JSON: "json: unsupported value: NaN" ("+Inf", "-Inf").
Result<std::string> FormatFloat(double f);
// The same, appended; false (nothing appended) for NaN and infinities.
bool AppendFloat(std::string& out, double f);
// The error FormatFloat returns for a value that is not finite.
Error UnsupportedFloat(double f);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

}  // namespace sv::base::json
