"""The account, default-settings and server-setting routes against the binary: root's reads and writes of account
settings and of the server defaults, the incoming-filtration file F shared with the product, the daily incoming
statistics, the spam filter's attachment switch, the local users, and who may call what."""

import json
import os
import sqlite3
import subprocess
import threading
import uuid

import pytest

import svhelpers
from fakes.rspamd_fake import RspamdFake
from svhelpers import http_tcp, http_unix

PREFIX = "/quarantine/api/v1"


class Api:
    """The running service with the fake spam-filter controller: requests over its socket, its database and F."""

    def __init__(self, config, svc, rspamd):
        self.config = config
        self.svc = svc
        self.rspamd = rspamd
        self.db_path = config.storage_dir / config.data["Storage"]["QuarantineIndexName"]
        self.incoming = config.base / "incoming.json"

    def root(self, method, path, body=None, headers=None):
        return http_unix(self.config.socket_path, method, PREFIX + path, body=body, headers=headers)

    def user(self, who, method, path, body=None):
        return http_unix(self.config.socket_path, method, PREFIX + path, body=body, as_user=who)

    def tcp(self, method, path):
        return http_tcp(self.config.tcp_port, method, PREFIX + path)

    def rows(self, sql, args=()):
        conn = sqlite3.connect(self.db_path, timeout=10)
        try:
            with conn:
                return conn.execute(sql, args).fetchall()
        finally:
            conn.close()

    def al(self, name):
        return self.rows("SELECT limit_bytes, releases_limit, incoming_filtration_enabled FROM al "
                         "WHERE account_name = ?", (name,))

    def hold(self, account, direction="out", size=10):
        """One held message as a store leaves it: index rows, the account's usage and its file."""
        email_id = str(uuid.uuid4())
        code = {"out": 1, "in": 2}[direction]
        col = "used_bytes_out" if direction == "out" else "used_bytes_in"
        conn = sqlite3.connect(self.db_path, timeout=10)
        try:
            with conn:
                conn.execute("INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, direction) "
                             "VALUES (?, 1700000000, 's', ?, 'R', ?)", (email_id, size, code))
                conn.execute("INSERT INTO es (email_id, sender) VALUES (?, 'a@x.test')", (email_id,))
                conn.execute("INSERT INTO er (email_id, recipient) VALUES (?, 'b@y.test')", (email_id,))
                conn.execute("INSERT INTO ea (email_id, account_name) VALUES (?, ?)", (email_id, account))
                conn.execute("INSERT INTO ast (account_name, state) SELECT ?, 'active' "
                             "WHERE NOT EXISTS (SELECT 1 FROM ast WHERE account_name = ?)", (account, account))
                conn.execute("INSERT OR IGNORE INTO al (account_name, limit_bytes, used_bytes_out, used_bytes_in) "
                             "VALUES (?, -1, 0, 0)", (account,))
                conn.execute(f"UPDATE al SET {col} = {col} + ? WHERE account_name = ?", (size, account))
        finally:
            conn.close()
        path = self.file_of(email_id)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"x" * size)
        return email_id

    def file_of(self, email_id):
        return self.config.storage_dir / email_id[:2] / email_id[2:4] / email_id


@pytest.fixture
def user(test_user):
    """The unprivileged test user; making one takes root."""
    return test_user


@pytest.fixture(autouse=True)
def _needs_root():
    if os.geteuid() != 0:
        pytest.skip("these tests run as root: they create the test user and act as root and as that user")


@pytest.fixture
def api(config, start_service):
    run = config.base / "run"
    run.mkdir(mode=0o755, exist_ok=True)
    sock = run / "rspamd.sock"
    with RspamdFake(str(sock)) as rspamd:
        config.set("Stat.RspamdSocketAddress", str(sock))
        svc = start_service(processes="apiServer")
        svc.wait_for_socket()
        yield Api(config, svc, rspamd)


def body(r):
    return json.loads(r.body)


# ---------------------------------------------------------------------------------------------------------------
# Defaults


def test_defaults(api):
    r = api.root("GET", "/accounts/settings/default")
    assert r.status == 200 and r.headers["content-type"] == "application/json"
    assert r.body == (b'{\n    "settings": [\n        {\n            "setting": "limit_bytes",\n'
                      b'            "int_value": 104857600\n        },\n        {\n'
                      b'            "setting": "releases_limit",\n            "int_value": 5\n        },\n'
                      b'        {\n            "setting": "incoming_filtration_enabled",\n'
                      b'            "int_value": 1\n        }\n    ]\n}')

    sent = {"settings": [{"setting": "releases_limit", "int_value": 0},
                         {"setting": "incoming_filtration_enabled", "int_value": -1},
                         {"setting": "limit_bytes", "int_value": 2048}]}
    r = api.root("POST", "/accounts/settings/default", sent)
    assert r.status == 200
    assert body(r) == sent
    assert api.rows("SELECT int_value FROM account_default_settings WHERE setting = 'limit_bytes'") == [(2048,)]
    assert body(api.root("GET", "/accounts/settings/default"))["settings"][0] == {"setting": "limit_bytes",
                                                                                  "int_value": 2048}


@pytest.mark.parametrize("sent", [
    {"settings": [{"setting": "limit_bytes", "int_value": -2}]},
    {"settings": [{"setting": "limit_bytes", "int_value": -1}]},
    {"settings": [{"setting": "releases_limit", "int_value": -1}, {"setting": "limit_bytes", "int_value": 9}]},
    {"settings": []},
    {"settings": [{"setting": "bogus", "int_value": 1}]},
    "not json",
    "",
])
def test_defaults_refused(api, sent):
    r = api.root("POST", "/accounts/settings/default", sent)
    assert (r.status, r.body) == (400, b"")
    assert api.rows("SELECT int_value FROM account_default_settings WHERE setting = 'limit_bytes'") == [(104857600,)]


# ---------------------------------------------------------------------------------------------------------------
# Account writes


def test_writes(api):
    assert api.root("PUT", "/accounts/n1/settings", {"releases_limit": 0}).status == 200
    assert api.al("n1") == [(-1, -1, -1)]
    assert api.rows("SELECT state FROM ast WHERE account_name = 'n1'") == [("active",)]
    r = api.root("PUT", "/accounts/n1/settings", {"releases_limit": 0})
    assert r.status == 200
    assert api.al("n1") == [(-1, 0, -1)]
    assert body(r)["releases_limit"] == {"value": 0, "default": False}

    table = [
        ({"limit_bytes": -2}, 200, (-1, 0, -1)),
        ({"limit_bytes": "10"}, 400, (-1, 0, -1)),
        ({"limit_bytes": 1.5}, 400, (-1, 0, -1)),
        ('{"limit_bytes": 1} {}', 400, (-1, 0, -1)),
        ("", 400, (-1, 0, -1)),
        ({"limit_bytes": 1000, "releases_limit": None}, 200, (1000, 0, -1)),
        ({}, 200, (1000, 0, -1)),
    ]
    for sent, status, row in table:
        r = api.root("PUT", "/accounts/n1/settings", sent)
        assert r.status == status, sent
        assert api.al("n1") == [row], sent
        if status != 200:
            assert r.body == b"", sent

    r = api.root("PATCH", "/accounts/new/settings/reset")
    assert r.status == 200
    assert body(r) == {"name": "new",
                       "limit_bytes": {"value": 104857600, "default": True},
                       "releases_limit": {"value": 5, "default": True},
                       "incoming_filtration_enabled": {"value": 1, "default": True}}
    assert api.al("new") == [(-1, -1, -1)]


# ---------------------------------------------------------------------------------------------------------------
# Reads and deletes


def test_reads_and_deletes(api):
    r = api.root("GET", "/accounts/ghost/settings")
    assert (r.status, r.body) == (200, b"")
    assert "content-type" not in r.headers
    assert body(api.root("GET", "/accounts")) == {"items": [], "max_count": 0}
    assert api.root("GET", "/accounts").body == b'{\n    "items": [],\n    "max_count": 0\n}'

    api.incoming.write_text('{"state":"enabled","disabled_accounts":["gone"]}')
    f_before = api.incoming.read_bytes()
    gone = [api.hold("gone", "out", 10), api.hold("gone", "in", 20)]
    kept = api.hold("kept")
    r = api.root("GET", "/accounts/gone/settings")
    assert r.status == 200
    item = body(r)["items"][0]
    assert (item["name"], item["used_bytes_out"], item["used_bytes_in"]) == ("gone", 10, 20)
    assert body(r)["max_count"] == 1
    assert body(api.root("GET", "/accounts?order_by=account_name-"))["max_count"] == 2

    assert api.root("DELETE", "/accounts/ghost/settings").status == 200
    assert api.root("DELETE", "/accounts/gone/settings").status == 200
    for table in ("al", "ast", "ea"):
        assert api.rows(f"SELECT account_name FROM {table}") == [("kept",)], table
    assert api.rows("SELECT email_id FROM eh") == [(kept,)]
    assert not any(api.file_of(i).exists() for i in gone)
    assert api.file_of(kept).exists()
    assert api.incoming.read_bytes() == f_before

    # "ast" has no key: a second row makes the account ambiguous.
    api.rows("INSERT INTO ast (account_name, state) VALUES ('kept', 'blocked')")
    r = api.root("GET", "/accounts/kept/settings")
    assert (r.status, r.body) == (500, b"")


# ---------------------------------------------------------------------------------------------------------------
# The incoming-filtration file F


def test_file_follows_the_sent_switch(api):
    f = api.incoming
    f.write_text('{"state":"enabled"}')
    r = api.root("PUT", "/accounts/a/settings", {"incoming_filtration_enabled": 0})
    assert r.status == 200
    assert f.read_bytes() == b'{\n    "state": "enabled",\n    "disabled_accounts": [\n        "a"\n    ]\n}'
    assert body(r)["incoming_filtration_enabled"] == {"value": 0, "default": False}
    assert api.al("a") == [(-1, -1, 0)]

    # Another setting alone leaves F as it is, on the same inode.
    before = os.stat(f)
    assert api.root("PUT", "/accounts/a/settings", {"limit_bytes": 1000}).status == 200
    assert f.read_bytes() == b'{\n    "state": "enabled",\n    "disabled_accounts": [\n        "a"\n    ]\n}'
    assert os.stat(f).st_ino == before.st_ino

    assert api.root("PUT", "/accounts/a/settings", {"incoming_filtration_enabled": 1}).status == 200
    assert f.read_bytes() == b'{\n    "state": "enabled"\n}'


def test_file_keeps_mode_and_owner(api, test_user):
    _, uid, gid = test_user
    f = api.incoming
    f.write_text('{"state":"enabled"}')
    os.chmod(f, 0o640)
    os.chown(f, uid, gid)
    before = os.stat(f)
    assert api.root("PUT", "/accounts/a/settings", {"incoming_filtration_enabled": 0}).status == 200
    after = os.stat(f)
    assert (after.st_mode & 0o7777, after.st_uid, after.st_gid) == (0o640, uid, gid)
    assert after.st_ino != before.st_ino
    assert sorted(p.name for p in f.parent.iterdir() if p.name.startswith(".incoming")) == []
    assert json.loads(f.read_text())["disabled_accounts"] == ["a"]


def test_an_empty_account_name_reaches_no_handler(api):
    f = api.incoming
    f.write_text('{"state":"enabled"}')
    before = os.stat(f)
    for method, path in (("PUT", "/accounts//settings"), ("GET", "/accounts//settings"),
                         ("GET", "/accounts//emails"), ("PUT", "/accounts//emails?ids=x&operation=delete")):
        r = api.root(method, path, {"incoming_filtration_enabled": 0} if method == "PUT" else None)
        assert (r.status, r.body) == (404, b"404 page not found\n"), (method, path)
    assert f.read_bytes() == b'{"state":"enabled"}'
    assert os.stat(f).st_ino == before.st_ino
    assert api.rows("SELECT count(*) FROM al WHERE account_name = ''") == [(0,)]


def test_concurrent_changes_are_all_kept(api):
    api.incoming.write_text('{"state":"enabled"}')
    statuses = []

    def put(i):
        statuses.append(api.root("PUT", f"/accounts/c{i}/settings", {"incoming_filtration_enabled": 0}).status)

    threads = [threading.Thread(target=put, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert statuses.count(200) == 20
    assert sorted(json.loads(api.incoming.read_text())["disabled_accounts"]) == sorted(f"c{i}" for i in range(20))


def test_missing_file_is_never_made(api):
    assert not api.incoming.exists()
    assert api.root("PUT", "/accounts/a/settings", {"incoming_filtration_enabled": 0}).status == 200
    assert not api.incoming.exists()
    r = api.root("GET", "/server/incoming/is-enabled")
    assert r.body == b'{\n    "is_enabled": false\n}'
    api.incoming.write_text('{"state":"enabled"}')
    assert body(api.root("GET", "/server/incoming/is-enabled")) == {"is_enabled": True}


def test_garbage_in_the_file_stops_the_service(api):
    api.incoming.write_text("garbage\n")
    r = api.root("GET", "/server/incoming/is-enabled")
    assert (r.status, r.body) == (500, b"")
    api.svc.wait(timeout=30)  # the service stops on its own
    text = api.svc.log_text() + api.svc.stdout()
    assert "unmarshal incoming config failed: " in text
    assert "content: garbage" in text


# ---------------------------------------------------------------------------------------------------------------
# Daily incoming statistics


def test_statistics(api):
    r = api.root("GET", "/server/incoming/stat")
    assert r.body == b'{\n    "items": [],\n    "max_count": 7\n}'
    api.rows("INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES "
             "('u1', 'a.com', 2, 3), ('u1', 'b.com', 1, 1)")
    r = api.root("GET", "/server/incoming/stat?with_accounts=true&since_days=0")
    got = body(r)
    assert got["max_count"] == 0
    assert len(got["items"]) == 1
    day = got["items"][0]
    assert (day["spam"], day["ham"], day["total"], day["domains"]) == (3, 4, 7, [])
    assert day["accounts"] == [{"name": "u1", "total": 5, "ham": 3, "spam": 2},
                               {"name": "u1", "total": 2, "ham": 1, "spam": 1}]
    assert day["date"] % 86400 == 0
    assert list(day) == ["date", "spam", "ham", "accounts", "domains", "total"]
    assert api.root("GET", "/server/incoming/stat?since_days=x").status == 400
    assert body(api.root("GET", "/server/incoming/stat?since_days=30"))["max_count"] == 30

    with_domains = body(api.root("GET", "/accounts/u1/incoming-stat?with_domains=true"))
    assert list(with_domains) == ["account", "items", "max_count"]
    assert with_domains["account"] == "u1"
    assert [d["name"] for d in with_domains["items"][0]["domains"]] == ["a.com", "b.com"]
    assert body(api.root("GET", "/accounts/u1/incoming-stat?with_domains=True"))["items"][0]["domains"] == []


# ---------------------------------------------------------------------------------------------------------------
# The attachment switch and the users


def test_attachment_switch(api):
    r = api.root("GET", "/settings")
    assert r.status == 200 and body(r) == {"allow_windows_executable_attachments": False}
    sent = '{"allow_windows_executable_attachments": true}'
    r = api.root("PUT", "/settings", sent, headers={"Content-Type": "application/json; charset=utf-8"})
    assert r.status == 200
    assert body(r) == {"allow_windows_executable_attachments": True}
    posts = [q for q in api.rspamd.requests() if q.method == "POST"]
    assert len(posts) == 1 and json.loads(posts[0].body) == {"allow_windows_executable_attachments": True}
    assert body(api.root("GET", "/settings")) == {"allow_windows_executable_attachments": True}

    r = api.root("PUT", "/settings", sent)
    assert (r.status, r.body) == (400, b"")
    assert len([q for q in api.rspamd.requests() if q.method == "POST"]) == 1

    api.rspamd.answer("/plugins/sv/attachment_filter", status=500, body='{"error":"boom"}')
    assert api.root("GET", "/settings").status == 500
    r = api.root("PUT", "/settings", sent, headers={"Content-Type": "application/json"})
    assert (r.status, r.body) == (500, b"")


def test_unix_users(api, test_user):
    name = test_user[0]
    users = body(api.root("GET", "/unix-users"))["items"]
    assert name in users and "root" not in users
    assert users == sorted(users, key=lambda u: u.encode())


# ---------------------------------------------------------------------------------------------------------------
# Access

ROOT_ONLY = [
    ("GET", "/settings"), ("PUT", "/settings"),
    ("GET", "/accounts/settings/default"), ("POST", "/accounts/settings/default"),
    ("GET", "/accounts"), ("GET", "/accounts/{u}/settings"), ("PUT", "/accounts/{u}/settings"),
    ("DELETE", "/accounts/{u}/settings"), ("PATCH", "/accounts/{u}/settings/reset"),
    ("GET", "/unix-users"), ("GET", "/server/incoming/stat"), ("GET", "/server/incoming/is-enabled"),
]


def test_access(api, test_user):
    name = test_user[0]
    for method, path in ROOT_ONLY:
        r = api.user(test_user, method, path.format(u=name), body="{}")
        assert (r.status, r.body) == (403, b""), (method, path)
    r = api.user(test_user, "GET", f"/accounts/{name}/incoming-stat")
    assert r.status == 200 and body(r)["account"] == name
    assert api.user(test_user, "GET", "/accounts/someone-else/incoming-stat").status == 403
    assert api.rows("SELECT COUNT(*) FROM al") == [(0,)]

    for method, path in ROOT_ONLY + [("GET", "/accounts/{u}/incoming-stat")]:
        assert api.tcp(method, path.format(u=name)).status == 401, (method, path)
