"""The aggregated sender-object view (GET /so/stats) against the binary."""

import json
import sqlite3
import time

from svhelpers import http_tcp, http_unix

PREFIX = "/quarantine/api/v1"
AUTH = {"Authorization": "Bearer e2e-rspamd-token"}
ACCOUNT_KEYS = ["domains", "exclusion", "id", "limit", "messages", "name", "quarantined", "rateLimited", "scripts",
                "whitelisted"]
DOMAIN_KEYS = ["account_id", "exclusion", "id", "limit", "messages", "name", "quarantined", "rateLimited",
               "sender_emails", "whitelisted"]
SENDER_KEYS = ["account_id", "domain_id", "exclusion", "id", "limit", "messages", "name", "quarantined",
               "rateLimited", "whitelisted"]


def stats(config, query=""):
    return http_unix(config.socket_path, "GET", PREFIX + "/so/stats" + (("?" + query) if query else ""))


def ordered(body):
    """The answer with every object as a list of (key, value) pairs, so key order can be compared."""
    return json.loads(body, object_pairs_hook=list)


def am_db(config):
    return sqlite3.connect(config.storage_dir / "am.db", timeout=10)


def migrated(config, start_service):
    """Lets the binary create and migrate the databases, then stops it, so the test can seed them."""
    svc = start_service(processes="none")
    svc.wait_for_log("quarantine is starting")
    assert svc.stop() == 0


def serve(config, start_service):
    config.set("Zavozedi.Plugins", [])
    svc = start_service(processes="apiServer")
    svc.wait_for_socket()
    svc.wait_for_tcp()
    return svc


def test_fresh_database_and_both_flags(config, start_service, test_user):
    svc = serve(config, start_service)
    assert http_unix(config.socket_path, "GET", PREFIX + "/so/stats", as_user=test_user).status == 403
    assert http_tcp(config.tcp_port, "GET", PREFIX + "/so/stats").status == 401
    r = stats(config)
    assert r.status == 200
    assert r.headers["content-type"] == "application/json"
    assert r.body == b"[]"

    r = stats(config, "whitelisted_only=true&rate_limited_only=1")
    assert r.status == 200
    assert r.body == b""
    assert "content-type" not in r.headers
    warned = [l for l in svc.log()
              if l.msg == "whitelisted_only and rate_limited_only params can't be used simultaneously"]
    assert len(warned) == 1 and warned[0].level == "WARN"
    assert svc.stop() == 0


def test_two_verdicts_give_the_tree(config, start_service):
    svc = serve(config, start_service)
    req = {"accounts": [{"name": "acme", "sender_info": [{"domain_name": "acme.test"}]}],
           "auth_name": "carol@acme.test", "rcpt_count": 3}
    for _ in range(2):
        assert http_tcp(config.tcp_port, "POST", PREFIX + "/zavozedi", body=req, headers=AUTH).status == 200
    with am_db(config) as db:
        (acc,) = db.execute("SELECT id FROM so_accounts WHERE account_name = 'acme'").fetchone()
        (dom,) = db.execute("SELECT id FROM so_domains WHERE domain_name = 'acme.test'").fetchone()
        (se,) = db.execute("SELECT id FROM so_sender_emails WHERE sender_email = 'carol@acme.test'").fetchone()
    db.close()

    r = stats(config)
    assert r.status == 200
    tree = ordered(r.body)
    assert len(tree) == 1
    account = tree[0]
    assert [k for k, _ in account] == ACCOUNT_KEYS
    a = dict(account)
    assert (a["id"], a["name"], a["messages"], a["quarantined"], a["scripts"]) == (acc, "acme", 2, 0, None)
    assert (a["limit"], a["exclusion"], a["rateLimited"], a["whitelisted"]) == (0, False, False, False)
    assert len(a["domains"]) == 1
    assert [k for k, _ in a["domains"][0]] == DOMAIN_KEYS
    d = dict(a["domains"][0])
    assert (d["id"], d["account_id"], d["name"], d["messages"]) == (dom, acc, "acme.test", 2)
    assert len(d["sender_emails"]) == 1
    assert [k for k, _ in d["sender_emails"][0]] == SENDER_KEYS
    s = dict(d["sender_emails"][0])
    assert (s["id"], s["account_id"], s["domain_id"], s["name"], s["messages"]) == (
        se, acc, dom, "carol@acme.test", 2)

    # Mode 2 counts recipients: two messages to three each.
    r = http_unix(config.socket_path, "POST", PREFIX + "/so/limits/defaults",
                  body={"account": 0, "domain": 0, "limit_mode": 2, "script": 0, "sender_email": 0})
    assert r.status == 200
    tree = stats(config).json()
    assert tree[0]["messages"] == 6
    assert tree[0]["domains"][0]["messages"] == 6
    assert tree[0]["domains"][0]["sender_emails"][0]["messages"] == 6

    # A domain filter that nothing matches leaves the account out.
    assert stats(config, "domain=nomatch").body == b"[]"
    assert stats(config, "account_name=ACM").json()[0]["name"] == "acme"
    assert svc.stop() == 0


def test_paging_and_order(config, start_service):
    migrated(config, start_service)
    now = int(time.time())
    with am_db(config) as db:
        for i in range(120):
            db.execute("INSERT INTO so_accounts (id, account_name) VALUES (?, ?)", (f"id-{i:03}", f"acc{i:03}"))
            # An account is shown with a kept child only: one script each.
            db.execute("INSERT INTO so_scripts (id, account_id, script_name) VALUES (?, ?, 'cron.php')",
                       (f"scr-{i:03}", f"id-{i:03}"))
            for so_id in (f"id-{i:03}", f"scr-{i:03}"):
                db.execute("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, 1, 0)",
                           (so_id, now - 60))
    db.close()
    svc = serve(config, start_service)

    def names(query):
        r = stats(config, query)
        assert r.status == 200, query
        return [a["name"] for a in r.json()]

    assert names("") == [f"acc{i:03}" for i in range(25)]
    assert len(names("limit=101")) == 100
    assert len(names("limit=-1")) == 120
    assert names("offset=110") == [f"acc{i:03}" for i in range(110, 120)]
    assert stats(config, "offset=500").body == b"[]"
    assert names("order_by=whitelisted-&limit=2") == ["acc119", "acc118"]

    assert names("order_by=zzz&limit=1") == ["acc000"]
    warned = [l for l in svc.log() if l.msg == "wrong order by parameter, default will be used"]
    assert len(warned) == 1
    assert warned[0].level == "WARN" and warned[0].fields["orderBy"] == "zzz"

    # An unreadable number is logged and counts as absent.
    assert len(names("limit=lots")) == 25
    assert svc.stop() == 0


def test_sum_past_the_integer_range_saturates(config, start_service):
    migrated(config, start_service)
    now = int(time.time())
    day = time.strftime("%Y-%m-%d", time.gmtime(now))
    with am_db(config) as db:
        db.execute("INSERT INTO so_accounts (id, account_name) VALUES ('id-big', 'big')")
        db.execute("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('id-big', ?, 1, 0)",
                   (now - 60,))
        db.execute("INSERT INTO so_accounts_stat_daily (id, day, ham_count_by_senders, ham_count_by_recipients) "
                   "VALUES ('id-big', ?, ?, ?)", (day, 2**63 - 1, 2**63 - 1))
        db.execute("INSERT INTO so_scripts (id, account_id, script_name) VALUES ('scr-big', 'id-big', 'cron.php')")
        db.execute("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('scr-big', ?, 1, 0)",
                   (now - 60,))
    db.close()
    svc = serve(config, start_service)
    r = stats(config)
    assert r.status == 200, svc.log_text()
    assert [(a["name"], a["messages"], a["scripts"][0]["messages"]) for a in r.json()] == [("big", 2**63 - 1, 1)]
    warned = [l for l in svc.log() if l.msg == "sum of counts saturated at 9223372036854775807"]
    assert len(warned) == 1 and warned[0].level == "WARN", svc.log_text()
    assert (warned[0].fields["table"], warned[0].fields["id"]) == ("so_accounts", "id-big")
    assert svc.stop() == 0


def test_null_counts_count_as_zero_in_both_modes(config, start_service):
    migrated(config, start_service)
    now = int(time.time())
    day = time.strftime("%Y-%m-%d", time.gmtime(now))
    with am_db(config) as db:
        for acc in ("odd", "plain"):
            db.execute("INSERT INTO so_accounts (id, account_name) VALUES (?, ?)", (f"id-{acc}", acc))
            db.execute("INSERT INTO so_scripts (id, account_id, script_name) VALUES (?, ?, 'cron.php')",
                       (f"scr-{acc}", f"id-{acc}"))
            db.execute("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, 1, 0)",
                       (f"scr-{acc}", now - 60))
        # Written by hand: rows whose counts are NULL, in every source of the odd account.
        db.execute("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('id-odd', ?, NULL, NULL)",
                   (now - 60,))
        db.execute("INSERT INTO so_accounts_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, "
                   "ham_count_by_recipients, spam_count_by_recipients) VALUES ('id-odd', ?, NULL, NULL, NULL, NULL)",
                   (day,))
        db.execute("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('id-plain', ?, 2, 0)",
                   (now - 60,))
    db.close()
    svc = serve(config, start_service)
    for mode, plain in ((1, 1), (2, 2)):
        r = http_unix(config.socket_path, "POST", PREFIX + "/so/limits/defaults",
                      body={"account": 0, "domain": 0, "limit_mode": mode, "script": 0, "sender_email": 0})
        assert r.status == 200
        r = stats(config)
        assert r.status == 200, svc.log_text()
        got = {a["name"]: (a["messages"], a["quarantined"]) for a in r.json()}
        assert got == {"odd": (0, 0), "plain": (plain, 0)}, mode
    assert svc.stop() == 0
