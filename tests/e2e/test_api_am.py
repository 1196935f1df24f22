"""The activity-monitor routes against the binary: the verdict, the sender-limit notification, the white list and
the limits."""

import json
import signal
import socket
import sqlite3
import time
from datetime import datetime

from apihelpers import am_rows
from fakes.notifier_daemon import NotifierDaemon
from fakes.stat_server import StatServer
from jobhelpers import posts, use_stat_server, write_identifiers
from svhelpers import http_tcp, http_unix

PREFIX = "/quarantine/api/v1"
AUTH = {"Authorization": "Bearer e2e-rspamd-token"}
ALL_PLUGINS = ["pbl", "spbl", "whitelist", "rate", "age", "burst"]


def verdict(config, body):
    return http_tcp(config.tcp_port, "POST", PREFIX + "/zavozedi", body=body, headers=AUTH)


def sender_req(sender="carol@acme.test", rcpt=1, account="acme", domain="acme.test"):
    return {"accounts": [{"name": account, "sender_info": [{"domain_name": domain}]}],
            "auth_name": sender, "rcpt_count": rcpt}


def script_req(script, account="acme"):
    return {"accounts": [{"name": account}], "script_name": script, "rcpt_count": 1}


def by_key(resp):
    """The answer's hits by (type, name); an object listed twice fails."""
    out = {}
    for e in resp.json()["zavozedi"]:
        key = (e["type"], e["name"])
        assert key not in out, resp.body
        out[key] = [(h["name"], h["result"]) for h in e["hits"]]
    return out


def lines(svc, msg):
    return [l for l in svc.log() if l.msg == msg]


def wait_lines(svc, msg, n=1, timeout=20):
    svc.wait_for(lambda: len(lines(svc, msg)) >= n, timeout=timeout, what=f"{n} x {msg!r}")
    return lines(svc, msg)


def failed_with(svc, error, status):
    """Waits for the route chain's log line of a failed request with this error text and status."""
    svc.wait_for(lambda: any(l.fields.get("error") == error and l.fields.get("status") == status
                             for l in lines(svc, "request failed")), timeout=10, what=f"request failed: {error}")


def log_time(line):
    return datetime.strptime(line.time, "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


def set_defaults(config, **limits):
    body = {"account": 0, "domain": 0, "limit_mode": 1, "script": 0, "sender_email": 0, **limits}
    r = http_unix(config.socket_path, "POST", PREFIX + "/so/limits/defaults", body=body)
    assert r.status == 200, r


def start_api(start_service):
    svc = start_service(processes="apiServer")
    svc.wait_for_socket()
    svc.wait_for_tcp()
    return svc


def notifier_config(config, interval="1s"):
    config.set("Notifications.Enabled", True).set("Notifications.Interval", interval)
    config.set("Zavozedi.Plugins", ["rate"])
    sock = config.base / "run" / "sv-notifier.sock"
    sock.parent.mkdir(parents=True, exist_ok=True)
    return sock


# ---------------------------------------------------------------------------------------------------------------
# The chain's configuration


def test_plugin_configuration(config, start_service):
    config.set("Zavozedi.Plugins", ["pbl", "PBL"])
    svc = start_service(processes="apiServer")
    assert svc.wait(timeout=30) == 1
    fatal = lines(svc, "error initializing API server")
    assert len(fatal) == 1 and fatal[0].level == "FATAL"
    assert fatal[0].fields["error"] == 'unknown zavozedi plugin name "PBL"'

    config.set("Zavozedi.Plugins", ["burst", "pbl", "burst"])
    config.log_path.unlink()
    svc = start_api(start_service)
    created = wait_lines(svc, "zavozedi created")
    assert created[0].fields["plugins"] == ["burst", "pbl", "burst"]
    assert svc.stop() == 0


# ---------------------------------------------------------------------------------------------------------------
# The verdict


def test_verdict_without_plugins(config, start_service):
    config.set("Zavozedi.Plugins", [])
    svc = start_api(start_service)
    r = verdict(config, sender_req(rcpt=3))
    assert r.status == 200
    assert r.headers["content-type"] == "application/json"
    assert r.body == b'{\n    "zavozedi": []\n}'
    assert am_rows(config, "SELECT ham_count, spam_count FROM so_stats") == [(3, 0)] * 3

    r = verdict(config, sender_req(rcpt=0))
    assert (r.status, r.body) == (400, b"")
    failed_with(svc, "wrong count '0' in zavozedi request", 400)
    r = verdict(config, "not json")
    assert (r.status, r.body) == (400, b"")
    r = verdict(config, "")
    assert (r.status, r.body) == (400, b"")
    failed_with(svc, "failed to parse body: EOF", 400)
    # An integer field takes no float.
    assert verdict(config, {**sender_req(), "rcpt_count": 3.0}).status == 400
    assert verdict(config, {"accounts": [], "rcpt_count": 1}).status == 500
    failed_with(svc, "empty accounts map", 500)
    two = {"accounts": [{"name": "bob", "sender_info": [{"domain_name": "a.test"}, {"domain_name": "b.test"}]}],
           "auth_name": "x@a.test", "rcpt_count": 1}
    assert verdict(config, two).status == 500
    failed_with(svc, "2 is a wrong sender info map size for the sender email payload", 500)
    assert len(am_rows(config, "SELECT * FROM so_stats")) == 3
    assert am_rows(config, "SELECT account_name FROM so_accounts") == [("acme",)]
    assert am_rows(config, "SELECT sender_email FROM so_sender_emails") == [("carol@acme.test",)]
    assert svc.stop() == 0


def test_six_plugins(config, start_service):
    config.set("Zavozedi.Plugins", ALL_PLUGINS)
    svc = start_api(start_service)
    before = time.time()
    r = verdict(config, sender_req())
    assert r.status == 200
    hits = by_key(r)
    assert set(hits) == {("sender_email", "carol@acme.test"), ("account", "acme"), ("domain", "acme.test")}
    for key, got in hits.items():
        assert [h[0] for h in got] == ["spbl", "age"], key
        assert got[0][1] == 0
        assert before - 2 <= got[1][1] <= time.time() + 2
        # The age is written in digits, never as a float.
        assert f'"result": {int(got[1][1])}' in r.text()

    (sid,) = am_rows(config, "SELECT id FROM so_sender_emails WHERE sender_email = 'carol@acme.test'")[0]
    am_rows(config, "INSERT INTO so_stats (so_id, ham_count, spam_count) VALUES " +
            ",".join(["(?, 1, 0)"] * 4 + ["(?, 0, 1)"] * 6), [sid] * 10)
    r = verdict(config, sender_req())
    assert r.status == 200
    sender = by_key(r)[("sender_email", "carol@acme.test")]
    assert [h[0] for h in sender] == ["pbl", "spbl", "age"]
    assert sender[0][1] == sender[1][1] == 0.5454545454545454
    assert b'"result": 0.5454545454545454' in r.body

    # Back to 5 spam rows: 10 messages in all, no share over everything, half in the last hour.
    am_rows(config, "DELETE FROM so_stats WHERE id IN (SELECT id FROM so_stats WHERE so_id = ? AND spam_count = 1 "
            "LIMIT 1)", [sid])
    am_rows(config, "DELETE FROM so_stats WHERE id IN (SELECT id FROM so_stats WHERE so_id = ? AND ham_count = 1 "
            "LIMIT 1)", [sid])
    r = verdict(config, sender_req())
    sender = by_key(r)[("sender_email", "carol@acme.test")]
    assert [h[0] for h in sender] == ["spbl", "age"]
    assert sender[0][1] == 0.5

    # A white-listed domain: one hit, on the domain only (an object stored by this very verdict is read from the
    # list only by the next one).
    assert verdict(config, sender_req("dave@wl.test", domain="wl.test", account="wlacc")).status == 200
    r = http_unix(config.socket_path, "POST", PREFIX + "/whitelist/sender/add",
                  body=[{"type": "domain", "value": "wl.test"}])
    assert r.status == 200
    hits = by_key(verdict(config, sender_req("dave@wl.test", domain="wl.test", account="wlacc")))
    assert ("whitelist", 1) in hits[("domain", "wl.test")]
    for key, got in hits.items():
        if key != ("domain", "wl.test"):
            assert "whitelist" not in [h[0] for h in got], key

    # A script never gets a white-list hit, even of a listed account or script name.
    assert verdict(config, script_req("run.php", account="wlacc")).status == 200
    for kind in ("account", "script"):
        assert http_unix(config.socket_path, "PUT", f"{PREFIX}/so/x/{kind}/whitelist",
                         body={"name": "run.php" if kind == "script" else "wlacc", "whitelisted": True}).status == 200
    hits = by_key(verdict(config, script_req("run.php", account="wlacc")))
    assert set(hits) == {("script", "run.php"), ("account", "wlacc")}
    for got in hits.values():
        assert "whitelist" not in [h[0] for h in got]
    assert svc.stop() == 0


# ---------------------------------------------------------------------------------------------------------------
# Sender limits and the notifier daemon


def test_limit_exceeded_reaches_the_daemon(config, start_service):
    sock = notifier_config(config, interval="4s")
    with NotifierDaemon(sock, config.base / "notifier") as daemon, StatServer() as stat_server:
        write_identifiers(config)
        use_stat_server(config, stat_server)
        svc = start_service(processes="apiServer,stat")
        svc.wait_for_socket()
        svc.wait_for_tcp()
        set_defaults(config, sender_email=1)
        assert by_key(verdict(config, sender_req())) == {}
        r = verdict(config, sender_req())
        assert r.status == 200
        assert r.json() == {"zavozedi": [{"hits": [{"name": "rate", "result": 1}], "name": "carol@acme.test",
                                          "type": "sender_email"}]}
        (sid,) = am_rows(config, "SELECT id FROM so_sender_emails WHERE sender_email = 'carol@acme.test'")[0]
        assert [row[0] for row in am_rows(config, "SELECT so_id FROM so_rate_limited")] == [sid]
        warn = lines(svc, "limit exceeded")
        assert len(warn) == 1 and warn[0].level == "WARN"
        assert warn[0].fields["causeSo"] == "sender_email"

        svc.wait_for(lambda: daemon.messages(), timeout=20, what="a notification")
        assert daemon.messages() == [
            b'{"message_type":"SVLimit","params":{"subject":"Sender limit exceeded for the sender_email",'
            b'"limits":[{"account":"acme","domain":"acme.test","sender":"carol@acme.test","limit":1}]}}']
        sent = wait_lines(svc, "notification sent successfully")
        assert sent[0].fields == {"component": "slNotifier", "subject": "Sender limit exceeded for the sender_email",
                                  "count": 1}

        # Just after a send: two scripts over their limits fall into the next interval, one message.
        set_defaults(config, script=1)
        for script in ("b.php", "a.php"):
            assert by_key(verdict(config, script_req(script))) == {}
            assert by_key(verdict(config, script_req(script))) == {("script", script): [("rate", 1)]}
        svc.wait_for(lambda: len(daemon.messages()) == 2, timeout=20, what="the group notification")
        assert daemon.messages()[1] == (
            b'{"message_type":"SVLimit","params":{"subject":"Sender limit exceeded for the group of objects",'
            b'"limits":[{"account":"acme","domain":"","sender":"b.php","limit":1},'
            b'{"account":"acme","domain":"","sender":"a.php","limit":1}]}}')

        # Each sent batch is one API-call sample, beside the routed requests'.
        def notification_samples():
            samples = [x for req in posts(stat_server, "SV_ZQ_API_CALLS") for x in json.loads(req.body)["payload"]]
            return [x for x in samples if x["http_method"] == "NOTIFICATION"]

        svc.wait_for(lambda: len(notification_samples()) == 2, timeout=20, what="two notification samples")
        got = notification_samples()
        assert [(x["endpoint"], x["status_code"], x["user_name"], x["duration"]) for x in got] == [
            (str(sock), 200, "", 0)] * 2
        assert [x["params"] for x in got] == [
            {"count": 1, "subject": "Sender limit exceeded for the sender_email"},
            {"count": 2, "subject": "Sender limit exceeded for the group of objects"}]
        assert svc.stop() == 0
        assert len(daemon.messages()) == 2


def test_no_daemon_three_attempts_then_failure(config, start_service):
    notifier_config(config)
    svc = start_api(start_service)
    set_defaults(config, sender_email=1)
    verdict(config, sender_req())
    r = verdict(config, sender_req())
    # The verdict never waits for the notifier.
    assert r.status == 200 and by_key(r) == {("sender_email", "carol@acme.test"): [("rate", 1)]}
    assert len(lines(svc, "failed to send notification")) <= 1

    failed = wait_lines(svc, "notification failed", timeout=30)
    attempts = lines(svc, "failed to send notification")
    assert len(attempts) == 3
    sock = config.data["Notifications"]["SocketPath"]
    for a in attempts:
        assert a.level == "ERROR"
        assert a.fields["error"].startswith(f"failed to create socket connection to {sock}: ")
    times = [log_time(l) for l in attempts + failed]
    for earlier, later in zip(times, times[1:]):
        assert 4.5 <= later - earlier <= 8, times
    assert failed[0].fields["key"] == "sender_email:acme:acme.test:carol@acme.test"
    assert failed[0].fields["error"].startswith("failed to send notification after 3 retries: ")
    assert failed[0].fields["payload"] == [{"account": "acme", "domain": "acme.test", "sender": "carol@acme.test",
                                            "limit": 1}]
    assert svc.stop() == 0


def test_daemon_that_never_reads(config, start_service):
    sock = notifier_config(config)
    with NotifierDaemon(sock, config.base / "notifier", stall=True):
        svc = start_api(start_service)
        set_defaults(config, sender_email=1)
        verdict(config, sender_req())
        verdict(config, sender_req())
        wait_lines(svc, "notification sent successfully")
        assert lines(svc, "failed to send notification") == []

        # A sender with a long name: one message well beyond the socket's buffer (212992 bytes by default).
        long_sender = "x" * 400000 + "@acme.test"
        verdict(config, sender_req(long_sender))
        assert verdict(config, sender_req(long_sender)).status == 200
        first = wait_lines(svc, "failed to send notification", timeout=30)[0]
        assert first.fields["error"] == f"failed to write to the socket {sock}: i/o timeout"
        # The write gave up after its own deadline, not at once.
        started = [l for l in lines(svc, "limit exceeded")][-1]
        assert log_time(first) - log_time(started) >= 4.5

        # A stop during the retry pause ends the process without waiting for the other attempts.
        stopped_at = time.monotonic()
        assert svc.stop(sig=signal.SIGTERM, timeout=10) == 0
        assert time.monotonic() - stopped_at < 4.5
        assert len(lines(svc, "failed to send notification")) == 1
        assert lines(svc, "notification failed") == []


# ---------------------------------------------------------------------------------------------------------------
# Notifier settings at start-up


def test_notifier_settings(config, start_service):
    def start_with(**settings):
        for k, v in settings.items():
            config.set(f"Notifications.{k}", v)
        if config.log_path.exists():
            config.log_path.unlink()
        svc = start_service(processes="none")
        svc.wait_for_log("quarantine is starting")
        return svc

    svc = start_with(Enabled=True, ScriptPath="/nonexistent", Interval="1s")
    err = lines(svc, "failed to stat notification script file, notifications won't be working")
    assert len(err) == 1 and err[0].level == "ERROR"
    assert err[0].fields["path"] == "/nonexistent"
    assert "no such file or directory" in err[0].fields["error"]
    assert lines(svc, "notifier initialized") == []
    assert svc.stop() == 0

    svc = start_with(Enabled=False, ScriptPath="")
    assert len(lines(svc, "use NoOpNotifier")) == 1
    assert lines(svc, "notifier initialized") == []
    assert svc.stop() == 0

    svc = start_with(Enabled=True, Interval=0)
    start = [l for l in wait_lines(svc, "start") if l.fields.get("method") == "worker"]
    assert len(start) == 1 and start[0].fields["interval"] == "45m0s"
    assert svc.stop() == 0


# ---------------------------------------------------------------------------------------------------------------
# The administrator's routes


def test_whitelist_and_limit_routes(config, start_service):
    config.set("Zavozedi.Plugins", [])
    svc = start_api(start_service)
    items = [{"type": "email", "value": "a@x.test"}, {"type": "email", "value": ""},
             {"type": "domain", "value": "x.test"}]
    r = http_unix(config.socket_path, "POST", PREFIX + "/whitelist/sender/add", body=items)
    assert r.status == 500
    failed_with(svc, "whitelist operation failed: empty name", 500)
    wbl = "SELECT so_type, so_name, list_type, expiration_date FROM so_white_black_list ORDER BY so_name"
    assert am_rows(config, wbl) == [("sender_email", "a@x.test", 1, 1893456000), ("domain", "x.test", 1, 1893456000)]
    r = http_unix(config.socket_path, "GET", PREFIX + "/whitelist/sender")
    assert r.status == 200
    assert r.json() == {"emails": ["a@x.test"], "domains": ["x.test"]}
    assert http_unix(config.socket_path, "POST", PREFIX + "/whitelist/sender/remove",
                     body=[items[0], items[2]]).status == 200
    r = http_unix(config.socket_path, "GET", PREFIX + "/whitelist/sender")
    assert (r.status, r.body) == (200, b"{}")
    assert http_unix(config.socket_path, "POST", PREFIX + "/whitelist/sender/add",
                     body=[{"type": "email", "value": "b@x.test"}, {"type": "script", "value": "s"}]).status == 400
    failed_with(svc, "invalid type script for s", 400)
    assert am_rows(config, wbl) == []
    assert http_unix(config.socket_path, "POST", PREFIX + "/whitelist/sender/add", body=[]).status == 200
    assert http_unix(config.socket_path, "POST", PREFIX + "/whitelist/sender/drop", body=[]).status == 400
    failed_with(svc, "unknonwn whitelist operation drop", 400)
    assert http_unix(config.socket_path, "GET", PREFIX + "/whitelist/recipient").status == 400
    failed_with(svc, "wrong path, unknown parameter recipient in the path", 400)

    assert verdict(config, sender_req()).status == 200
    (acc_id,) = am_rows(config, "SELECT id FROM so_accounts WHERE account_name = 'acme'")[0]

    def put(kind, body, id_=acc_id):
        return http_unix(config.socket_path, "PUT", f"{PREFIX}/so/{id_}/{kind}/limit", body=body)

    def stored():
        return am_rows(config, "SELECT limits FROM so_accounts")[0][0]

    assert put("account", {"limit": 5}).status == 200
    assert stored() == 5
    set_defaults(config, account=7)
    assert put("account", {"limit": 7}).status == 200
    assert stored() == -1
    assert put("account", {"limit": -2}).status == 400
    failed_with(svc, "limit must be a positive integer, got - -2", 400)
    assert put("nosuch", {"limit": 1}).status == 400
    failed_with(svc, "unknown sender object type", 400)
    assert put("account", {"limit": 1}, id_="no-such-id").status == 400
    failed_with(svc, "sender object does not exist", 400)
    assert put("account", {"limit": 3.0}).status == 400
    assert put("account", "").status == 400
    failed_with(svc, "missing body", 400)
    assert stored() == -1
    assert put("account", "null").status == 200
    assert stored() == 0

    def wl(kind, body):
        return http_unix(config.socket_path, "PUT", f"{PREFIX}/so/{acc_id}/{kind}/whitelist", body=body)

    assert wl("sender_email", {"name": "carol@acme.test"}).status == 400
    failed_with(svc, "empty whitelisted field for sender object", 400)
    assert wl("nosuch", {"name": "acme", "whitelisted": True}).status == 500
    failed_with(svc, "failed to update whitelisted: 0 is unsupported sender object type", 500)
    assert wl("sender_email", {"name": "carol@acme.test", "whitelisted": True}).status == 200
    assert http_unix(config.socket_path, "GET", PREFIX + "/whitelist/sender").json() == {"emails": ["carol@acme.test"]}
    assert wl("sender_email", {"name": "carol@acme.test", "whitelisted": False}).status == 200
    assert am_rows(config, wbl) == []

    def post(body):
        return http_unix(config.socket_path, "POST", PREFIX + "/so/limits/defaults", body=body)

    assert post({"account": -1, "domain": 0, "limit_mode": 1, "script": 0, "sender_email": 0}).status == 400
    failed_with(svc, "limit must be a positive integer, got - v1.LimitsDefault{Account:-1, Domain:0, LimitMode:1, "
                     "Script:0, SenderEmail:0}", 400)
    r = post({"account": 0, "domain": 2, "limit_mode": 7, "script": 0, "sender_email": 0})
    assert r.status == 200
    assert r.body == (b'{\n    "account": 0,\n    "domain": 2,\n    "limit_mode": 7,\n    "script": 0,\n'
                      b'    "sender_email": 0\n}')
    assert http_unix(config.socket_path, "GET", PREFIX + "/so/limits/defaults").json() == {
        "account": 0, "domain": 2, "limit_mode": 1, "script": 0, "sender_email": 0}
    assert svc.stop() == 0


def test_verdict_of_a_client_gone_away_is_499(config, start_service):
    config.set("Zavozedi.Plugins", ["rate"])
    svc = start_api(start_service)
    # The database is locked, so the analysis waits inside the plug-in while the client gives up.
    conn = sqlite3.connect(config.storage_dir / "am.db", timeout=10, isolation_level=None)
    try:
        conn.execute("BEGIN IMMEDIATE")
        body = json.dumps(sender_req()).encode()
        with socket.create_connection(("127.0.0.1", config.tcp_port), timeout=10) as s:
            s.sendall(b"POST " + PREFIX.encode() + b"/zavozedi HTTP/1.1\r\nHost: x\r\n"
                      b"Authorization: Bearer e2e-rspamd-token\r\nContent-Type: application/json\r\n"
                      b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            svc.wait_for_log("zavozedi")
        failed_with(svc, "zavozedi failed: plugin rate failed: se populate failed: context canceled", 499)
    finally:
        conn.execute("ROLLBACK")
        conn.close()
    assert am_rows(config, "SELECT COUNT(*) FROM so_stats") == [(0,)]
    assert svc.stop() == 0
