#pragma once
// Query values read as numbers and switches. A value that does not read is logged and gives zero, so a handler
// treats it as absent.
#include <cstdint>
#include <string_view>

#include "log/log.h"

namespace sv::apiserver::util {

// Base-10 with an optional sign, within 64 bits. "" gives 0 without a log line.
int64_t ParseInt(std::string_view value, std::string_view name, const log::Logger& logger);
int64_t ParseInt64(std::string_view value, std::string_view name, const log::Logger& logger);
// After lowering the case: "1", "t", "true" and "0", "f", "false". "" gives false without a log line.
bool ParseBoolean(std::string_view value, std::string_view name, const log::Logger& logger);

}  // namespace sv::apiserver::util
