"""The server defaults of the account settings at the start of `run`: loaded once before the processes start, and
a start that cannot load them ends after ten reported attempts."""

import json
import sqlite3
import time

from fakes.sentry_fake import SentryFake

DEFAULTS_LOADED = "default settings has been initialized"
SYNC_FAILED = "failed to sync account default settings"


def test_defaults_are_loaded_before_the_service_starts(start_service):
    svc = start_service(processes="none")
    svc.wait_for_log("quarantine is starting")
    msgs = [l.msg for l in svc.log()]
    loaded = [l for l in svc.log() if l.msg == DEFAULTS_LOADED]
    assert len(loaded) == 1
    assert loaded[0].level == "INFO"
    assert loaded[0].fields == {"component": "accountDefaults", "limit_bytes": 104857600, "releases_limit": 5,
                                "incoming_filtration_enabled": 1}
    assert msgs.index(DEFAULTS_LOADED) < msgs.index("quarantine is starting")
    assert svc.stop() == 0


def test_defaults_that_never_load_end_the_start(config, start_service):
    first = start_service(processes="none")
    first.wait_for_log("quarantine is starting")
    assert first.stop() == 0
    conn = sqlite3.connect(config.storage_dir / config.data["Storage"]["QuarantineIndexName"])
    conn.execute("DROP TABLE account_default_settings")
    conn.commit()
    conn.close()

    config.set("Logger.OutputPaths", [str(config.base / "second.log")])
    with SentryFake() as collector:
        config.set("Sentry.Enabled", True).set("Sentry.Dsn", collector.dsn())
        started = time.monotonic()
        svc = start_service(processes="none")
        code = svc.wait(timeout=60)
        elapsed = time.monotonic() - started
        events = [e for e in collector.envelopes()
                  if "no such table: account_default_settings" in json.dumps(e.event)]

    assert code != 0
    log = svc.log()
    failures = [l for l in log if l.msg == SYNC_FAILED]
    assert [l.fields.get("attempt") for l in failures] == list(range(1, 11))
    for l in failures:
        assert l.level == "ERROR"
        assert l.fields["component"] == "accountDefaults"
        assert l.fields["error"] == ("failed to select all account defaults: "
                                     "no such table: account_default_settings")
    panics = [l for l in log if l.msg == "failed to sync account defaults"]
    assert len(panics) == 1 and panics[0].level == "PANIC"
    assert log.index(panics[0]) > log.index(failures[-1])
    assert len(events) == 10
    assert not any(l.msg in (DEFAULTS_LOADED, "quarantine is starting") for l in log)
    # One second after each of the ten attempts.
    assert elapsed >= 9.5
