"""Held messages over the API against the binary: the spam filter stores them over TCP, root and the test user
search, read, delete and release them over the socket; cut streams; the reports of failed identity requests."""

import socket
import sqlite3
import time

import pytest

from apihelpers import PREFIX, TOKEN, db_rows, lines, ostrel, start_api, store_headers, wait_lines
from fakes.sentry_fake import SentryFake
from svhelpers import http_tcp, http_unix


@pytest.fixture
def api(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    return start_api(start_service, config)


def store(config, **kw):
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(**kw), headers=store_headers())
    assert r.status == 201, r
    assert r.body == b""
    assert "content-type" not in r.headers


def ids_of(config, account):
    return [row[0] for row in db_rows(config, "SELECT email_id FROM ea WHERE account_name = ? ORDER BY email_id",
                                      (account,))]


def root(config, method, path):
    return http_unix(config.socket_path, method, PREFIX + path)


def test_store_makes_one_row(api, config):
    store(config)
    assert db_rows(config, "SELECT count(*) FROM eh") == [(1,)]
    assert ids_of(config, "svtestuser")


def test_root_search_and_direction(api, config):
    store(config, account="svtestuser", direction="out")
    store(config, account="otheracct", direction="in")
    every = root(config, "GET", "/accounts/root/emails")
    assert every.status == 200
    body = every.json()
    assert body["max_count"] == 2
    assert {e["account_name"] for e in body["items"]} == {"svtestuser", "otheracct"}
    assert root(config, "GET", "/accounts/root/emails?direction=sideways").status == 500
    incoming = root(config, "GET", "/accounts/root/emails?direction=IN").json()
    assert [e["account_name"] for e in incoming["items"]] == ["otheracct"]
    mine = root(config, "GET", "/accounts/root/emails?account_name=svtestuser").json()
    assert [e["account_name"] for e in mine["items"]] == ["svtestuser"]


def test_test_users_own_messages_only(api, config, test_user):
    name = test_user[0]
    store(config, account=name)
    store(config, account="otheracct")
    other_id = ids_of(config, "otheracct")[0]

    def user(method, path):
        return http_unix(config.socket_path, method, PREFIX + f"/accounts/{name}" + path, as_user=test_user)

    listed = user("GET", "/emails?account_name=otheracct").json()
    assert [e["account_name"] for e in listed["items"]] == [name]
    assert user("GET", f"/emails/{other_id}").status == 404
    bogus = user("PUT", "/emails?operation=bogus")
    assert (bogus.status, bogus.body) == (200, b"")
    assert user("PUT", "/emails?ids=x&operation=Delete").status == 400
    assert user("PUT", "/emails?ids=u1&ids=u2&ids=u3&operation=delete").status == 500
    assert user("PUT", "/emails?ids=u1&operation=release").status == 422
    assert user("PUT", f"/emails?ids={other_id}&operation=delete").status == 500
    assert ids_of(config, "otheracct") == [other_id]


def operator_exec(config, sql, args=()):
    """One statement as an operator's sqlite3 runs it on the index, committed."""
    conn = sqlite3.connect(config.storage_dir / config.data["Storage"]["QuarantineIndexName"], timeout=10,
                           isolation_level=None)
    try:
        conn.execute(sql, args)
    finally:
        conn.close()


def test_a_message_moved_by_replace_leaves_its_old_account(api, config, test_user):
    name = test_user[0]
    store(config, account=name)
    moved = ids_of(config, name)[0]
    page = f"/accounts/{name}/emails?order_by=received_date-"
    mine = http_unix(config.socket_path, "GET", PREFIX + page, as_user=test_user).json()
    assert ([e["email_id"] for e in mine["items"]], mine["max_count"]) == ([moved], 1)
    # An administrator's repair by the row's rowid: REPLACE removes the old row without its delete triggers.
    operator_exec(config, "REPLACE INTO ea (rowid, email_id, account_name) SELECT rowid, email_id, 'otheracct' "
                          "FROM ea WHERE email_id = ?", (moved,))
    for order in ("received_date-", "subject+", "email_id-", "sender+", "recipient-", ""):
        got = http_unix(config.socket_path, "GET", PREFIX + f"/accounts/{name}/emails?order_by={order}",
                        as_user=test_user).json()
        assert (got["items"], got["max_count"]) == ([], 0), order
    theirs = root(config, "GET", "/accounts/root/emails?account_name=otheracct&order_by=received_date-").json()
    assert ([(e["email_id"], e["account_name"]) for e in theirs["items"]], theirs["max_count"]) == \
        ([(moved, "otheracct")], 1)


def test_a_damaged_kept_row_shows_no_other_accounts_message(api, config, test_user):
    name = test_user[0]
    store(config, account="otheracct")
    # The other account's kept keys copied as the user's, and a count that lets the page be walked.
    operator_exec(config, "INSERT INTO email_keys (account_name, email_id, direction, received_date, subject, sender, "
                          "recipient, complete, account_row) SELECT ?, email_id, direction, received_date, subject, "
                          "sender, recipient, complete, account_row FROM email_keys WHERE account_name = 'otheracct'",
                  (name,))
    operator_exec(config, "INSERT OR REPLACE INTO email_counts (account_name, direction, n) VALUES (?, 1, 1)", (name,))
    for order in ("received_date-", "subject+", "email_id-", "sender+", "recipient-"):
        got = http_unix(config.socket_path, "GET", PREFIX + f"/accounts/{name}/emails?order_by={order}",
                        as_user=test_user).json()
        # The page is short; the count is the kept one.
        assert (got["items"], got["max_count"]) == ([], 1), order


def test_delete_of_two_one_real(api, config):
    store(config, account="svtestuser")
    real = ids_of(config, "svtestuser")[0]
    r = root(config, "PUT", f"/accounts/svtestuser/emails?ids={real}&ids=nosuchid&operation=delete")
    assert r.status == 207
    assert r.headers["content-type"] == "application/json"
    assert r.body == b'{\n    "successItemCount": 1,\n    "failItemCount": 1,\n    "total": 2\n}'
    assert ids_of(config, "svtestuser") == []
    assert wait_lines(api, "not all messages has been proceeded")


def test_bad_limit_and_raw_flag(api, config):
    store(config, account="svtestuser")
    r = root(config, "GET", "/accounts/root/emails?limit=abc")
    assert r.status == 200
    assert len(wait_lines(api, "failed to convert param to int", param="limit")) == 1
    email_id = ids_of(config, "svtestuser")[0]
    with_raw = root(config, "GET", f"/accounts/svtestuser/emails/{email_id}?raw=TRUE").json()
    assert "raw" in with_raw
    assert with_raw["header"]["Subject"] == ["hi"]
    without = root(config, "GET", f"/accounts/svtestuser/emails/{email_id}?raw=1").json()
    assert "raw" not in without
    assert "body" in without
    # Later requests never add to the one line of the bad limit.
    assert len(lines(api, "failed to convert param to int")) == 1


def _cut_stream():
    """A stream that ends inside a container: the subject's value is cut short."""
    full = ostrel(subject="s" * 100)
    subject = full.index(b"s" * 100)
    return full[:subject + 50]


def test_cut_stream_with_the_client_gone_is_499(api, config):
    cut = _cut_stream()
    s = socket.create_connection(("127.0.0.1", config.tcp_port))
    s.sendall((f"POST {PREFIX}/emails HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
               f"Content-Type: application/octet-stream\r\nContent-Length: {len(cut) + 1000}\r\n\r\n").encode() + cut)
    time.sleep(0.3)
    s.close()
    failed = wait_lines(api, "request failed", status=499)
    assert "unexpected EOF" in failed[0].fields["error"]
    assert db_rows(config, "SELECT count(*) FROM eh") == [(0,)]


def test_cut_stream_in_a_complete_body_is_500(api, config):
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=_cut_stream(), headers=store_headers())
    assert r.status == 500
    assert "unexpected EOF" in wait_lines(api, "request failed", status=500)[0].fields["error"]


def test_reports_of_tcp_identity_requests_carry_no_secrets(start_service, config):
    with SentryFake() as collector:
        config.set("Sentry.Enabled", True).set("Sentry.Dsn", collector.dsn()).set("Server.RspamdToken", TOKEN)
        svc = start_api(start_service, config)
        for i in range(2):
            r = http_tcp(config.tcp_port, "GET", PREFIX + f"/accounts/x/emails?token={TOKEN}&n={i}",
                         headers={"Authorization": f"Bearer {TOKEN}", "Cookie": f"session={TOKEN}",
                                  "X-Echo": TOKEN})
            assert r.status == 401
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            identity = [e for e in collector.envelopes() if "wrong connection type" in str(e.items)]
            if len(identity) >= 2:
                break
            time.sleep(0.1)
        time.sleep(0.5)
        envelopes = collector.envelopes()
        identity = [e for e in envelopes if "wrong connection type" in str(e.items)]
        assert len(identity) == 2
        for env in envelopes:
            text = str(env.items)
            assert TOKEN not in text
            assert "authorization" not in text.lower()
            assert "cookie" not in text.lower()
    # Nor do the log lines of those requests, debug included.
    assert wait_lines(svc, "got request")
    assert TOKEN not in svc.log_text() + svc.stdout() + svc.stderr()
