#pragma once
// The warning that a file of the service's own was open to other users and has been made private.
#include <string_view>

#include "log/log.h"

namespace sv::log {

// "file was open to other users, its mode is now 0600" at warn level, with "file" and "oldMode" ("0644"). NewLogger
// writes it through the new logger for a log file it tightened (log files are created 0600).
void WarnModeTightened(const Logger& logger, std::string_view file, unsigned oldMode);

}  // namespace sv::log
