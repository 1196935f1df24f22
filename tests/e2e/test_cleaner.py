"""The quarantine cleaner against the binary: its start line and the first optimisation, expiry by age through the
quarantine model (rows, file and usage together) with the messages that have no account left alone, its cycle
record pushed as statistics, a refused interval, a zero factor that never trims, and the empty-folder step that
keeps the root, the directories holding files and the spool."""

import json
import sqlite3
import time
from pathlib import Path

import pytest

from apihelpers import PREFIX, TOKEN, db_rows, lines, ostrel, store_headers, wait_lines
from fakes.stat_server import StatServer
from jobhelpers import log_time, use_stat_server, wait_posts, write_identifiers
from svhelpers import http_tcp

HOUR = 3600


def store(config, account, direction="out", body=b"body"):
    msg = b"Subject: hi\r\nFrom: a@x.test\r\n\r\n" + body + b"\r\n"
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(account=account, direction=direction,
                                                                          message=msg), headers=store_headers())
    assert r.status == 201, r


def seed(start_service, config, accounts):
    """Stores one message per account through the API (a service of its own, stopped afterwards); returns the
    identifiers in the order of the accounts."""
    config.set("Server.RspamdToken", TOKEN)
    svc = start_service(processes="apiServer")
    svc.wait_for_tcp()
    ids = []
    for account in accounts:
        store(config, account)
        ids.append(db_rows(config, "SELECT email_id FROM ea WHERE account_name = ?", (account,))[0][0])
    assert svc.stop() == 0
    return ids


def execute(config, *statements):
    conn = sqlite3.connect(config.storage_dir / config.data["Storage"]["QuarantineIndexName"], timeout=10)
    try:
        for sql, args in statements:
            conn.execute(sql, args)
        conn.commit()
    finally:
        conn.close()


def file_of(config, email_id):
    return config.storage_dir / email_id[0:2] / email_id[2:4] / email_id


def test_start_line_and_the_first_optimisation(start_service, config):
    config.set("Cleaner.Interval", "5s")
    svc = start_service(processes="cleaner")
    start = svc.wait_for_log("start cleaner")
    assert start.fields == {"component": "Cleaner", "rootDir": str(config.storage_dir), "ttlHours": 24,
                            "batchSize": 100, "interval": 5000, "optimizeDBInterval": 86400000}
    optimizing = svc.wait_for_log("optimizing dbs")
    optimized = svc.wait_for_log("db optimized")
    assert 0.9 <= (log_time(optimizing) - log_time(start)).total_seconds()
    assert (log_time(optimized) - log_time(start)).total_seconds() <= 2
    assert lines(svc, "failed to optimize dbs") == []
    assert svc.stop() == 0
    assert lines(svc, "context is done, stop cleaning", method="Run")


def test_expiry_deletes_through_the_model_and_skips_messages_without_account(start_service, config):
    old, young, no_ea, no_ast = seed(start_service, config, ["alice", "alice2", "carol", "bob"])
    used_before = db_rows(config, "SELECT used_bytes_out FROM al WHERE account_name = 'alice'")[0][0]
    size = db_rows(config, "SELECT size_bytes FROM eh WHERE email_id = ?", (old,))[0][0]
    assert used_before == size > 0
    now = int(time.time())
    execute(config,
            ("UPDATE eh SET received_date = ? WHERE email_id IN (?, ?, ?)", (now - 25 * HOUR, old, no_ea, no_ast)),
            ("UPDATE eh SET received_date = ? WHERE email_id = ?", (now - 23 * HOUR, young)),
            ("DELETE FROM ea WHERE email_id = ?", (no_ea,)),
            ("DELETE FROM ast WHERE account_name = 'bob'", ()))

    with StatServer() as server:
        write_identifiers(config)
        use_stat_server(config, server)
        config.set("Cleaner.Interval", "5s")
        svc = start_service(processes="cleaner,stat")
        cleaned = wait_lines(svc, "old quarantine entries have been cleaned", timeout=20)
        assert cleaned[0].fields["count"] == 1

        remaining = {r[0] for r in db_rows(config, "SELECT email_id FROM eh")}
        assert remaining == {young, no_ea, no_ast}
        for table in ("ea", "es", "er"):
            assert db_rows(config, f"SELECT count(*) FROM {table} WHERE email_id = ?", (old,)) == [(0,)], table
        assert not file_of(config, old).exists()
        assert all(file_of(config, i).exists() for i in (young, no_ea, no_ast))
        assert db_rows(config, "SELECT used_bytes_out FROM al WHERE account_name = 'alice'") == [(0,)]

        skipped = lines(svc, "expired email has no account, skipped")
        assert sorted(l.fields["email_id"] for l in skipped) == sorted([no_ea, no_ast])
        assert {l.level for l in skipped} == {"WARN"}
        assert lines(svc, "cleanOldQuarantineEntries finished with error(s)") == []

        # The cycle's record reaches the statistics server.
        deadline = time.monotonic() + 15
        records = []
        while time.monotonic() < deadline and not any(r["deleted"] == 1 for r in records):
            records = [rec for req in wait_posts(server, "SV_ZQ_CLEANER_STAT")
                       for rec in json.loads(req.body)["payload"]]
            time.sleep(0.1)
        first = next(r for r in records if r["deleted"] == 1)
        assert first["start_timestamp"] <= first["end_timestamp"]
        assert svc.stop() == 0


@pytest.mark.parametrize("interval,field", [("0", 0), ("-5s", -5000)])
def test_non_positive_interval_is_fatal(start_service, config, interval, field):
    svc = start_service(processes="cleaner", env={"CLEANER_INTERVAL": interval})
    assert svc.wait(timeout=20) == 1
    fatal = [l for l in svc.log() if l.msg == "cleaner interval must be positive"]
    assert len(fatal) == 1, svc.log_text()
    assert fatal[0].level == "FATAL" and fatal[0].fields["interval"] == field
    assert lines(svc, "start cleaner") == []


def test_zero_factor_never_trims_an_account_over_quota(start_service, config):
    (held,) = seed(start_service, config, ["alice"])
    execute(config, ("UPDATE al SET limit_bytes = 1 WHERE account_name = 'alice'", ()))
    svc = start_service(processes="cleaner", env={"CLEANER_FACTOR": "0", "CLEANER_INTERVAL": "1s"})
    skipped = wait_lines(svc, "cleaner factor must be positive, quota trimming skipped", n=2, timeout=15)
    assert {l.level for l in skipped} == {"ERROR"}
    assert skipped[0].fields["factor"] == 0
    assert lines(svc, "cleaning account") == []
    assert db_rows(config, "SELECT email_id FROM eh") == [(held,)]
    assert file_of(config, held).exists()
    assert svc.stop() == 0


def test_folder_step_keeps_the_root_directories_with_files_and_the_spool(start_service, config):
    root = str(config.storage_dir) + "/"
    config.set("Storage.RootDir", root)
    config.set("Cleaner.RootDir", root)
    config.set("Server.RspamdToken", TOKEN)
    storage = Path(root)
    (storage / "ab" / "cd").mkdir(parents=True)
    (storage / "ij").mkdir()
    (storage / "ef" / "gh").mkdir(parents=True)
    (storage / "ef" / "gh" / ("e" * 36)).write_bytes(b"x")

    svc = start_service(processes="apiServer,cleaner", env={"CLEANER_INTERVAL": "25h"})
    svc.wait_for_tcp()
    assert (storage / "spool").is_dir()
    start = svc.wait_for_log("start cleaner")
    assert start.fields["interval"] == 25 * HOUR * 1000
    finished = svc.wait_for_log("cleanEmptyFolders finished successfully", timeout=25)
    assert 9.5 <= (log_time(finished) - log_time(start)).total_seconds() <= 15

    assert not (storage / "ab").exists()
    assert not (storage / "ij").exists()
    assert (storage / "ef" / "gh" / ("e" * 36)).is_file()
    assert storage.is_dir() and (storage / "spool").is_dir()
    removed = {l.fields["path"] for l in lines(svc, "removed empty directory")}
    assert removed == {root + "ab/cd", root + "ab", root + "ij"}
    # Saves still find their spool.
    store(config, "alice")
    assert db_rows(config, "SELECT count(*) FROM eh") == [(1,)]
    assert svc.stop() == 0
