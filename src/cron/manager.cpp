/*
 * Runs the daily and hourly aggregation jobs until the context is done. NewManager admits only
 * names that have a timetable, Run gives each job its own thread and blocks until all have
 * stopped, and each thread repeats the same round: sleep, run the job, work out the next wait from
 * the current time. The clock is passed in, so both time and sleeping can be replaced. Times are
 * reckoned in UTC.
 */
#include "cron/manager.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/standard_time.h"
#include "base/strings.h"
#include "models/am/aggregator/aggregator.h"
#include "sentry/sentry.h"

namespace sv::cron {

namespace {

using std::chrono::nanoseconds;

base::SysTime utcNow() { return std::chrono::system_clock::now(); }

// True means that the wait ran its full length; false means that the context is done, on which
// runJob stops.
bool steadySleep(const base::Context& ctx, nanoseconds d) { return !ctx.WaitFor(d); }

// The zero time, which a name without a timetable has as its next run.
constexpr std::string_view kZeroTimeText = "0001-01-01 00:00:00 +0000 UTC";

}  // namespace

Manager::Manager(std::vector<JobSpec> jobs, Clock clock)
    : jobSpecs_(std::move(jobs)),
      logger_(log::Instance().With({log::String("component", "cron.Manager")})),
      clock_(std::move(clock)) {
    // Each function is filled in by itself, so a caller may replace just one of them.
    if (!clock_.timeNow) clock_.timeNow = utcNow;
    if (!clock_.sleep) clock_.sleep = steadySleep;
}

base::Result<Manager> NewManager(std::vector<JobSpec> jobs, Clock clock) {
    // nextRunTime has no answer for other names; such a job would run once an hour and report an
    // error each time, so it is refused here.
    for (const auto& j : jobs) {
        if (j.Name != kHourlyAggregation && j.Name != kDailyAggregation) {
            return base::Fail(base::Errorf("unsupported job: {}", base::Quote(j.Name)));
        }
    }
    return Manager(std::move(jobs), std::move(clock));
}

// Blocks the caller until ctx is done and every running job has returned. The threads refer to ctx
// and to the entries of jobSpecs_, which therefore have to stay in place until the join.
void Manager::Run(const base::Context& ctx) const {
    {
        std::vector<std::jthread> tasks;
        tasks.reserve(jobSpecs_.size());
        for (const auto& job : jobSpecs_) {
            tasks.emplace_back([this, &ctx, &job] { runJob(ctx, job); });
        }
        logger_.Info("jobs have been scheduled", {log::Int("count", static_cast<int64_t>(jobSpecs_.size()))});
    }  // joins every task
}

// Runs of one job never overlap, since the next wait starts after the run has ended. A failed run
// is reported and the job goes on with its next slot.
void Manager::runJob(const base::Context& ctx, const JobSpec& job) const {
    const auto logger = logger_.With({log::String("jobName", job.Name)});
    // The first run follows this fixed delay after the start, whatever the timetable says.
    nanoseconds wait = kFirstRunDelay;
    logger.Debug("job started");
    for (;;) {
        if (!clock_.sleep(ctx, wait)) {
            logger.Info("context is done, stopping the job");
            return;
        }
        if (auto st = job.Fn(ctx); !st) {
            sentry::LogErrorAndCaptureException(logger, fmt::format("job {} finished with error", job.Name),
                                                st.error());
        }
        // Measured after the run: a run past its due time moves on to the next slot.
        const base::SysTime from = clock_.timeNow();
        wait = getWaitDurationByJobName(job.Name, from);
        logger.Debug("next run scheduled", {log::String("after", base::DurationString(wait))});
    }
}

std::optional<base::SysTime> nextRunTime(std::string_view name, base::SysTime from) {
    using namespace std::chrono;
    // One second past the coming midnight: both 00:00:00 and 10:30 on May 1 give May 2, 00:00:01.
    if (name == kDailyAggregation) return floor<days>(from) + days(1) + seconds(1);
    if (name == kHourlyAggregation) {
        const auto hourOfDay = duration_cast<hours>(floor<hours>(from) - floor<days>(from)).count();
        // From hour 23 on to 01:00:01: at midnight the daily job runs, and it folds the hour itself.
        const auto t = from + hours(hourOfDay == 23 ? 2 : 1);
        // From 14:20 the next run is 15:00:01. From 23:10 two hours are added, giving 01:10, cut
        // to 01:00:01.
        return floor<hours>(t) + seconds(1);
    }
    return std::nullopt;
}

// Rounds to the nearest multiple of m, halves away from zero: with m of one second, 1.4 s gives 1
// s, 1.5 s gives 2 s and -1.5 s gives -2 s. An m of zero or less returns d as it is, which also
// avoids a division by zero.
nanoseconds roundDuration(nanoseconds d, nanoseconds m) {
    if (m <= nanoseconds::zero()) return d;
    auto r = d % m;
    if (d < nanoseconds::zero()) {
        r = -r;
        if (r + r < m) return d + r;
        return d - m + r;
    }
    if (r + r < m) return d - r;
    return d + m - r;
}

nanoseconds getWaitDurationByJobName(std::string_view name, base::SysTime from) {
    const auto next = nextRunTime(name, from);
    if (next) {
        // Rounding moves the wake-up by at most half a second, less than the second that the
        // timetable adds, so a run does not slip back before its hour or midnight.
        const nanoseconds wait = roundDuration(*next - from, std::chrono::seconds(1));
        if (wait >= std::chrono::milliseconds(1)) return wait;
    }
    const std::string nextText = next ? base::StandardTimeText(*next) : std::string(kZeroTimeText);
    sentry::LogErrorAndCaptureException(
        log::Instance(), "unexpected interval for job",
        base::Errorf("{}: fromTime: {}, nextTime: {}", name, base::StandardTimeText(from), nextText));
    // Reached for a name without a timetable. Waiting an hour keeps runJob from spinning on a zero
    // wait.
    return std::chrono::hours(1);
}

// Blocks until root is done. Both names are ones that NewManager accepts.
void PrepareAndRunAggregations(const base::Context& root, JobFn daily, JobFn hourly) {
    auto manager = NewManager({JobSpec{std::string(kDailyAggregation), std::move(daily)},
                               JobSpec{std::string(kHourlyAggregation), std::move(hourly)}});
    if (!manager) sentry::Fatal("failed to create cron manager", manager.error());
    manager->Run(root);
}

void PrepareAndRunAggregations(const base::Context& root) {
    PrepareAndRunAggregations(root, models::am::aggregator::RunDailyAggregation,
                              models::am::aggregator::RunHourlyAggregation);
}

}  // namespace sv::cron
