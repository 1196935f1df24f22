"""The `run` command: the start, the process selection by ZQ_PROCESSES_TO_RUN / ZQ_PROCESSES_TO_EXCLUDE, the stop
on a signal, and the databases a fresh storage root gets."""

import signal
import socket
import sqlite3
import time

import pytest

from svhelpers import REPO_DIR, VERSION_LINE, run_sv

FIVE = ("apiServer", "cleaner", "stat", "heartbeat", "aggregation")


def wait_logged(svc, msg="quarantine is starting"):
    """Waits for msg in the service's own log (until the logger is rebuilt its lines are the start-up ones on
    standard output, which are no log lines)."""
    svc.wait_for(lambda: svc.config.log_path.exists(), what="the log file")
    return svc.wait_for_log(msg)


def msgs(svc):
    return [l.msg for l in svc.log()]


def stays_running(svc, seconds=0.5):
    time.sleep(seconds)
    return svc.running()


def place_socket(path):
    """A socket file where the API would have its own (the processes that make one may not run)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind(str(path))
    except OSError:
        pass  # the service's own is already there
    finally:
        s.close()


def test_none_starts_no_process_and_waits_for_the_stop(start_service):
    svc = start_service(processes="none", env={"ZQ_PROCESSES_TO_EXCLUDE": "cleaner"})
    line = wait_logged(svc)
    assert line.level == "INFO" and line.fields == {"version": VERSION_LINE}
    assert stays_running(svc)
    assert svc.stop() == 0
    seen = msgs(svc)
    for msg in ("sv-quarantine started", "do not run process", "starting server", "unknown process"):
        assert msg not in seen, svc.log_text()


@pytest.mark.parametrize("sig,name", [
    (signal.SIGTERM, "terminated"),
    (signal.SIGINT, "interrupt"),
    (signal.SIGHUP, "hangup"),
    (signal.SIGQUIT, "quit"),
    (signal.SIGABRT, "aborted"),
])
def test_stop_signal_ends_the_service_with_status_0(start_service, config, sig, name):
    svc = start_service(processes="none")
    wait_logged(svc)
    sock = config.base / "run" / "quarantine.sock"
    sock.parent.mkdir(exist_ok=True)
    place_socket(sock)
    assert sock.exists()
    assert svc.stop(sig) == 0, svc.stderr()
    log = svc.log()
    stops = [l for l in log if l.msg == "stop execution"]
    assert len(stops) == 1 and stops[0].level == "INFO" and stops[0].fields == {"signal": name}
    assert not sock.exists()
    # The databases close last, after everything that ran had returned.
    seen = [l.msg for l in log]
    assert seen.index("stop execution") < seen.index("quarantine DB connection has been closed") < \
        seen.index("activity monitor DB connection has been closed")


def test_a_missing_socket_file_is_no_error_on_the_stop(start_service, config):
    svc = start_service(processes="none")
    wait_logged(svc)
    assert svc.stop() == 0
    assert "error removing UDS" not in msgs(svc)


def test_a_socket_path_that_cannot_go_is_logged_and_the_stop_goes_on(start_service, config):
    busy = config.base / "busy"
    (busy / "inside").mkdir(parents=True)
    config.set("Server.SocketAddress", str(busy))
    svc = start_service(processes="none")
    wait_logged(svc)
    assert svc.stop() == 0
    errors = [l for l in svc.log() if l.msg == "error removing UDS"]
    assert len(errors) == 1 and errors[0].level == "ERROR"
    assert errors[0].fields == {"error": f"remove {busy}: directory not empty"}


@pytest.mark.parametrize("to_run,unknown", [
    ("foo", "foo"),
    ("foo,apiServer", "foo"),
    ("apiServer,foo", "foo"),  # the API server has started by then; the exit ends it
    ("apiServer, stat", " stat"),  # a blank is part of the name
    ("apiServer,", ""),  # a trailing comma gives an empty item
    (",", ""),
    ("none,", "none"),
    ("None", "None"),
])
def test_an_unknown_process_is_fatal(start_service, to_run, unknown):
    svc = start_service(processes=to_run, env={"ZQ_PROCESSES_TO_EXCLUDE": "foo"})
    assert svc.wait(timeout=30) == 1
    log = svc.log()
    fatal = [l for l in log if l.msg == "unknown process"]
    assert len(fatal) == 1, svc.log_text()
    assert fatal[0].level == "FATAL" and fatal[0].fields == {"process": unknown}
    seen = [l.msg for l in log]
    assert seen.index("quarantine is starting") < seen.index("unknown process")
    assert "sv-quarantine started" not in seen


def test_all_processes_start_only_when_neither_variable_is_set(start_service, config):
    svc = start_service(processes=None)
    line = wait_logged(svc, "sv-quarantine started")
    assert line.level == "INFO" and line.fields == {"version": VERSION_LINE}
    svc.wait_for_socket()  # the API server is one of them
    assert "do not run process" not in msgs(svc)
    assert svc.stop() == 0
    assert not config.base.joinpath("run", "quarantine.sock").exists()


def test_an_empty_variable_counts_as_unset(start_service):
    svc = start_service(processes="", env={"ZQ_PROCESSES_TO_EXCLUDE": ""})
    wait_logged(svc, "sv-quarantine started")
    assert svc.stop() == 0


def test_excluding_every_process_starts_none(start_service, config):
    svc = start_service(processes=None, env={"ZQ_PROCESSES_TO_EXCLUDE": ",".join(FIVE) + ",foo"})
    wait_logged(svc)
    assert stays_running(svc)
    log = svc.log()
    excluded = [l.fields["process"] for l in log if l.msg == "do not run process"]
    assert len(excluded) == len(set(excluded)) and set(excluded) <= set(FIVE)
    assert "apiServer" in excluded
    assert all(l.level == "INFO" for l in log if l.msg == "do not run process")
    seen = [l.msg for l in log]
    assert "sv-quarantine started" not in seen and "starting server" not in seen
    assert not config.base.joinpath("run", "quarantine.sock").exists()
    assert svc.stop() == 0


def test_excluding_others_starts_the_api_server(start_service):
    svc = start_service(processes=None, env={"ZQ_PROCESSES_TO_EXCLUDE": "cleaner,stat"})
    svc.wait_for_socket()
    log = svc.log()
    excluded = sorted(l.fields["process"] for l in log if l.msg == "do not run process")
    assert set(excluded) <= {"cleaner", "stat"} and len(excluded) == len(set(excluded))
    assert "sv-quarantine started" not in [l.msg for l in log]
    # The stop leaves the wait group at zero: a count below it would end the process otherwise.
    assert svc.stop() == 0


def test_a_process_named_twice_starts_twice(start_service):
    # Two API servers would race for the TCP port and stop the service; the collector twice does not.
    svc = start_service(processes="stat,stat")
    wait_logged(svc)
    svc.wait_for(lambda: msgs(svc).count("Starting collector") == 2, what="two collectors")
    assert svc.stop() == 0


def test_the_api_server_failing_to_listen_stops_the_service_with_status_1(start_service, config):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
        busy.bind(("127.0.0.1", config.tcp_port))
        busy.listen(1)
        svc = start_service(processes="apiServer")
        assert svc.wait(timeout=60) == 1, svc.log_text()
    seen = msgs(svc)
    assert "stop execution" not in seen
    assert "quarantine DB connection has been closed" in seen
    errors = [l for l in svc.log() if l.level == "ERROR" and l.fields.get("component") == "APIHTTPServer"]
    assert [(l.msg, l.fields["error"]) for l in errors] == [
        ("failed to create tcp listener", f"listen tcp 127.0.0.1:{config.tcp_port}: bind: address already in use")]
    assert not (config.base / "run" / "quarantine.sock").exists()


@pytest.mark.parametrize("setup, msg, error", [
    (lambda c: c.set("Server.Address", "127.0.0.1"), "failed to create tcp listener",
     "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"),
    (lambda c: c.set("Server.SocketAddress", str(c.base / ("s" * 120))), "failed to create unix listener",
     "listen unix {base}/" + "s" * 120 + ": bind: invalid argument"),
    (lambda c: ((c.base / "file").write_text("x"), c.set("Server.SocketAddress", str(c.base / "file" / "q.sock"))),
     "error creating socket directory", "mkdir {base}/file: not a directory"),
])
def test_a_listener_that_cannot_be_set_up_ends_the_start_with_status_1(start_service, config, setup, msg, error):
    setup(config)
    svc = start_service(processes="apiServer")
    assert svc.wait(timeout=60) == 1, svc.log_text()
    errors = [l for l in svc.log() if l.level == "ERROR" and l.fields.get("component") == "APIHTTPServer"]
    assert [(l.msg, l.fields["error"]) for l in errors] == [(msg, error.format(base=config.base))], svc.log_text()


def test_a_storage_root_that_cannot_hold_the_databases_is_fatal(start_service, config):
    config.base.joinpath("blocked").write_text("a file, not a directory")
    config.set("Storage.RootDir", str(config.base / "blocked")).set("Cleaner.RootDir", str(config.base / "blocked"))
    svc = start_service(processes="none")
    assert svc.wait(timeout=30) == 1
    log = svc.log()
    assert log[-1].msg == "failed to init DB connection" and log[-1].level == "FATAL"
    assert log[-1].fields["error"] != ""
    assert "quarantine is starting" not in [l.msg for l in log]


@pytest.mark.parametrize("quarantine,am", [
    ("quarantine.db", "quarantine.db"),
    ("quarantine.db", "./sub/../quarantine.db"),
    ("same.db", "link.db"),
])
def test_one_file_for_both_databases_is_fatal_at_once(start_service, config, quarantine, am):
    if am == "link.db":
        config.storage_dir.mkdir(mode=0o700)
        (config.storage_dir / "same.db").write_bytes(b"")
        (config.storage_dir / "link.db").symlink_to("same.db")
    config.set("Storage.QuarantineIndexName", quarantine).set("Storage.ActivityMonitorIndexName", am)
    svc = start_service(processes="none")
    assert svc.wait(timeout=30) == 1, svc.log_text()
    log = svc.log()
    assert (log[-1].level, log[-1].msg) == ("FATAL", "failed to init DB connection"), svc.log_text()
    path = config.storage_dir / quarantine
    assert log[-1].fields["error"] == (
        f'Storage.QuarantineIndexName "{quarantine}" and Storage.ActivityMonitorIndexName "{am}" name the same '
        f"database file {path}")
    # Before anything is opened (an open of both would only fail at the busy timeout).
    seen = [l.msg for l in log]
    assert "init db" not in seen and "quarantine is starting" not in seen
    if am != "link.db":
        assert not config.storage_dir.exists()


def test_release_refuses_one_file_for_both_databases(config):
    config.set("Storage.ActivityMonitorIndexName", "quarantine.db")
    r = run_sv("release", "--email-direction", "out", "--config", config.write(), timeout=30)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stderr.startswith(
        'Error: failed to init DB connection: Storage.QuarantineIndexName "quarantine.db" and '
        'Storage.ActivityMonitorIndexName "quarantine.db" name the same database file '
        f"{config.storage_dir / 'quarantine.db'}\n"), r.stderr
    assert not config.storage_dir.exists()


def rows(path, sql):
    conn = sqlite3.connect(path)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


def migration_versions(folder):
    """0 (the version table's own row), then the number of every embedded file."""
    return [0, *sorted(int(p.name.split("_", 1)[0]) for p in (REPO_DIR / "migrations" / folder).glob("*.sql"))]


def test_a_fresh_storage_root_gets_both_databases(start_service, config):
    svc = start_service(processes="none")
    wait_logged(svc)
    assert "skip attaching AM DB" not in msgs(svc)
    assert svc.stop() == 0

    q = config.storage_dir / "quarantine.db"
    am = config.storage_dir / "am.db"
    assert {0, 1, 9, 10, *range(20, 30)} <= set(migration_versions("quarantine"))
    assert {0, 1, 2, 3, 4} <= set(migration_versions("am"))
    assert rows(q, "SELECT version_id, is_applied FROM goose_db_version ORDER BY id") == \
        [(v, 1) for v in migration_versions("quarantine")]
    assert rows(am, "SELECT version_id, is_applied FROM am_goose_db_version ORDER BY id") == \
        [(v, 1) for v in migration_versions("am")]
    for path in (q, am):
        assert rows(path, "PRAGMA journal_mode") == [("wal",)]
    assert rows(q, "SELECT name FROM sqlite_master WHERE name LIKE 'so\\_%' ESCAPE '\\'") == []
    assert rows(am, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'so\\_%' ESCAPE '\\'")[0][0] > 0
    assert sorted(r[0] for r in rows(q, "SELECT setting FROM account_default_settings")) == \
        ["incoming_filtration_enabled", "limit_bytes", "releases_limit"]

    # A second start finds both at their last version.
    config.set("Logger.OutputPaths", [str(config.base / "second.log")])
    again = start_service(processes="none")
    wait_logged(again)
    assert "skip attaching AM DB" in msgs(again)
    assert again.stop() == 0
    assert rows(q, "SELECT count(*) FROM goose_db_version")[0][0] == len(migration_versions("quarantine"))
