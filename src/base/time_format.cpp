/*
 * Formats wall-clock times in a few fixed layouts. Each formatter sends the time through
 * breakDown, which gives the calendar fields in the chosen zone plus the milliseconds, and builds
 * its text from them. Day and month names come from the tables here, so the locale plays no part.
 */
#include "base/time_format.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>

namespace sv::base {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Broken {
    struct tm tm {};
    int64_t millis = 0;  // 0..999
};

Broken breakDown(SysTime t, Zone zone) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Integer division rounds toward zero, so times before 1970 are rounded down by hand: -1 ms
    // gives secs -1 and millis 999, which keeps millis in 0..999.
    int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    Broken b;
    b.millis = ms - secs * 1000;
    time_t tt = static_cast<time_t>(secs);
    if (zone == Zone::UTC) {
        gmtime_r(&tt, &b.tm);
    } else {
        localtime_r(&tt, &b.tm);
    }
    return b;
}

std::string offset(const struct tm& tm, bool colon) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // tm_gmtoff is in seconds east of UTC: -16200 becomes 270 minutes and prints as -0430. The
    // sign is taken off first so that neither part is negative.
    off /= 60;
    return fmt::format("{}{:02}{}{:02}", sign, off / 60, colon ? ":" : "", off % 60);
}

std::string rfc1123Head(const struct tm& tm) {
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02}", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatRFC1123Z(SysTime t, Zone zone) {
    Broken b = breakDown(t, zone);
    return rfc1123Head(b.tm) + " " + offset(b.tm, false);
}

std::string FormatRFC1123(SysTime t, Zone zone) {
    Broken b = breakDown(t, zone);
    std::string name;
    if (zone == Zone::UTC) {
        name = "UTC";
    } else if (b.tm.tm_zone != nullptr && b.tm.tm_zone[0] != '\0') {
        name = b.tm.tm_zone;
    } else {
        // The system gave no abbreviation, so the numeric offset stands in.
        name = offset(b.tm, false);
    }
    return rfc1123Head(b.tm) + " " + name;
}

std::string FormatISO8601Millis(SysTime t, Zone zone) {
    Broken b = breakDown(t, zone);
    std::string head = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                                   b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.millis);
    // Goes by the offset, not the zone asked for, so a local zone at offset 0 also prints Z.
    return head + (b.tm.tm_gmtoff == 0 ? std::string("Z") : offset(b.tm, false));
}

std::string FormatRFC3339UTC(SysTime t) {
    Broken b = breakDown(t, Zone::UTC);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday,
                       b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

}  // namespace sv::base
