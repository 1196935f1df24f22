/*
 * Turns stored sending statistics into per-object results: one value for when an object was first
 * seen, and one for how many days its volume jumped. Both Do methods populate each top-level
 * object for the period they need before walking it, and the first failed populate discards the
 * results gathered so far. The burst path builds a gap-free daily series with prepareStat, then
 * calculateNumOfBursts splits its values into a low and a high group and counts the high days.
 */
#include "activitymonitor/age_burst_plugins.h"

#include <chrono>
#include <cmath>

#include "models/am/clock.h"

namespace sv::activitymonitor {

namespace am = models::am;

namespace {

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 / 86400
// gives -1, placing a time just before the epoch on day -1, not day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

int64_t dayOf(am::SysTime t) {
    return floorDiv(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(), 86400);
}

double sq(double x) { return x * x; }

}  // namespace

AgePlugin::AgePlugin() : logger_(log::Instance().With({log::String("plugin", "age")})) {}

base::Result<PluginResults> AgePlugin::Do(const base::Context& ctx, am::EdgeObjects& objects) {
    PluginResults results;
    for (auto& so : objects) {
        if (auto st = so->Populate(ctx, am::periodMinTimestamp); !st) {
            return base::Fail(base::Wrap(st.error(), "populate minTimestamp failed"));
        }
        walk(*so, [&](const am::BaseSenderObjectAPI& o) {
            int64_t first = o.GetMinTimestamp();
            // A zero minimum counts as no timestamp, so such an object is reported as starting
            // now.
            if (first == 0) first = am::NowUnix();
            results.push_back(MakeResult(o, name_, static_cast<double>(first)));
        });
    }
    return results;
}

BurstPlugin::BurstPlugin() : logger_(log::Instance().With({log::String("plugin", "burst")})) {}

base::Result<PluginResults> BurstPlugin::Do(const base::Context& ctx, am::EdgeObjects& objects) {
    PluginResults results;
    for (auto& so : objects) {
        if (auto st = so->Populate(ctx, am::periodAllTheTime); !st) {
            return base::Fail(base::Wrap(st.error(), "populate periodAllTheTime failed"));
        }
        const int64_t today = dayOf(am::Now());
        walk(*so, [&](const am::BaseSenderObjectAPI& o) {
            const int64_t n = calculateNumOfBursts(prepareStat(o, today));
            if (n != 0) results.push_back(MakeResult(o, "burst", static_cast<double>(n)));
        });
    }
    return results;
}

std::vector<double> BurstPlugin::prepareStat(const am::BaseSenderObjectAPI& so, int64_t todayDay) {
    std::vector<double> series;
    auto stat = so.GetStat(am::periodAllTheTime);
    // This early return also guarantees that prev is set when it is dereferenced after the loop.
    if (!stat || !stat->PeriodStats || stat->PeriodStats->empty()) return series;
    // The map is ordered by its day already.
    std::optional<int64_t> prev;
    for (const auto& [t, item] : *stat->PeriodStats) {
        const int64_t day = dayOf(t);
        if (prev) {
            // Days 10 and 13 in the map add two zeros here, for days 11 and 12.
            for (int64_t d = *prev + 1; d < day; ++d) series.push_back(0);
        }
        series.push_back(static_cast<double>(item.GetCount(am::constants::MessageType::Ham)) +
                         static_cast<double>(item.GetCount(am::constants::MessageType::Spam)));
        prev = day;
    }
    for (int64_t d = *prev + 1; d <= todayDay; ++d) series.push_back(0);
    return series;
}

int64_t BurstPlugin::calculateNumOfBursts(const std::vector<double>& series) {
    if (series.size() < 2) return 0;
    size_t start = 0;
    while (start < series.size() && series[start] == 0) ++start;
    // Leading zero days are dropped so that idle time before the first message does not lower the
    // mean.
    const std::vector<double> x(series.begin() + static_cast<std::ptrdiff_t>(start), series.end());
    const size_t n = x.size();
    if (n < 2) return 0;

    double sum = 0;
    for (double v : x) sum += v;
    const double mean = sum / static_cast<double>(n);
    double ss = 0;
    for (double v : x) ss += sq(v - mean);
    const double s2 = ss / static_cast<double>(n - 1);
    // Skips series whose variance is small against the root of the mean. Nine days of 10 and one
    // of 100 give 810 / 4.36, about 186, and go on.
    if (s2 / std::sqrt(mean) < 50.0) return 0;

    double low = 0;
    double high = x[0];
    for (double v : x) high = std::max(high, v);

    // Two-means clustering seeded with 0 and the maximum; ties go low, and a split not settled
    // after 20 passes counts as no burst.
    for (int iter = 0; iter < 20; ++iter) {
        std::vector<double> lows, highs;
        for (double v : x) {
            if (std::fabs(v - low) > std::fabs(v - high)) {
                highs.push_back(v);
            } else {
                lows.push_back(v);
            }
        }
        // Values 60, 100, 100 all lie nearer 100 than 0, leaving no low group and so no burst.
        if (lows.empty() || highs.empty()) return 0;
        double sl = 0, sh = 0;
        for (double v : lows) sl += v;
        for (double v : highs) sh += v;
        const double newLow = sl / static_cast<double>(lows.size());
        const double newHigh = sh / static_cast<double>(highs.size());
        if (newLow == low && newHigh == high) {
            const auto nh = static_cast<int64_t>(highs.size());
            const auto nl = static_cast<int64_t>(lows.size());
            // A one-day group has no sample variance; the division by size minus one below would
            // be by zero.
            if (nh == 1 || nl == 1) return nh;
            double ssh = 0, ssl = 0;
            for (double v : highs) ssh += sq(v - high);
            for (double v : lows) ssl += sq(v - low);
            const double var = ssh / static_cast<double>(nh - 1) + ssl / static_cast<double>(nl - 1);
            if (var == 0) return nh;
            // Lows 10, 20 and highs 100, 120 give 95 / sqrt(250), about 6, so two bursts.
            const double t = (high - low) / std::sqrt(var);
            return t < 3.0 ? 0 : nh;
        }
        low = newLow;
        high = newHigh;
    }
    return 0;
}

std::unique_ptr<Plugin> NewAgePlugin() { return std::make_unique<AgePlugin>(); }
std::unique_ptr<Plugin> NewBurstPlugin() { return std::make_unique<BurstPlugin>(); }

}  // namespace sv::activitymonitor
