"""What a flood of refused or junk requests costs the log, as an unprivileged local user against the binary started
under an open files limit of 2048: lines a second, not lines a request. And a verdict too large for any message is
refused before it costs the database anything, while the others are answered."""

import http.client
import json
import socket
import threading

import pytest

from apihelpers import (PREFIX, TOKEN, am_rows, db_rows, lines, ostrel, read_answer, refused_over_socket, store_headers,
                        wait_lines)
from svhelpers import UnixHTTPConnection, http_tcp, run_as

NOFILE = 2048
KIB, MIB = 1 << 10, 1 << 20
# The allowance of "request failed" lines of one peer: a burst, then a few a second.
PEER_BURST, PEER_PER_SECOND = 20, 5
URI_BYTES, ERROR_BYTES = 256, 512


@pytest.fixture
def api(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    # The level a service runs at: debug would write a line per request by design.
    config.set("Logger.Level", "info")
    svc = start_service(processes="apiServer", nofile=NOFILE)
    svc.wait_for_socket()
    svc.wait_for_tcp()
    return svc


def refused_over_tcp(port, name, n, conns=4):
    """n requests without the token on conns kept connections at once: the statuses seen."""
    request = f"GET {PREFIX}/accounts/{name}/emails HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    statuses, errors = set(), []

    def one(count):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                for _ in range(count):
                    s.sendall(request)
                    statuses.add(read_answer(s)[0])
        except OSError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=one, args=(n // conns,)) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise AssertionError(errors[:3])
    return sorted(statuses)


def cut_marker(n):
    return f"\u2026({n} bytes)"


def test_refused_requests_write_a_few_lines_a_second(api, config, test_user):
    svc, uid, gid = api, test_user[1], test_user[2]
    name = "a" * (4 * KIB)
    uri_len = len(PREFIX) + len("/accounts/") + len(name) + len("/emails")
    before = config.log_path.stat().st_size
    # 401 over TCP (no identity there); 403 on the socket, whose text repeats the account name.
    for how, status, n, call in (
            ("tcp", 401, 10_000, lambda: refused_over_tcp(config.tcp_port, name, 10_000)),
            ("unix", 403, 2_000, lambda: refused_over_socket(str(config.socket_path), name, 2_000, kept=True))):
        assert run_as(uid, gid, call, timeout=300) == [status], how
        failed = wait_lines(svc, "request failed", n=PEER_BURST, status=status)
        # The burst, then a few a second: far fewer than the requests.
        assert len(failed) < n // 20, f"{how}: {len(failed)} lines for {n} requests"
        for line in failed:
            uri = line.fields["URI"]
            assert uri.endswith(cut_marker(uri_len)) and len(uri.encode()) <= URI_BYTES + 24, uri
            assert len(line.fields["error"].encode()) <= ERROR_BYTES + 24, line.fields["error"]
    grown = config.log_path.stat().st_size - before
    assert grown < MIB, f"the log grew by {grown} bytes"
    refusal = lines(svc, "request failed", status=403)[0].fields["error"]
    assert refusal.startswith("accountName and userName are not equal: 'aaaa"), refusal


def put_emails(path, account, query):
    """PUT .../emails with this query over the socket: (status, body)."""
    c = UnixHTTPConnection(path, timeout=120)
    c.request("PUT", f"{PREFIX}/accounts/{account}/emails?{query}")
    r = c.getresponse()
    out = (r.status, r.read().decode())
    c.close()
    return out


def store(config, account):
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(account=account), headers=store_headers())
    assert r.status == 201, r


def test_junk_ids_are_no_lookups_and_no_lines(api, config, test_user):
    svc, (user, uid, gid) = api, test_user
    path = str(config.socket_path)
    store(config, user)
    store(config, user)
    held = sorted(r[0] for r in db_rows(config, "SELECT email_id FROM eh"))
    assert len(held) == 2
    unknown = "0badc0de-0000-4000-8000-000000000000"
    junk = "&".join(["ids=x"] * 100_000)
    before = config.log_path.stat().st_size

    cases = (
        # (operation, ids, status, body): the answers the Part gives, each id tried.
        ("delete", junk, 500, ""),
        ("release", junk, 422, ""),
        ("release", junk + f"&ids={unknown}", 422, ""),
        ("delete", f"ids={held[0]}&{junk}&ids={unknown}", 207,
         {"successItemCount": 1, "failItemCount": 100_001, "total": 100_002}),
    )
    for op, ids, status, body in cases:
        got = run_as(uid, gid, lambda: put_emails(path, user, f"operation={op}&{ids}"), timeout=180)
        assert got[0] == status, (op, got)
        assert (json.loads(got[1]) if body else got[1]) == body, (op, got)

    assert sorted(r[0] for r in db_rows(config, "SELECT email_id FROM eh")) == held[1:]
    wait_lines(svc, "request failed", status=500)
    grown = config.log_path.stat().st_size - before
    assert grown < 64 * KIB, f"the log grew by {grown} bytes"
    assert wait_lines(svc, "request failed", status=500)[0].fields["error"] == \
        "failed to delete all of the 100000 emails"
    # The one unknown identifier was looked up, and is the one failure logged by itself.
    assert [l.fields["emailID"] for l in lines(svc, "failed to delete email")] == [unknown]
    assert lines(svc, "failed to delete more emails") == []


def verdict(port, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        c.request("POST", PREFIX + "/zavozedi", body=json.dumps(body),
                  headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def forwarded(accounts, senders_each, tag="t"):
    return {"forwarded": True, "rcpt_count": 1,
            "accounts": [{"name": f"{tag}{a}", "sender_info": [
                {"domain_name": f"{tag}{a}.test", "mail_from": f"s{i}@{tag}{a}.test"} for i in range(senders_each)]}
                for a in range(accounts)]}


def test_a_verdict_naming_more_than_a_message_can_is_refused_while_others_answer(api, config):
    svc, port = api, config.tcp_port
    # 100 forwarding accounts with a sender each (300 objects), one account with 150 senders (301): analysed.
    for body, status in ((forwarded(100, 1, "a"), 200), (forwarded(1, 150, "b"), 200), (forwarded(1, 151, "c"), 400)):
        assert verdict(port, body)[0] == status, json.dumps(body)[:200]
    wait_lines(svc, "request failed", status=400, error="wrong sender objects count '303' in zavozedi request")
    senders_before = am_rows(config, "SELECT count(*) FROM so_sender_emails")[0][0]
    assert senders_before == 250

    huge = forwarded(1, 100_000)
    stop, refused, others = threading.Event(), [], []

    def flood():
        while not stop.is_set():
            refused.append(verdict(port, huge)[0])

    floods = [threading.Thread(target=flood) for _ in range(2)]
    for t in floods:
        t.start()
    try:
        for i in range(40):
            body = {"accounts": [{"name": "acme", "sender_info": [{"domain_name": "acme.test"}]}],
                    "auth_name": f"u{i % 4}@acme.test", "rcpt_count": 1}
            others.append(verdict(port, body)[0])
    finally:
        stop.set()
        for t in floods:
            t.join()
    assert others == [200] * 40
    assert refused and set(refused) == {400}, refused
    # The refused ones made no sender object: only acme's four senders are new.
    assert am_rows(config, "SELECT count(*) FROM so_sender_emails")[0][0] == senders_before + 4
    wait_lines(svc, "request failed", status=400, error="wrong sender objects count '200001' in zavozedi request")
