#pragma once
// The standard text of a UTC time, as times print in error messages: "2006-01-02 15:04:05.999999999 +0000 UTC".
#include <string>

#include "base/time_format.h"

namespace sv::base {

// Date, time, offset and zone name in UTC; the fraction of a second without trailing zeros, and without its dot
// when it is zero ("2006-01-02 15:04:05 +0000 UTC").
std::string StandardTimeText(SysTime t);

}  // namespace sv::base
