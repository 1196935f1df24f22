"""Helpers of the background-job black-box tests: the installation identifier files, a statistics server in the
configuration, log times."""

import re
import time
from datetime import datetime, timedelta, timezone

ZEFA = "zefa-e2e"
TOKEN = "tok-e2e"
SERVER_ID = "srv-e2e"

DURATION_TEXT = re.compile(r"^(\d+h)?(\d+m)?\d+s$")


def write_identifiers(config, token_file=True):
    """The three identifier files the collector reads at its start; the token with white space around it."""
    env = config.data["Environment"]
    with open(env["ZEFAFile"], "w", encoding="utf-8") as f:
        f.write(ZEFA + "\n")
    if token_file:
        with open(env["ZEFATokenFile"], "w", encoding="utf-8") as f:
            f.write("  " + TOKEN + " \n")
    with open(env["LicenseFile"], "w", encoding="utf-8") as f:
        f.write('{"id": "%s", "other": 1}' % SERVER_ID)


def use_stat_server(config, server, push_interval="1s"):
    config.set("Stat.StatServer", f"127.0.0.1:{server.port}")
    config.set("Stat.Insecure", True)
    config.set("Stat.PushInterval", push_interval)


def log_time(line):
    """The time of a log line as an aware UTC datetime."""
    return datetime.strptime(line.time, "%Y-%m-%dT%H:%M:%S.%f%z").astimezone(timezone.utc)


def parse_duration(text):
    """A duration text of hours, minutes and seconds ("1h59m56s", "59m58s", "10s") as a timedelta."""
    m = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m)?(\d+(?:\.\d+)?)s", text)
    assert m, text
    h, mi, s = m.groups()
    return timedelta(hours=int(h or 0), minutes=int(mi or 0), seconds=float(s))


def index_of(svc, msg, **fields):
    """The position of the first log line with this message and these fields, or None."""
    for i, l in enumerate(svc.log()):
        if l.msg == msg and all(l.fields.get(k) == v for k, v in fields.items()):
            return i
    return None


def posts(server, metric):
    """The requests that posted this metric, in arrival order."""
    return [r for r in server.requests() if r.method == "POST" and r.path == "/api/v2/send-message/" + metric]


def wait_posts(server, metric, n=1, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = posts(server, metric)
        if len(got) >= n:
            return got
        time.sleep(0.05)
    raise AssertionError(f"expected {n} post(s) of {metric}, got {[r.path for r in server.requests()]}")
