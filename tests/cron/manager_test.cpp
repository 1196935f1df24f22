// The scheduler's timetable, on a fake clock and sleep.
#include "cron/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/standard_time.h"
#include "db/db_testing.h"
#include "sentry/test_sink.h"
#include "testing/status.h"

namespace sv::cron {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-03-01 and the given time of day, UTC.
base::SysTime At(int y, unsigned mo, unsigned d, hours h, minutes m, seconds s, milliseconds ms = 0ms) {
    // sys_days counts days since the Unix epoch with no time zone, so the sum is a UTC instant
    // wherever the test runs. The milliseconds default to zero and matter only to the rounding
    // cases.
    return sys_days(year(y) / month(mo) / day(d)) + h + m + s + ms;
}

// Each wait is the next slot minus the start, rounded to whole seconds and compared as text. From
// 14:22:10 the next hourly slot is 15:00:01, which gives 37m51s; the daily slot is 00:00:01, which
// gives 9h37m51s.
TEST(TimetableTest, WaitDurationByJobName) {
    // The target comes from the hour of the start alone, so 11:00:00.5 aims at 12:00:01 although
    // 11:00:01 is still ahead. The exact wait of 1h0m0.5s then rounds up to 1h0m1s. Starts in hour
    // 23 skip one slot: 23:00:05 to 01:00:01 is two hours less four seconds.
    const struct {
        const char* job;
        base::SysTime from;
        std::string want;
    } cases[] = {
        // Hourly: second 1 of the next hour.
        {"hourlyAggregation", At(2024, 3, 1, 14h, 22min, 10s), "37m51s"},
        {"hourlyAggregation", At(2024, 3, 1, 10h, 0min, 3s, 400ms), "59m58s"},  // 59m57.6s rounded
        {"hourlyAggregation", At(2024, 3, 1, 10h, 0min, 3s, 600ms), "59m57s"},
        {"hourlyAggregation", At(2024, 3, 1, 11h, 0min, 0s, 500ms), "1h0m1s"},  // a half goes up
        {"hourlyAggregation", At(2024, 3, 1, 11h, 10min, 1s), "50m0s"},         // no run at 11:00:01
        {"hourlyAggregation", At(2024, 3, 1, 10h, 0min, 0s), "1h0m1s"},
        {"hourlyAggregation", At(2024, 3, 1, 10h, 59min, 59s, 999ms), "1s"},
        // From hour 23 to 01:00:01: never at midnight.
        {"hourlyAggregation", At(2024, 3, 1, 23h, 0min, 5s), "1h59m56s"},
        {"hourlyAggregation", At(2024, 3, 1, 23h, 59min, 59s, 600ms), "1h0m1s"},
        {"hourlyAggregation", At(2024, 12, 31, 23h, 30min, 0s), "1h30m1s"},
        {"hourlyAggregation", At(2024, 3, 2, 0h, 0min, 5s), "59m56s"},
        // Daily: 00:00:01 of the next day.
        {"dailyAggregation", At(2024, 3, 1, 0h, 0min, 5s), "23h59m56s"},
        {"dailyAggregation", At(2024, 3, 1, 14h, 22min, 10s), "9h37m51s"},
        {"dailyAggregation", At(2024, 2, 28, 23h, 59min, 59s, 500ms), "2s"},  // to 29 February, a half up
        {"dailyAggregation", At(2023, 12, 31, 23h, 0min, 0s), "1h0m1s"},
    };
    for (const auto& c : cases) {
        // The expected text alone would not tell which row failed, since several rows share a
        // value such as 1h0m1s.
        EXPECT_EQ(base::DurationString(getWaitDurationByJobName(c.job, c.from)), c.want)
            << c.job << " from " << base::StandardTimeText(c.from);
    }
}

// A name that has no slot leaves the next time at the zero time, which prints as year 1. The
// caller still gets a usable wait of one hour, and the problem goes both to the log and to Sentry.
TEST(TimetableTest, NameWithoutTimetableWaitsAnHourAndIsReported) {
    db::testing::LogCapture log;
    sentry::TestSink sink;
    // The 250 ms show up as .25 in the expected text, with the trailing zero dropped; the fallback
    // itself is not affected by the start time.
    EXPECT_EQ(getWaitDurationByJobName("weekly", At(2024, 3, 1, 0h, 0min, 5s, 250ms)), 1h);
    const auto lines = log.WithMessage("unexpected interval for job");
    ASSERT_EQ(lines.size(), 1u);
    const std::string want =
        "weekly: fromTime: 2024-03-01 00:00:05.25 +0000 UTC, nextTime: 0001-01-01 00:00:00 +0000 UTC";
    EXPECT_NE(lines[0].find("\"error\": \"" + want + "\""), std::string::npos) << lines[0];
    // One call must give exactly one event, and its text must equal the logged error, so that the
    // two reports can be matched.
    ASSERT_EQ(sink.Events().size(), 1u);
    EXPECT_EQ(sink.Events()[0].exception.back().value, want);
}

// Halves go away from zero on both sides: 1500ms becomes 2s and -1500ms becomes -2s. The 2500ms
// row rules out rounding halves to the even second, which would give 2s.
TEST(TimetableTest, Rounding) {
    const struct {
        nanoseconds d;
        nanoseconds want;
    } cases[] = {
        {1499ms, 1s}, {1500ms, 2s}, {2500ms, 3s}, {-1500ms, -2s}, {-1499ms, -1s}, {0ns, 0ns}, {400us, 0ns},
    };
    for (const auto& c : cases) EXPECT_EQ(roundDuration(c.d, 1s), c.want) << c.d.count();
}

// Names are checked when the manager is built, before a job can run. An empty list and the same
// name twice are both accepted, so uniqueness is not a rule here.
TEST(NewManagerTest, AcceptsOnlyTheTwoJobs) {
    auto ok = [](const base::Context&) { return base::Ok(); };
    SV_EXPECT_OK(NewManager({}));
    SV_EXPECT_OK(NewManager({{"hourlyAggregation", ok}, {"hourlyAggregation", ok}}));

    // Two names are wrong, and the error carries only the first in list order.
    auto m = NewManager({{"dailyAggregation", ok}, {"weekly", ok}, {"monthly", ok}});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), "unsupported job: \"weekly\"");
    // The name is quoted with its inner quotes escaped, so the message shows where the name begins
    // and ends.
    m = NewManager({{"say \"hi\"", ok}});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), "unsupported job: \"say \\\"hi\\\"\"");
}

// Wall time that moves only when a job sleeps or runs; the sleep records what it was asked for and gives up once
// the context has ended.
struct FakeTime {
    // Guards now and slept, because Run calls the clock from several tasks. The tests touch the
    // fields directly only before the jobs start or after they have ended.
    std::mutex mu;
    base::SysTime now;
    std::vector<nanoseconds> slept;

    // Both functions capture this, so the FakeTime must stay in place and outlive the manager that
    // holds the clock.
    Clock Make() {
        return Clock{
            .timeNow =
                [this] {
                    std::lock_guard l(mu);
                    return now;
                },
            .sleep =
                [this](const base::Context& ctx, nanoseconds d) {
                    std::lock_guard l(mu);
                    // Recorded before the context is looked at, so a refused sleep is in the list
                    // too. A job that runs twelve times therefore leaves thirteen entries.
                    slept.push_back(d);
                    // False tells the job loop to stop, and time stands still for a sleep that did
                    // not happen.
                    if (ctx.Done()) return false;
                    now += d;
                    return true;
                },
        };
    }
    // Stands for the time a run takes. It moves the clock without an entry in slept, so the list
    // holds only what the scheduler asked for.
    void Advance(nanoseconds d) {
        std::lock_guard l(mu);
        now += d;
    }
    base::SysTime Now() {
        std::lock_guard l(mu);
        return now;
    }
};

// The first run comes 10 s after the start whatever the timetable says; each later wait is worked
// out from the time the previous run ended. The run at 23:00:01 is followed by one at 01:00:01,
// with none at midnight.
TEST(RunJobTest, HourlyJobFollowsTheUTCTimetable) {
    db::testing::LogCapture log;
    FakeTime t;
    t.now = At(2024, 3, 1, 14h, 22min, 0s);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::string> runs;
    JobSpec job{"hourlyAggregation", [&](const base::Context&) {
                    // Taken before the clock is advanced, so the list holds start times.
                    runs.push_back(base::StandardTimeText(t.Now()));
                    t.Advance(2s);  // each run takes 2 s
                    // The only way out of the loop: the fake sleep returns at once, so without
                    // this runJob would go round for ever.
                    if (runs.size() == 12) cancel();
                    return base::Ok();
                }};
    auto m = NewManager({job}, t.Make());
    SV_ASSERT_OK(m);
    // Runs on the test's own thread and returns when the job stops, so runs and t.slept can be
    // read afterwards without a lock.
    m->runJob(ctx, m->Jobs()[0]);

    EXPECT_EQ(runs, (std::vector<std::string>{
                        "2024-03-01 14:22:10 +0000 UTC",
                        "2024-03-01 15:00:01 +0000 UTC",
                        "2024-03-01 16:00:01 +0000 UTC",
                        "2024-03-01 17:00:01 +0000 UTC",
                        "2024-03-01 18:00:01 +0000 UTC",
                        "2024-03-01 19:00:01 +0000 UTC",
                        "2024-03-01 20:00:01 +0000 UTC",
                        "2024-03-01 21:00:01 +0000 UTC",
                        "2024-03-01 22:00:01 +0000 UTC",
                        "2024-03-01 23:00:01 +0000 UTC",
                        "2024-03-02 01:00:01 +0000 UTC",
                        "2024-03-02 02:00:01 +0000 UTC",
                    }));
    // Twelve sleeps that each led to a run, and a last one refused because the context had ended.
    ASSERT_EQ(t.slept.size(), 13u);
    EXPECT_EQ(t.slept[0], 10s);
    EXPECT_EQ(t.slept[1], 37min + 49s);  // after the run ended at 14:22:12
    // The eleventh sleep, from 23:00:03, when the 23:00:01 run ended, to 01:00:01.
    EXPECT_EQ(t.slept[10], 1h + 59min + 58s);

    const auto scheduled = log.WithMessage("next run scheduled");
    ASSERT_EQ(scheduled.size(), 12u);  // also after the run that saw the end
    // The first such line follows the first run and carries the same wait as slept[1]; the opening
    // 10 s are not logged under this message.
    EXPECT_NE(scheduled[0].find("\"after\": \"37m49s\""), std::string::npos) << scheduled[0];
    EXPECT_NE(scheduled[0].find("\"jobName\": \"hourlyAggregation\""), std::string::npos) << scheduled[0];
    EXPECT_NE(scheduled[0].find("\"component\": \"cron.Manager\""), std::string::npos) << scheduled[0];
    // Logged once for the whole loop, not for each run.
    EXPECT_EQ(log.WithMessage("job started").size(), 1u);
    EXPECT_EQ(log.WithMessage("context is done, stopping the job").size(), 1u);
}

// Crosses a leap day: the run on 28 February ends at 14:22:14, and the next slots fall on 29
// February and 1 March.
TEST(RunJobTest, DailyJobRunsAfterMidnight) {
    FakeTime t;
    t.now = At(2024, 2, 28, 14h, 22min, 0s);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::string> runs;
    JobSpec job{"dailyAggregation", [&](const base::Context&) {
                    runs.push_back(base::StandardTimeText(t.Now()));
                    t.Advance(4s);
                    if (runs.size() == 3) cancel();
                    return base::Ok();
                }};
    auto m = NewManager({job}, t.Make());
    SV_ASSERT_OK(m);
    m->runJob(ctx, m->Jobs()[0]);
    EXPECT_EQ(runs, (std::vector<std::string>{"2024-02-28 14:22:10 +0000 UTC", "2024-02-29 00:00:01 +0000 UTC",
                                              "2024-03-01 00:00:01 +0000 UTC"}));
}

// An error neither stops the loop nor brings a retry forward. The first run ends at 11:00:02, in
// hour 11, so the next slot is 12:00:01.
TEST(RunJobTest, FailedRunIsReportedAndKeepsItsSchedule) {
    db::testing::LogCapture log;
    sentry::TestSink sink;
    FakeTime t;
    t.now = At(2024, 3, 1, 10h, 0min, 0s);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::string> runs;
    JobSpec job{"hourlyAggregation", [&](const base::Context&) -> base::Status {
                    runs.push_back(base::StandardTimeText(t.Now()));
                    // A run that lasts past its next slot (10:00:10 to 11:00:02): no run at 11:00:01.
                    t.Advance(runs.size() == 1 ? 59min + 52s : 1s);
                    if (runs.size() == 3) cancel();
                    return base::Fail(base::Error("hourly aggregation failed, errors: boom"));
                }};
    auto m = NewManager({job}, t.Make());
    SV_ASSERT_OK(m);
    m->runJob(ctx, m->Jobs()[0]);

    EXPECT_EQ(runs, (std::vector<std::string>{"2024-03-01 10:00:10 +0000 UTC", "2024-03-01 12:00:01 +0000 UTC",
                                              "2024-03-01 13:00:01 +0000 UTC"}));
    const auto lines = log.WithMessage("job hourlyAggregation finished with error");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"error\": \"hourly aggregation failed, errors: boom\""), std::string::npos) << lines[0];
    // The same error three times gives three events: repeats are not merged.
    ASSERT_EQ(sink.Events().size(), 3u);
    EXPECT_EQ(sink.Events()[0].exception.back().value, "hourly aggregation failed, errors: boom");
}

// Running the jobs one after the other would hang this test, because the first run waits for a
// cancel that only the second one makes.
TEST(RunTest, EveryJobOnItsOwnTaskUntilTheContextEnds) {
    db::testing::LogCapture log;
    FakeTime t;
    t.now = At(2024, 3, 1, 14h, 22min, 0s);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Atomic because the two jobs count from different tasks.
    std::atomic<int> daily = 0, hourly = 0;
    std::atomic<int> left = 2;
    // Both are due 10 s after the start; the second to run ends the context, the first waits for that.
    auto job = [&](std::atomic<int>& n) {
        // The reference in n leads to daily or hourly itself, and left and cancel are also locals
        // of the test, so all of them outlive the tasks that Run waits for.
        return [&](const base::Context& c) {
            ++n;
            // The decrement is atomic, so exactly one of the two runs sees zero, whichever comes
            // last.
            if (--left == 0) {
                cancel();
            } else {
                c.Wait();
            }
            return base::Ok();
        };
    };
    auto m = NewManager({{"dailyAggregation", job(daily)}, {"hourlyAggregation", job(hourly)}}, t.Make());
    SV_ASSERT_OK(m);
    m->Run(ctx);  // returns only because both tasks ended

    // Once the context has ended the next sleep is refused, so neither job gets a second run.
    EXPECT_EQ(daily.load(), 1);
    EXPECT_EQ(hourly.load(), 1);
    const auto scheduled = log.WithMessage("jobs have been scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_NE(scheduled[0].find("\"count\": 2"), std::string::npos) << scheduled[0];
    EXPECT_NE(scheduled[0].find("\"component\": \"cron.Manager\""), std::string::npos) << scheduled[0];
    EXPECT_EQ(log.WithMessage("context is done, stopping the job").size(), 2u);
}

// With no jobs there is nothing to wait for, so Run returns even on a background context that
// never ends. The summary line is still logged, with a count of 0.
TEST(RunTest, EmptyListAndEndedContextReturnAtOnce) {
    db::testing::LogCapture log;
    auto m = NewManager({});
    SV_ASSERT_OK(m);
    m->Run(base::Context::Background());
    const auto scheduled = log.WithMessage("jobs have been scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_NE(scheduled[0].find("\"count\": 0"), std::string::npos) << scheduled[0];

    // The real sleep on the steady clock: an ended context ends both jobs before their first run.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Must come before the call below, which would otherwise sleep for real and run the jobs.
    cancel();
    std::atomic<int> runs = 0;
    auto count = [&](const base::Context&) {
        ++runs;
        return base::Ok();
    };
    PrepareAndRunAggregations(ctx, count, count);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(log.WithMessage("context is done, stopping the job").size(), 2u);
    // One line from the empty manager above and one from this call, since the same capture covers
    // both.
    EXPECT_EQ(log.WithMessage("jobs have been scheduled").size(), 2u);
}

}  // namespace
}  // namespace sv::cron
