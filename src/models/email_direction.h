#pragma once
// The direction of a held message: 1 outgoing, 2 incoming; every other value is undefined.
#include <cstdint>
#include <string_view>

namespace sv::models {

enum class EmailDirection : int64_t { Undefined = 0, Out = 1, In = 2 };

// "out", "in", "undefined".
std::string_view String(EmailDirection d);
bool IsUndefined(EmailDirection d);
// The al column that counts the direction's used bytes: "used_bytes_out", "used_bytes_in", "" when undefined.
std::string_view GetALUsedBytesColumnName(EmailDirection d);
// Exactly "in" or "out" (case-sensitive); anything else is Undefined.
EmailDirection EmailDirectionFromString(std::string_view s);

}  // namespace sv::models
