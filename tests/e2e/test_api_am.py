"""The activity-monitor routes against the binary: the verdict, the sender-limit notification, the white list and
the limits."""

import sqlite3

import pytest

from fakes.notifier_daemon import NotifierDaemon
from svhelpers import http_tcp, http_unix

PREFIX = "/quarantine/api/v1"
AUTH = {"Authorization": "Bearer e2e-rspamd-token"}

# Written while the binary could not be linked; drop this marker once they have run green against it.
pytestmark = pytest.mark.skip(reason="not yet run against the built binary")


def verdict(config, body):
    return http_tcp(config.tcp_port, "POST", PREFIX + "/zavozedi", body=body, headers=AUTH)


def sender_req(sender="carol@acme.test", rcpt=1):
    return {"accounts": [{"name": "acme", "sender_info": [{"domain_name": "acme.test"}]}],
            "auth_name": sender, "rcpt_count": rcpt}


def am_rows(config, sql):
    conn = sqlite3.connect(config.storage_dir / "am.db")
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


def test_unknown_plugin_ends_the_start(config, start_service):
    config.set("Zavozedi.Plugins", ["pbl", "PBL"])
    svc = start_service(processes="apiServer")
    assert svc.wait(timeout=30) == 1
    fatal = [l for l in svc.log() if l.msg == "error initializing API server"]
    assert len(fatal) == 1
    assert fatal[0].fields["error"] == 'unknown zavozedi plugin name "PBL"'


def test_verdict_without_plugins(config, start_service):
    config.set("Zavozedi.Plugins", [])
    svc = start_service(processes="apiServer")
    svc.wait_for_tcp()
    r = verdict(config, sender_req(rcpt=3))
    assert r.status == 200
    assert r.headers["content-type"] == "application/json"
    assert r.body == b'{\n    "zavozedi": []\n}'
    assert am_rows(config, "SELECT ham_count FROM so_stats") == [(3,), (3,), (3,)]

    r = verdict(config, sender_req(rcpt=0))
    assert r.status == 400 and r.body == b""
    assert verdict(config, "not json").status == 400
    assert verdict(config, {"accounts": [], "rcpt_count": 1}).status == 500
    two = {"accounts": [{"name": "acme", "sender_info": [{"domain_name": "a"}, {"domain_name": "b"}]}],
           "auth_name": "x@a", "rcpt_count": 1}
    assert verdict(config, two).status == 500
    assert len(am_rows(config, "SELECT * FROM so_stats")) == 3
    assert svc.stop() == 0


def test_limit_exceeded_reaches_the_daemon(config, start_service):
    sock = config.base / "run" / "sv-notifier.sock"
    sock.parent.mkdir(parents=True, exist_ok=True)
    with NotifierDaemon(sock, config.base / "notifier") as daemon:
        config.set("Notifications.Enabled", True).set("Notifications.Interval", "1s")
        config.set("Zavozedi.Plugins", ["rate"])
        svc = start_service(processes="apiServer")
        svc.wait_for_tcp()
        r = http_unix(config.socket_path, "POST", PREFIX + "/so/limits/defaults",
                      body={"account": 0, "domain": 0, "limit_mode": 1, "script": 0, "sender_email": 1})
        assert r.status == 200
        assert verdict(config, sender_req()).status == 200
        r = verdict(config, sender_req())
        assert r.status == 200
        assert r.json() == {"zavozedi": [{"hits": [{"name": "rate", "result": 1}], "name": "carol@acme.test",
                                          "type": "sender_email"}]}
        svc.wait_for(lambda: daemon.messages(), timeout=20, what="a notification")
        assert daemon.messages()[0] == (
            b'{"message_type":"SVLimit","params":{"subject":"Sender limit exceeded for the sender_email",'
            b'"limits":[{"account":"acme","domain":"acme.test","sender":"carol@acme.test","limit":1}]}}')
        assert svc.stop() == 0


def test_whitelist_and_limit_routes(config, start_service):
    config.set("Zavozedi.Plugins", [])
    svc = start_service(processes="apiServer")
    svc.wait_for_socket()
    items = [{"type": "email", "value": "a@x.test"}, {"type": "email", "value": ""},
             {"type": "domain", "value": "x.test"}]
    r = http_unix(config.socket_path, "POST", PREFIX + "/whitelist/sender/add", body=items)
    assert r.status == 500
    assert sorted(am_rows(config, "SELECT so_name, list_type, expiration_date FROM so_white_black_list")) == [
        ("a@x.test", 1, 1893456000), ("x.test", 1, 1893456000)]
    r = http_unix(config.socket_path, "GET", PREFIX + "/whitelist/sender")
    assert r.status == 200
    assert r.json() == {"emails": ["a@x.test"], "domains": ["x.test"]}
    assert http_unix(config.socket_path, "POST", PREFIX + "/whitelist/sender/remove",
                     body=[items[0], items[2]]).status == 200
    assert http_unix(config.socket_path, "GET", PREFIX + "/whitelist/sender").json() == {}
    assert http_unix(config.socket_path, "POST", PREFIX + "/whitelist/sender/add",
                     body=[{"type": "script", "value": "s"}]).status == 400
    assert http_unix(config.socket_path, "GET", PREFIX + "/whitelist/recipient").status == 400

    assert verdict(config, sender_req()).status == 200
    (acc_id,) = am_rows(config, "SELECT id FROM so_accounts WHERE account_name = 'acme'")[0]
    put = lambda kind, body, id_=acc_id: http_unix(config.socket_path, "PUT", f"{PREFIX}/so/{id_}/{kind}/limit",
                                                  body=body)
    assert put("account", {"limit": 5}).status == 200
    assert am_rows(config, "SELECT limits FROM so_accounts")[0] == (5,)
    assert put("account", {"limit": -2}).status == 400
    assert put("nosuch", {"limit": 1}).status == 400
    assert put("account", {"limit": 1}, id_="no-such-id").status == 400
    assert put("account", "null").status == 200
    assert am_rows(config, "SELECT limits FROM so_accounts")[0] == (0,)

    wl = lambda kind, body: http_unix(config.socket_path, "PUT", f"{PREFIX}/so/{acc_id}/{kind}/whitelist",
                                      body=body)
    assert wl("account", {"name": "acme"}).status == 400
    assert wl("nosuch", {"name": "acme", "whitelisted": True}).status == 500

    post = lambda body: http_unix(config.socket_path, "POST", PREFIX + "/so/limits/defaults", body=body)
    assert post({"account": -1, "domain": 0, "limit_mode": 1, "script": 0, "sender_email": 0}).status == 400
    r = post({"account": 0, "domain": 0, "limit_mode": 7, "script": 0, "sender_email": 0})
    assert r.status == 200 and r.json()["limit_mode"] == 7
    assert http_unix(config.socket_path, "GET", PREFIX + "/so/limits/defaults").json()["limit_mode"] == 1
    assert svc.stop() == 0
