#pragma once
// The service's own version and build date, fixed when the program is built.
#include <string>

namespace sv::version {

const std::string& Version();  // "2.0.2-1"
const std::string& Date();     // "2025-01-16T09:13:27+0000"
// "version=%s, date=%s".
std::string Full();

}  // namespace sv::version
