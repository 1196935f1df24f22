"""The `run` command's one-off repair of script statistics: with the service's own version it has nothing to do."""

import sqlite3


def test_repair_skipped_for_current_version(start_service, config):
    config.set("Logger.Level", "debug")
    svc = start_service(processes="none")
    svc.wait_for(lambda: config.log_path.exists(), what="the log file")
    svc.wait_for_log("quarantine is starting")
    lines = svc.log()
    msgs = [l.msg for l in lines]
    skip = "RemoveInconsistentScriptsStat: nothing to run for current SV version"
    assert skip in msgs, svc.log_text()
    assert msgs.index(skip) < msgs.index("quarantine is starting")
    assert lines[msgs.index(skip)].level == "DEBUG"
    assert lines[msgs.index(skip)].fields == {"version": "2.0.2-1"}
    assert svc.stop() == 0

    db = sqlite3.connect(str(config.storage_dir / "am.db"))
    try:
        assert db.execute("select count(*) from so_sync").fetchone() == (0,)
    finally:
        db.close()
