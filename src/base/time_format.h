#pragma once
// Wall-clock times as texts.
#include <chrono>
#include <string>

namespace sv::base {

using SysTime = std::chrono::system_clock::time_point;

enum class Zone { Local, UTC };

// RFC 1123 with a numeric zone: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string FormatRFC1123Z(SysTime t, Zone zone = Zone::Local);
// RFC 1123 with the zone's abbreviation: "Mon, 02 Jan 2006 15:04:05 MST" ("UTC" for UTC).
std::string FormatRFC1123(SysTime t, Zone zone = Zone::Local);
// ISO 8601 with milliseconds (truncated): "2025-01-16T09:13:27.123Z" at offset 0, else "...27.123+0200".
std::string FormatISO8601Millis(SysTime t, Zone zone = Zone::Local);
// RFC 3339 in UTC with seconds: "2025-01-16T09:13:27Z".
std::string FormatRFC3339UTC(SysTime t);

}  // namespace sv::base
