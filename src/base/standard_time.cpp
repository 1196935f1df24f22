/*
 * Prints a system-clock time in UTC by splitting it into a whole day and the time since that
 * midnight.
 */
#include "base/standard_time.h"

#include <fmt/format.h>

#include <chrono>

namespace sv::base {

std::string StandardTimeText(SysTime t) {
    using namespace std::chrono;
    const auto ns = time_point_cast<nanoseconds>(t);
    // Rounds down, so one second before 1970 is 1969-12-31 23:59:59 and not a negative time of
    // day.
    const auto day = floor<days>(ns);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{ns - day};
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    if (const auto frac = tod.subseconds().count(); frac != 0) {
        // The padding keeps leading zeros: 5 ms is 005000000 and is cut to 005.
        std::string digits = fmt::format("{:09}", frac);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out + " +0000 UTC";
}

}  // namespace sv::base
