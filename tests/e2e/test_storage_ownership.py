"""What the service may take for its own at start: the spool beside the storage root (only the leftovers of its own
saves go, a spool holding anything else refuses the start), the storage root (one service per root), the socket path
(a live socket is never taken over); and defaults that would make the cleaner delete everything."""

import http.client
import os
import shutil
import socket
import sqlite3
import stat
import threading
import time
import uuid
from pathlib import Path

import pytest

import svhelpers
from apihelpers import PREFIX, TOKEN, db_rows, lines, ostrel, start_api, store_headers, wait_lines
from svhelpers import Config, Service, http_tcp, http_unix, tree

ADVICE = "give the storage root a parent directory of its own, for example /var/lib/sv-quarantine/quarantine"
CTRL_FATAL = "error initializing email controller"


def use_root(config, root):
    config.set("Storage.RootDir", str(root)).set("Cleaner.RootDir", str(root))


def store(config, account="alice"):
    return http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(account=account),
                    headers=store_headers())


def fatal(svc, msg):
    found = [l for l in svc.log() if l.msg == msg]
    assert len(found) == 1 and found[0].level == "FATAL", svc.log_text()
    return found[0]


# ---------------------------------------------------------------------------------------------------------------
# The spool


def foreign_spool(spool):
    """A shared /var/spool as a host has it: other programs' queues and tables, and a name like a leftover."""
    (spool / "cron" / "crontabs").mkdir(parents=True)
    (spool / "cron" / "crontabs" / "root").write_text("0 3 * * * /usr/local/bin/backup\n")
    (spool / "exim4" / "input").mkdir(parents=True)
    (spool / "exim4" / "input" / "1qAbCd-000123-Xy-H").write_text("held by exim\n")
    (spool / "emailctrl123").write_bytes(b"a leftover name among foreign files")


@pytest.mark.parametrize("make, named", [
    (foreign_spool, "cron"),
    (lambda s: (s / "notes.txt").write_text("someone else's"), "notes.txt"),
    (lambda s: (s / ("A" * 8 + "-aaaa-4aaa-8aaa-" + "a" * 12)).write_text("upper-case is no id of ours"), "AAAA"),
    (lambda s: (s / "0badc0de-0000-4000-8000-000000000001").mkdir(), "0badc0de-0000-4000-8000-000000000001"),
    (lambda s: (s / "emailctrl7").symlink_to("/etc/passwd"), "emailctrl7"),
])
def test_a_spool_holding_foreign_files_is_kept_and_the_start_refused(start_service, config, make, named):
    root = config.base / "var" / "quarantine"
    use_root(config, root)
    spool = config.base / "var" / "spool"
    spool.mkdir(parents=True)
    spool.chmod(0o755)
    make(spool)
    before = tree(spool)

    svc = start_service(processes="apiServer")
    assert svc.wait(timeout=30) == 1, svc.log_text()
    err = fatal(svc, CTRL_FATAL).fields["error"]
    assert err.startswith(f"spool directory {spool} holds files the service did not make (") and named in err, err
    assert err.endswith(ADVICE), err
    assert tree(spool) == before
    assert stat.S_IMODE(os.stat(spool).st_mode) == 0o755
    assert not Path(config.socket_path).exists()


def test_a_spool_that_is_a_file_is_kept_and_the_start_refused(start_service, config):
    spool = config.storage_dir.parent / "spool"
    spool.write_text("not a directory")
    svc = start_service(processes="apiServer")
    assert svc.wait(timeout=30) == 1, svc.log_text()
    assert fatal(svc, CTRL_FATAL).fields["error"] == f"spool {spool} is not a directory, and it is not the " \
                                                     f"service's: {ADVICE}"
    assert spool.read_text() == "not a directory"


def test_a_spool_of_the_services_own_leftovers_is_emptied_and_stores_go_on(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    spool = config.storage_dir.parent / "spool"
    spool.mkdir()
    spool.chmod(0o750)  # not the mode the service gives its own: it stays all the same
    leftovers = ["emailctrl1234567890", "emailctrl5", str(uuid.uuid4())]
    for n in leftovers:
        fd = os.open(spool / n, os.O_CREAT | os.O_WRONLY, 0o600)
        os.write(fd, b"half a message")
        os.close(fd)

    svc = start_api(start_service, config)
    assert list(spool.iterdir()) == []
    assert stat.S_IMODE(os.stat(spool).st_mode) == 0o750
    emptied = lines(svc, "removed the leftovers of unfinished saves from the spool")
    assert len(emptied) == 1 and (emptied[0].fields["path"], emptied[0].fields["count"]) == (str(spool), 3)
    assert store(config).status == 201
    assert db_rows(config, "SELECT count(*) FROM eh") == [(1,)]
    assert list(spool.iterdir()) == []
    assert svc.stop() == 0


def test_a_missing_spool_is_made_private(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    svc = start_api(start_service, config)
    spool = config.storage_dir.parent / "spool"
    assert stat.S_IMODE(os.stat(spool).st_mode) == 0o700
    assert store(config).status == 201
    assert svc.stop() == 0
    # The next start finds it as the service left it.
    svc = start_api(start_service, config)
    assert lines(svc, "removed the leftovers of unfinished saves from the spool") == []
    assert svc.stop() == 0


# ---------------------------------------------------------------------------------------------------------------
# Defaults that would delete everything


@pytest.mark.parametrize("setting", ["limit_bytes", "releases_limit"])
@pytest.mark.parametrize("value", [-1, -2])
def test_a_default_below_zero_is_refused(start_service, config, setting, value):
    svc = start_service(processes="apiServer")
    svc.wait_for_socket()
    sent = {"settings": [{"setting": setting, "int_value": value}]}
    r = http_unix(config.socket_path, "POST", PREFIX + "/accounts/settings/default", sent)
    assert (r.status, r.body) == (400, b"")
    got = http_unix(config.socket_path, "GET", PREFIX + "/accounts/settings/default").json()["settings"]
    assert got == [{"setting": "limit_bytes", "int_value": 104857600}, {"setting": "releases_limit", "int_value": 5},
                   {"setting": "incoming_filtration_enabled", "int_value": 1}]
    # 0 stays a valid default; -1 stays "take the default" on an account.
    ok = {"settings": [{"setting": setting, "int_value": 0}]}
    assert http_unix(config.socket_path, "POST", PREFIX + "/accounts/settings/default", ok).status == 200
    assert http_unix(config.socket_path, "PUT", PREFIX + "/accounts/bob/settings", {setting: -1}).status == 200
    assert svc.stop() == 0


def test_a_stored_default_below_zero_makes_the_cleaner_delete_nothing(start_service, config):
    config.set("Server.RspamdToken", TOKEN).set("Cleaner.Interval", "1s")
    svc = start_api(start_service, config)
    accounts = [f"acct{i}" for i in range(4)]
    for a in accounts:
        for _ in range(3):
            assert store(config, a).status == 201
    assert svc.stop() == 0
    db = config.storage_dir / "quarantine.db"
    conn = sqlite3.connect(db)
    with conn:
        conn.execute("UPDATE account_default_settings SET int_value = -1 WHERE setting = 'limit_bytes'")
        conn.execute("UPDATE al SET limit_bytes = -1")  # every account follows the default
    conn.close()

    svc = start_service(processes="apiServer,cleaner")
    warns = wait_lines(svc, "quota below zero, accounts not trimmed: set limit_bytes to 0 or more", n=3, timeout=30)
    assert svc.stop() == 0
    for w in warns:
        assert w.level == "WARN" and w.fields == {"component": "Cleaner", "setting": "limit_bytes",
                                                  "limitBytes": -1, "accounts": 4}, w
    # One line a cycle: each cycle finds both directions with nothing left to trim.
    cycles = len(lines(svc, "nothing to clean"))
    assert cycles % 2 == 0 and len(lines(svc, warns[0].msg)) == cycles // 2
    assert db_rows(config, "SELECT count(*) FROM eh") == [(12,)]
    assert len([p for p in config.storage_dir.rglob("*") if len(p.name) == 36]) == 12


# ---------------------------------------------------------------------------------------------------------------
# One service per storage root and socket


class Stores:
    """Clients that store held messages until stopped; every answer is recorded."""

    def __init__(self, port, clients=4):
        self.port = port
        self.statuses = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(i,), daemon=True) for i in range(clients)]

    def client(self, n):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            while not self.done.is_set():
                conn.request("POST", PREFIX + "/emails", body=ostrel(account=f"load{n}", message=b"x" * 50000),
                             headers=store_headers())
                r = conn.getresponse()
                r.read()
                with self.lock:
                    self.statuses.append(r.status)
        except (OSError, http.client.HTTPException) as e:
            with self.lock:
                self.statuses.append(repr(e))
        finally:
            conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join(timeout=30)

    def count(self):
        with self.lock:
            return len(self.statuses)


@pytest.fixture
def second_config():
    """second_config(**changes): another configuration of the same host with its own files, ports and log, and the
    given keys changed ("Storage_RootDir" for Storage.RootDir)."""
    made = []

    def make(**changes):
        base = svhelpers.make_public_dir("sv-e2e-second-")
        made.append(base)
        port = svhelpers.free_tcp_port()
        other = Config(base=base, tcp_port=port, data=svhelpers.default_config(base, port))
        for key, value in changes.items():
            other.set(key.replace("_", ".", 1), value)
        return other

    yield make
    for base in made:
        shutil.rmtree(base, ignore_errors=True)


def test_a_second_run_on_the_same_root_ends_at_once_and_the_first_stores_on(start_service, config, second_config):
    config.set("Server.RspamdToken", TOKEN)
    first = start_api(start_service, config)
    root = str(config.storage_dir)
    other = second_config(Storage_RootDir=root, Cleaner_RootDir=root)

    with Stores(config.tcp_port) as load:
        while load.count() < 20:
            time.sleep(0.01)
        began = time.monotonic()
        second = start_service(processes=None, cfg=other)
        assert second.wait(timeout=30) == 1, second.log_text()
        assert time.monotonic() - began < 10
        while load.count() < 60:
            time.sleep(0.01)
    err = fatal(second, "storage root is in use by another service").fields["error"]
    assert err == f"{root}/.lock is locked by pid {first.pid}: one service per storage root"
    assert [m for m in (l.msg for l in second.log()) if m == "db connected"] == []
    assert not Path(other.socket_path).exists()

    assert first.running()
    assert set(load.statuses) == {201}, load.statuses
    assert db_rows(config, "SELECT count(*) FROM eh") == [(len(load.statuses),)]
    assert list((config.storage_dir.parent / "spool").iterdir()) == []
    lock = config.storage_dir / ".lock"
    assert stat.S_IMODE(os.stat(lock).st_mode) == 0o600 and lock.read_text() == f"{first.pid}\n"
    assert first.stop() == 0
    # Free again once the first has stopped.
    third = start_service(processes="none", cfg=other)
    third.wait_for_log("quarantine is starting")
    assert third.stop() == 0


def test_the_release_command_runs_beside_the_service(start_service, config):
    first = start_service(processes="apiServer")
    first.wait_for_socket()
    r = svhelpers.run_sv("release", "--email-direction", "out", "--config", first.config_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("Quarantine is empty\n")
    assert first.running()
    assert first.stop() == 0


def test_a_second_run_on_a_live_socket_path_ends_and_the_first_still_answers(start_service, config,
                                                                               second_config):
    first = start_service(processes="apiServer")
    first.wait_for_socket()
    sock = config.socket_path
    inode = os.stat(sock).st_ino
    other = second_config(Server_SocketAddress=sock)

    second = start_service(processes="apiServer", cfg=other)
    assert second.wait(timeout=30) == 1, second.log_text()
    err = fatal(second, "refusing to take over the socket file").fields["error"]
    assert err == (f"a server answers on {sock} (pid {first.pid}): stop it or give Server.SocketAddress another "
                   f"path")
    assert "socket file already exist, removing it" not in [l.msg for l in second.log()]
    assert os.stat(sock).st_ino == inode
    assert http_unix(sock, "GET", "/health").status == 200
    assert first.stop() == 0


def test_a_service_without_the_api_leaves_anothers_socket_on_its_stop(start_service, config, second_config):
    first = start_service(processes="apiServer")
    first.wait_for_socket()
    sock = config.socket_path
    other = second_config(Server_SocketAddress=sock)
    second = start_service(processes="none", cfg=other)
    second.wait_for_log("quarantine is starting")
    assert second.stop() == 0
    left = [l for l in second.log() if l.msg == "socket file belongs to another running server, left in place"]
    assert len(left) == 1 and left[0].level == "WARN" and left[0].fields == {"path": sock, "pid": first.pid}
    assert http_unix(sock, "GET", "/health").status == 200
    assert first.stop() == 0
