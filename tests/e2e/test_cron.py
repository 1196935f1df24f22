"""The aggregation scheduler against the binary: both jobs run 10 seconds after the start, then wait for their UTC
due time (hourly: second 1 of the next hour, never midnight; daily: 00:00:01 of the next day); a stop ends both."""

from datetime import timedelta

from apihelpers import lines, wait_lines
from jobhelpers import DURATION_TEXT, log_time, parse_duration


def due_after(job, t):
    """The next run of a job whose run ended at t (UTC)."""
    hour = t.replace(minute=0, second=0, microsecond=0)
    if job == "dailyAggregation":
        return hour.replace(hour=0) + timedelta(days=1, seconds=1)
    return hour + timedelta(hours=2 if t.hour == 23 else 1, seconds=1)


def test_jobs_run_after_ten_seconds_then_on_the_utc_timetable(start_service, config):
    svc = start_service(processes="aggregation")
    scheduled = svc.wait_for_log("jobs have been scheduled")
    assert scheduled.fields == {"component": "cron.Manager", "count": 2}

    nexts = wait_lines(svc, "next run scheduled", n=2, timeout=20)
    assert sorted(l.fields["jobName"] for l in nexts) == ["dailyAggregation", "hourlyAggregation"]
    for line in nexts:
        assert line.fields["component"] == "cron.Manager"
        assert DURATION_TEXT.match(line.fields["after"]), line.fields
        since_start = (log_time(line) - log_time(scheduled)).total_seconds()
        assert 9.9 <= since_start <= 12, since_start
        # The wait was computed a moment before the line's time, possibly in the second before it.
        t = log_time(line)
        planned = t + parse_duration(line.fields["after"])
        assert any(abs((planned - due_after(line.fields["jobName"], t - timedelta(seconds=back))).total_seconds())
                   <= 1 for back in (0, 1)), (line.time, line.fields)
    for job in ("dailyAggregation", "hourlyAggregation"):
        assert lines(svc, f"job {job} finished with error") == []

    assert svc.stop() == 0
    stopped = lines(svc, "context is done, stopping the job")
    assert sorted(l.fields["jobName"] for l in stopped) == ["dailyAggregation", "hourlyAggregation"]
    assert {l.level for l in stopped} == {"INFO"}


def test_stop_before_the_first_run(start_service, config):
    svc = start_service(processes="aggregation")
    svc.wait_for_log("jobs have been scheduled")
    assert svc.stop() == 0
    stopped = lines(svc, "context is done, stopping the job")
    assert sorted(l.fields["jobName"] for l in stopped) == ["dailyAggregation", "hourlyAggregation"]
    assert lines(svc, "next run scheduled") == []
