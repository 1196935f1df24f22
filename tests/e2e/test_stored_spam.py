"""Stored spam and the activity-monitor counters against the binary: an analysis request with an unbounded recipient
count stored and counted nowhere, the folds after it; an operator's REPLACE with sqlite3 counted right; an am.db of
version 5 whose rows sum past the 64-bit range upgraded."""

import json
import sqlite3
from pathlib import Path

from apihelpers import PREFIX, TOKEN, am_rows, container, lines, ostrel, start_api, store_headers, wait_lines
from svhelpers import http_tcp

AUTH = {"Authorization": f"Bearer {TOKEN}"}
MAX_INT = 2**63 - 1
REPO = Path(__file__).resolve().parents[2]


def analysis(rcpt, sender="carol@acme.test"):
    return {"accounts": [{"name": "acme", "sender_info": [{"domain_name": "acme.test"}]}], "auth_name": sender,
            "rcpt_count": rcpt}


def verdict(config, rcpt=1):
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/zavozedi", body=analysis(rcpt), headers=AUTH)
    assert r.status == 200, r
    return r


MESSAGE = b"Subject: hi\r\nFrom: carol@acme.test\r\n\r\nbody\r\n"


def store_spam(config, rcpt):
    """A held message whose stream carries the analysis request (the sender-object container before the message)."""
    body = ostrel(account="acme", sender="carol@acme.test", message=MESSAGE)
    message = container(0x65, MESSAGE)
    assert body.endswith(message)
    body = body[: -len(message)] + container(0x75, json.dumps(analysis(rcpt))) + message
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=body, headers=store_headers())
    assert r.status == 201, r


# The rows' own aggregate per object and timestamp, each count as its integer value, sums held at the 64-bit range.
ROWS_BY_SECOND = """
SELECT so_id, timestamp, COUNT(*),
       MIN(MAX(SUM(CAST(COALESCE(ham_count, 0) AS REAL)), -9.3e18), 9.3e18),
       MIN(MAX(SUM(CAST(COALESCE(spam_count, 0) AS REAL)), -9.3e18), 9.3e18),
       COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 END)
FROM so_stats WHERE timestamp IS NOT NULL GROUP BY so_id, timestamp ORDER BY so_id, timestamp"""
BUCKETS_BY_SECOND = """
SELECT so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows FROM so_stats_buckets WHERE span = 1
ORDER BY so_id, ts"""


def buckets_match_rows(config):
    """The buckets of single timestamps against the rows (sums compared as exact integers when in range)."""
    want = [(so, ts, n, MAX_INT if h >= 9.2e18 else int(h), MAX_INT if s >= 9.2e18 else int(s), hr, sr)
            for so, ts, n, h, s, hr, sr in am_rows(config, ROWS_BY_SECOND)]
    return am_rows(config, BUCKETS_BY_SECOND) == want


def run_folds(start_service):
    svc = start_service(processes="aggregation")
    for job in ("hourlyAggregation", "dailyAggregation"):
        svc.wait_for(lambda: any(l.fields.get("jobName") == job for l in lines(svc, "next run scheduled")),
                     timeout=40, what=f"the first run of {job}")
    for job in ("hourlyAggregation", "dailyAggregation"):
        assert lines(svc, f"job {job} finished with error") == [], svc.log_text()
    assert svc.stop() == 0


def test_unbounded_count_at_store_is_held_and_counted_nowhere(config, start_service):
    config.set("Server.RspamdToken", TOKEN)
    config.set("Zavozedi.Plugins", ["rate"])
    svc = start_api(start_service, config)
    verdict(config, rcpt=2)
    before = am_rows(config, "SELECT id, so_id, timestamp, ham_count, spam_count FROM so_stats ORDER BY id")
    assert len(before) == 3

    for rcpt in (2**62, 2**62, 1_000_001, 0, -1):
        store_spam(config, rcpt)
    failures = wait_lines(svc, "failed to increment spam", n=5)
    assert [l.fields["error"] for l in failures] == [
        f"wrong count '{n}' in zavozedi request" for n in (2**62, 2**62, 1_000_001, 0, -1)]
    assert am_rows(config, "SELECT id, so_id, timestamp, ham_count, spam_count FROM so_stats ORDER BY id") == before

    # A count in range is counted: each object's ham row becomes a spam row of its count.
    store_spam(config, 1_000_000)
    assert am_rows(config, "SELECT ham_count, spam_count FROM so_stats ORDER BY id") == [(0, 1_000_000)] * 3
    assert len(lines(svc, "failed to increment spam")) == 5
    assert svc.stop() == 0

    # Folded by the hourly and daily jobs at their first runs: both succeed and sum what the rows hold.
    am_rows(config, "UPDATE so_stats SET timestamp = timestamp - 7200")
    run_folds(start_service)
    folded = am_rows(config, "SELECT SUM(spam_count_by_recipients) FROM (SELECT spam_count_by_recipients FROM "
                             "so_sender_emails_stat_daily UNION ALL SELECT spam_count_by_recipients FROM "
                             "so_sender_emails_stat_hourly)")
    assert folded == [(1_000_000,)]


def test_replace_by_sqlite3_is_counted_right(config, start_service):
    config.set("Server.RspamdToken", TOKEN)
    config.set("Zavozedi.Plugins", ["rate"])
    svc = start_api(start_service, config)
    for _ in range(3):
        verdict(config, rcpt=1)
    store_spam(config, 7)
    so_id = am_rows(config, "SELECT id FROM so_sender_emails")[0][0]
    ids = [r[0] for r in am_rows(config, "SELECT id FROM so_stats WHERE so_id = ? ORDER BY id", (so_id,))]

    # An operator's connection, without recursive_triggers: each form of REPLACE over a row that exists.
    conn = sqlite3.connect(config.storage_dir / "am.db", timeout=10, isolation_level=None)
    try:
        conn.execute("INSERT OR REPLACE INTO so_stats (id, so_id, timestamp, ham_count, spam_count) "
                     "VALUES (?, ?, strftime('%s', 'now'), 0, 12)", (ids[0], so_id))
        conn.execute("REPLACE INTO so_stats (id, so_id, timestamp, ham_count, spam_count) "
                     "VALUES (?, ?, strftime('%s', 'now') - 30, 5, 0)", (ids[1], so_id))
        conn.execute("UPDATE OR REPLACE so_stats SET id = ? WHERE id = ?", (ids[1], ids[2]))
        # An ignored insert over an existing row changes nothing.
        conn.execute("INSERT OR IGNORE INTO so_stats (id, so_id, timestamp, ham_count) VALUES (?, ?, 1, 99)",
                     (ids[0], so_id))
    finally:
        conn.close()
    assert am_rows(config, "SELECT COUNT(*) FROM so_stats WHERE so_id = ?", (so_id,)) == [(2,)]
    assert buckets_match_rows(config)
    assert am_rows(config, "SELECT SUM(ham_sum), SUM(spam_sum) FROM so_stats_buckets WHERE so_id = ? AND span = 60",
                   (so_id,)) == am_rows(config, "SELECT SUM(ham_count), SUM(spam_count) FROM so_stats WHERE so_id = ?",
                                        (so_id,))
    verdict(config)
    assert buckets_match_rows(config)
    assert svc.stop() == 0


def test_am_db_of_version_5_with_overflowing_rows_upgrades(config, start_service):
    # An am.db as version 5 left it: files 1 to 5 and their version rows, then rows no sum of 64 bits holds.
    config.storage_dir.mkdir(parents=True, exist_ok=True)
    conn = sqlite3.connect(config.storage_dir / "am.db", isolation_level=None)
    try:
        conn.execute("CREATE TABLE am_goose_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "version_id INTEGER NOT NULL, is_applied INTEGER NOT NULL, "
                     "tstamp TIMESTAMP DEFAULT (datetime('now')))")
        conn.execute("INSERT INTO am_goose_db_version (version_id, is_applied) VALUES (0, 1)")
        for f in sorted((REPO / "migrations" / "am").glob("000[1-5]_*.sql")):
            conn.executescript(f.read_text().split("-- +goose Up", 1)[1])
            conn.execute("INSERT INTO am_goose_db_version (version_id, is_applied) VALUES (?, 1)", (int(f.name[:4]),))
        conn.executemany("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, ?, ?)",
                         [("big", 1000, 2**62, 0), ("big", 1000, 2**62, 1), ("big", 1030, 2**62, 0),
                          ("big", 1031, None, 2**62), ("big", 1031, -5, "text"), ("small", 1000, 3, 0)])
    finally:
        conn.close()

    config.set("Server.RspamdToken", TOKEN)
    svc = start_api(start_service, config)
    newest = max(int(f.name[:4]) for f in (REPO / "migrations" / "am").glob("*.sql"))
    assert am_rows(config, "SELECT MAX(version_id) FROM am_goose_db_version") == [(newest,)]
    assert am_rows(config, "SELECT so_id, span, ts, n_rows, ham_sum, spam_sum, typeof(ham_sum), typeof(spam_sum) "
                           "FROM so_stats_buckets ORDER BY so_id, span, ts") == [
        ("big", 1, 1000, 2, MAX_INT, 1, "integer", "integer"),
        ("big", 1, 1030, 1, 2**62, 0, "integer", "integer"),
        ("big", 1, 1031, 2, -5, 2**62, "integer", "integer"),
        ("big", 60, 960, 2, MAX_INT, 1, "integer", "integer"),
        ("big", 60, 1020, 3, 2**62 - 5, 2**62, "integer", "integer"),
        ("small", 1, 1000, 1, 3, 0, "integer", "integer"),
        ("small", 60, 960, 1, 3, 0, "integer", "integer"),
    ]
    # The bucket that reached the bound is exact again once its big rows go.
    am_rows(config, "DELETE FROM so_stats WHERE so_id = 'big' AND timestamp = 1000 AND spam_count = 0")
    assert am_rows(config, "SELECT n_rows, ham_sum, spam_sum FROM so_stats_buckets WHERE so_id = 'big' AND span = 60 "
                           "AND ts = 960") == [(1, 2**62, 1)]
    verdict(config)
    assert svc.stop() == 0
