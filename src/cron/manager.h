#pragma once
// The aggregation scheduler: each job runs on a task of its own, first 10 seconds after the start, then at its
// fixed UTC time (hourly: second 1 of the next hour, never at midnight; daily: 00:00:01 of the next day).
//
//   auto m = cron::NewManager({{"dailyAggregation", daily}, {"hourlyAggregation", hourly}});
//   if (!m) ...;
//   m->Run(rootCtx);   // returns once every job task has seen the end of rootCtx
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_format.h"
#include "log/log.h"

namespace sv::cron {

inline constexpr std::string_view kDailyAggregation = "dailyAggregation";
inline constexpr std::string_view kHourlyAggregation = "hourlyAggregation";
inline constexpr std::chrono::seconds kFirstRunDelay{10};

using JobFn = std::function<base::Status(const base::Context&)>;

struct JobSpec {
    std::string Name;
    JobFn Fn;
};

// What the timetable reads of time. Empty members take the real ones: the UTC wall clock, and a stop-aware wait
// on the steady clock.
struct Clock {
    std::function<base::SysTime()> timeNow;
    // False when the context ended before the duration passed.
    std::function<bool(const base::Context&, std::chrono::nanoseconds)> sleep;
};

class Manager {
public:
    Manager(std::vector<JobSpec> jobs, Clock clock);

    // One task per job; logs "jobs have been scheduled" and returns when every task has ended.
    void Run(const base::Context& ctx) const;
    // The loop of one job, until ctx ends.
    void runJob(const base::Context& ctx, const JobSpec& job) const;

    const std::vector<JobSpec>& Jobs() const { return jobSpecs_; }

private:
    std::vector<JobSpec> jobSpecs_;
    log::Logger logger_;
    Clock clock_;
};

// Refuses the first name that is neither job: `unsupported job: "weekly"`. An empty list and repeats are fine.
[[nodiscard]] base::Result<Manager> NewManager(std::vector<JobSpec> jobs, Clock clock = {});

// The wait from `from` (a run's end) to the job's next run, rounded to whole seconds (halves away from zero). A
// wait below 1 ms, as for a name without a timetable, is logged and reported as "unexpected interval for job" and
// becomes 1 hour.
std::chrono::nanoseconds getWaitDurationByJobName(std::string_view name, base::SysTime from);

// The job's next run after `from`, or none for a name without a timetable.
std::optional<base::SysTime> nextRunTime(std::string_view name, base::SysTime from);

// d rounded to a multiple of m, halves away from zero.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// The "aggregation" process: the jobs "dailyAggregation" and "hourlyAggregation", in that order, on a manager run
// on root until it ends ("failed to create cron manager" is fatal). Without functions, the activity monitor's folds.
void PrepareAndRunAggregations(const base::Context& root);
void PrepareAndRunAggregations(const base::Context& root, JobFn daily, JobFn hourly);

}  // namespace sv::cron
