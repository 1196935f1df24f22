"""What the service keeps on disk is its own: after a start under umask 022 and one store, nothing under the storage
root, in the spool or in the log can be read by a local user; files that others could read before are tightened at
start with a warning each; and a database file deleted under the running service makes stores fail (the spam filter
keeps the message) instead of answering 201 for rows nobody will see again."""

import os
import stat
import subprocess

import pytest

from apihelpers import PREFIX, TOKEN, lines, ostrel, start_api, store_headers, wait_lines
from svhelpers import http_tcp, http_unix, parse_log

TIGHTENED = "file was open to other users, its mode is now 0600"


@pytest.fixture(autouse=True)
def _needs_root():
    if os.geteuid() != 0:
        pytest.skip("these tests run as root: the service does, and they act as another local user")


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.fixture
def api_factory(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    return lambda: start_api(start_service, config)


def store(config, **kw):
    return http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(**kw), headers=store_headers())


def as_user(user, argv):
    """argv run as the unprivileged user: CompletedProcess."""
    _, uid, gid = user

    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)

    return subprocess.run(argv, capture_output=True, text=True, preexec_fn=drop, timeout=30)


def entries(*roots):
    out = []
    for root in roots:
        out.append(root)
        for dirpath, dirnames, filenames in os.walk(root):
            out += [os.path.join(dirpath, n) for n in dirnames + filenames]
    return out


def message_files(root):
    return [p for p in entries(str(root)) if len(os.path.basename(p)) == 36 and os.path.isfile(p)]


def test_nothing_is_readable_by_another_user(umask_022, api_factory, config, test_user):
    api = api_factory()
    assert store(config, account=test_user[0], subject="secret subject").status == 201
    storage = config.storage_dir
    spool = storage.parent / "spool"
    db = storage / "quarantine.db"
    assert (storage / "quarantine.db-wal").exists()  # the write-ahead log is there while the service runs

    found = entries(str(storage), str(spool))
    assert len(message_files(storage)) == 1
    for p in found + [str(config.log_path)]:
        st = os.lstat(p)
        want = 0o700 if stat.S_ISDIR(st.st_mode) else 0o600
        assert stat.S_IMODE(st.st_mode) == want, f"{p}: {oct(st.st_mode)}"
    # The paths above the tree stay passable: the socket's directory is beside it.
    assert stat.S_IMODE(os.stat(config.base / "run").st_mode) & 0o005 == 0o005

    # As that user: no database, no log, no message; the socket still serves.
    r = as_user(test_user, ["sqlite3", "-readonly", str(db), "SELECT subject FROM eh"])
    assert r.returncode != 0 and "secret subject" not in r.stdout, r
    r = as_user(test_user, ["cat", str(config.log_path)])
    assert r.returncode != 0 and r.stdout == "", r
    # Even with the directories opened up, the files themselves refuse.
    for d in entries(str(storage)):
        if os.path.isdir(d):
            os.chmod(d, 0o755)
    r = as_user(test_user, ["sqlite3", "-readonly", str(db), "SELECT subject FROM eh"])
    assert r.returncode != 0 and "secret subject" not in r.stdout, r
    r = as_user(test_user, ["cat", message_files(storage)[0]])
    assert r.returncode != 0, r
    assert http_unix(config.socket_path, "GET", "/health", as_user=test_user).status == 200
    assert lines(api, TIGHTENED) == []


def test_files_open_to_others_are_tightened_at_start(umask_022, api_factory, config, start_service):
    api = api_factory()
    assert store(config).status == 201
    assert api.stop() == 0
    db = config.storage_dir / "quarantine.db"
    os.chmod(db, 0o644)
    os.chmod(config.log_path, 0o644)

    api = api_factory()
    for p in (db, config.log_path):
        assert stat.S_IMODE(os.stat(p).st_mode) == 0o600, p
    got = {(l.fields["file"], l.fields["oldMode"]) for l in wait_lines(api, TIGHTENED, n=2)}
    assert got == {(str(db), "0644"), (str(config.log_path), "0644")}
    assert all(l.level == "WARN" for l in lines(api, TIGHTENED))
    assert len(lines(api, TIGHTENED)) == 2
    # Nothing lost: the message stored before is still held.
    r = http_unix(config.socket_path, "GET", PREFIX + "/accounts/root/emails")
    assert r.json()["max_count"] == 1


def test_a_log_file_another_user_made_is_refused_untouched(umask_022, api_factory, config, test_user):
    # The log's directory is one the user may write into; he makes the file first, readable by all.
    logs = config.base / "logs"
    logs.mkdir()
    os.chown(logs, test_user[1], test_user[2])
    log = logs / "quarantine.log"
    r = as_user(test_user, ["sh", "-c", f"umask 022 && echo 'his own line' > '{log}'"])
    assert r.returncode == 0, r
    before = os.stat(log)
    config.set("Logger.OutputPaths", [str(log)])

    api = api_factory()
    assert store(config, account=test_user[0], subject="secret subject").status == 201
    # The logger in use goes on (standard output), its line naming the file and its owner.
    refused = [l for l in parse_log(api.stdout()) if l.msg == "failed to init logger, going to use default"]
    assert [l.fields for l in refused] == [
        {"error": f'open sink "{log}": owned by uid {test_user[1]}, not by the service\'s uid 0'}], api.stdout()
    assert "secret subject" not in log.read_text()
    assert api.stop() == 0
    after = os.stat(log)
    assert (after.st_uid, after.st_mode, after.st_size, after.st_mtime_ns) == (
        before.st_uid, before.st_mode, before.st_size, before.st_mtime_ns)
    assert log.read_text() == "his own line\n"
    r = as_user(test_user, ["cat", str(log)])
    assert r.returncode == 0 and r.stdout == "his own line\n", r


def test_a_deleted_database_fails_stores_until_the_restart(api_factory, config):
    api = api_factory()
    assert store(config, subject="before").status == 201
    db = config.storage_dir / "quarantine.db"
    db.unlink()
    moved = f"database file {db} has been moved or deleted"
    for n in range(3):
        r = store(config, subject=f"after {n}")
        assert r.status == 500, r
    assert moved in api.log_text()
    # Nothing of the refused stores reached the tree.
    assert len(message_files(config.storage_dir)) == 1
    assert api.stop() == 0

    # The spam filter kept what got 500 and sends it again; everything that got 201 from here on is there.
    api = api_factory()
    told_stored = 0
    for n in range(3):
        if store(config, subject=f"after {n}").status == 201:
            told_stored += 1
    assert told_stored == 3
    r = http_unix(config.socket_path, "GET", PREFIX + "/accounts/root/emails")
    assert sorted(e["subject"] for e in r.json()["items"]) == ["after 0", "after 1", "after 2"]
    assert moved not in api.log_text().split("EmailController initialized")[-1]
