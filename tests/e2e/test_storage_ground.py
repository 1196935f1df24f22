"""The ground the service stands on: a storage root on a disk of its own holds mail (a mount point, or a link onto
another file system), every directory it keeps files under is root's (or refused at start with the path, its owner
and mode, touching nothing under it), the socket is bound and its mode set where no other user can reach, and only an
identifier becomes a path."""

import base64
import os
import sqlite3
import stat
import subprocess
from pathlib import Path
from urllib.parse import quote

import pytest

import svhelpers
from apihelpers import PREFIX, TOKEN, db_rows, ostrel, start_api, store_headers
from svhelpers import http_tcp, http_unix, tree

UNTRUSTED = "refusing a directory another user could replace"


@pytest.fixture(autouse=True)
def token(config):
    config.set("Server.RspamdToken", TOKEN)


def use_root(config, root):
    config.set("Storage.RootDir", str(root)).set("Cleaner.RootDir", str(root))


def store(config, account="alice"):
    return http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(account=account),
                    headers=store_headers())


def stores_and_reads_back(config, account="alice"):
    """One message stored over TCP, found in the index and read back whole over the socket."""
    r = store(config, account)
    assert r.status == 201, r.body
    (email_id,) = [row[0] for row in db_rows(config, "SELECT email_id FROM eh")]
    got = http_unix(config.socket_path, "GET", f"{PREFIX}/accounts/{account}/emails/{email_id}?raw=true")
    assert got.status == 200, got.body
    assert base64.b64decode(got.json()["raw"]) == b"Subject: hi\r\nFrom: a@x.test\r\n\r\nbody\r\n"
    return email_id


def fatal_line(svc, msg=UNTRUSTED):
    assert svc.wait(timeout=30) == 1, svc.log_text()
    found = [l for l in svc.log() if l.msg == msg]
    assert len(found) == 1 and found[0].level == "FATAL", svc.log_text()
    return found[0].fields.get("error", "")


@pytest.fixture
def mounted(workdir):
    """mounted(path): a fresh tmpfs at path (skips when this host lets no test mount); unmounted at the end."""
    done = []

    def mount(path, mode="0755"):
        path.mkdir(parents=True, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=64m,mode={mode}", "tmpfs", str(path)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"mount not permitted here: {r.stderr.strip()}")
        done.append(path)
        return path

    yield mount
    for p in reversed(done):
        subprocess.run(["umount", "-l", str(p)], capture_output=True)


# ---------------------------------------------------------------------------------------------------------------
# A disk of its own


@pytest.mark.parametrize("layout", ["mount point", "link onto another file system"])
def test_a_root_on_a_disk_of_its_own_stores_and_reads_back(layout, config, workdir, mounted, start_service):
    if layout == "mount point":
        root = mounted(workdir / "data" / "quarantine")
    else:
        disk = mounted(workdir / "disk")
        (disk / "quarantine").mkdir(mode=0o700)
        root = workdir / "data" / "quarantine"
        root.parent.mkdir()
        root.symlink_to(disk / "quarantine")
    assert os.stat(root).st_dev != os.stat(workdir).st_dev
    use_root(config, root)
    svc = start_api(start_service, config)
    email_id = stores_and_reads_back(config)
    # The message and its directories are on the disk; the spool beside the root holds nothing once it is stored.
    placed = Path(os.path.realpath(root)) / email_id[:2] / email_id[2:4] / email_id
    assert placed.is_file() and os.stat(placed).st_dev != os.stat(workdir).st_dev
    assert list((workdir / "data" / "spool").iterdir()) == []
    assert not [l for l in svc.log() if l.level in ("ERROR", "FATAL") and "Sorvan" not in l.msg], svc.log_text()


def test_layouts_that_worked_still_store(config, workdir, start_service):
    # Under a root-owned /var/lib-like tree, under /tmp (the default: the workdir is root's under the sticky /tmp), a
    # relative root in a root-owned working directory, and a root's link to a root's directory.
    lib = workdir / "var" / "lib" / "sv-quarantine"
    real = workdir / "srv" / "big" / "quarantine"
    real.mkdir(parents=True)
    (workdir / "links").mkdir()
    (workdir / "links" / "quarantine").symlink_to(real)
    for root in [lib / "quarantine", workdir / "storage", Path("rel") / "quarantine",
                 workdir / "links" / "quarantine"]:
        use_root(config, root)
        cfg_root = config.base / root if not root.is_absolute() else root
        svc = start_api(start_service, config)
        r = store(config)
        assert r.status == 201, (root, r.body, svc.log_text())
        conn = sqlite3.connect(cfg_root / config.data["Storage"]["QuarantineIndexName"], timeout=10)
        assert len(conn.execute("SELECT email_id FROM eh").fetchall()) == 1
        conn.close()
        assert svc.stop() == 0


# ---------------------------------------------------------------------------------------------------------------
# Directories another user controls


def refused_layouts(workdir, uid, gid):
    """(name, storage root, socket path, the path the line must name, the directory that must stay untouched)."""
    def user_dir(p, mode=0o755):
        p.mkdir(parents=True, exist_ok=True)
        os.chown(p, uid, gid)
        p.chmod(mode)
        return p

    out = []
    home = user_dir(workdir / "home" / "u")
    out.append(("root inside a user's directory", home / "quarantine", None, home, home))

    data = workdir / "d1"
    data.mkdir()
    spool = user_dir(data / "spool", 0o700)
    out.append(("a user's spool", data / "quarantine", None, spool, spool))

    data2 = workdir / "d2"
    data2.mkdir()
    theirs = user_dir(workdir / "u2")
    (data2 / "spool").symlink_to(theirs)
    out.append(("a spool linked into a user's directory", data2 / "quarantine", None, theirs, theirs))

    theirs3 = user_dir(workdir / "u3")
    (workdir / "d3").mkdir()
    (workdir / "d3" / "quarantine").symlink_to(theirs3 / "q")
    out.append(("a root linked into a user's directory", workdir / "d3" / "quarantine", None, theirs3, theirs3))

    shared = workdir / "d6" / "quarantine"
    shared.mkdir(parents=True)
    shared.chmod(0o1777)  # sticky: fine above a tree, not as the tree itself
    out.append(("a root others may add names to", shared, None, shared, shared))

    run = workdir / "run-open"
    run.mkdir()
    run.chmod(0o777)  # writable by all, no sticky bit
    out.append(("a socket directory others can write", workdir / "d4" / "quarantine", run / "q.sock", run, run))

    sock = user_dir(workdir / "run-user")
    out.append(("a user's socket directory", workdir / "d5" / "quarantine", sock / "q.sock", sock, sock))
    return out


def test_directories_another_user_controls_are_refused_untouched(config, workdir, test_user, start_service):
    _, uid, gid = test_user
    for i, (name, root, sock, culprit, untouched) in enumerate(refused_layouts(workdir, uid, gid)):
        use_root(config, root)
        config.set("Logger.OutputPaths", [str(workdir / f"service-{i}.log")])
        if sock:
            config.set("Server.SocketAddress", str(sock))
        before = tree(untouched)
        svc = start_service(processes="apiServer")
        err = fatal_line(svc)
        assert str(culprit) in err and f"owned by uid {os.lstat(culprit).st_uid}" in err, (name, err)
        assert f"with mode {stat.S_IMODE(os.lstat(culprit).st_mode):04o}" in err, (name, err)
        assert "chmod go-w" in err, (name, err)
        assert tree(untouched) == before, name
        made_before = name in ("a user's spool", "a root others may add names to")
        assert made_before or not os.path.exists(os.path.realpath(root)), name
        config.set("Server.SocketAddress", str(workdir / "run" / "quarantine.sock"))


def test_the_release_command_refuses_them_too(config, workdir, test_user):
    _, uid, gid = test_user
    home = workdir / "home"
    home.mkdir()
    os.chown(home, uid, gid)
    use_root(config, home / "quarantine")
    r = svhelpers.run_sv("release", "--email-direction", "out", "--config", str(config.write()), cwd=workdir)
    assert r.returncode == 1
    assert "failed to init DB connection: storage root " in r.stderr and str(home) in r.stderr, r.stderr
    assert not (home / "quarantine").exists()


def test_a_relative_path_is_named_as_the_absolute_one(config, workdir, test_user, start_service):
    _, uid, gid = test_user
    home = workdir / "home"
    home.mkdir()
    os.chown(home, uid, gid)
    use_root(config, "home/quarantine")  # relative to the service's working directory, the workdir
    svc = start_service(processes="apiServer")
    err = fatal_line(svc)
    assert err.startswith(f"storage root {workdir}/home/quarantine is under the directory {home}, which is owned by "
                          f"uid {uid} with mode 0755"), err


def test_a_read_only_root_says_so(config, workdir, mounted, start_service):
    root = workdir / "ro" / "quarantine"
    mounted(root)
    subprocess.run(["mount", "-o", "remount,ro", str(root)], check=True)
    use_root(config, root)
    svc = start_service(processes="apiServer")
    err = fatal_line(svc, "storage root is on a read-only file system")
    assert str(root) in err and "read-only file system" in err, err


# ---------------------------------------------------------------------------------------------------------------
# The socket


def test_the_socket_is_every_users_and_a_directory_made_private_is_said(config, workdir, test_user, start_service):
    config.set("Server.SocketAddress", str(workdir / "made" / "sub" / "q.sock"))
    svc = start_service(processes="apiServer", env=None)
    svc.wait_for_socket()
    assert stat.S_IMODE(os.stat(config.socket_path).st_mode) == 0o666
    r = http_unix(config.socket_path, "GET", "/health", as_user=test_user)
    assert r.status == 200
    assert not [l for l in svc.log() if "socket directory made" in l.msg]
    assert svc.stop() == 0


def test_a_socket_directory_the_umask_makes_private_is_logged_once(config, workdir, start_service):
    config.set("Server.SocketAddress", str(workdir / "private" / "q.sock"))
    old = os.umask(0o077)
    try:
        svc = start_service(processes="apiServer")
    finally:
        os.umask(old)
    svc.wait_for_socket()
    made = [l for l in svc.log() if l.msg.startswith("socket directory made without access for other users")]
    assert len(made) == 1 and made[0].level == "WARN", svc.log_text()
    assert made[0].fields["path"] == str(workdir / "private") and made[0].fields["mode"] == "0700"
    assert stat.S_IMODE(os.stat(config.socket_path).st_mode) == 0o666


# ---------------------------------------------------------------------------------------------------------------
# Only an identifier is a path


def seed_rows(config, ids):
    """Index rows of incoming messages of alice under these ids, as a swapped index would carry them (the stored
    message beside them is outgoing: the release command below leaves it alone)."""
    conn = sqlite3.connect(config.storage_dir / config.data["Storage"]["QuarantineIndexName"], timeout=10)
    try:
        with conn:
            for i in ids:
                for t in ("eh", "ea", "er", "es"):
                    conn.execute(f"DELETE FROM {t} WHERE email_id = ?", (i,))
                conn.execute("INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, direction) "
                             "VALUES (?, 1, 'x', 10, 'BAYES', 2)", (i,))
                conn.execute("INSERT INTO ea (email_id, account_name) VALUES (?, 'alice')", (i,))
                conn.execute("INSERT INTO er (email_id, recipient) VALUES (?, 'b@y.test')", (i,))
                conn.execute("INSERT INTO es (email_id, sender) VALUES (?, 'a@x.test')", (i,))
    finally:
        conn.close()


def test_an_index_row_that_is_no_identifier_touches_no_file(config, workdir, start_service):
    victim = workdir / "victim"
    victim.write_text("root's secret\n")
    victim.chmod(0o600)
    svc = start_api(start_service, config)
    real = stores_and_reads_back(config)
    # Deep enough to climb from the tree to / whatever the workdir's depth.
    bad_ids = ["../" * 12 + str(victim).lstrip("/"), real + "/../../../../victim"]
    seed_rows(config, bad_ids)
    for bad in bad_ids:
        q = quote(bad, safe="")
        read = http_unix(config.socket_path, "GET", f"{PREFIX}/accounts/alice/emails/{q}?raw=true")
        assert read.status != 200 and b"root's secret" not in read.body, read.body
        for op in ("release", "delete"):
            r = http_unix(config.socket_path, "PUT", f"{PREFIX}/accounts/alice/emails?ids={q}&operation={op}")
            assert b"root's secret" not in r.body, (op, r.status, r.body)
        assert victim.read_text() == "root's secret\n"
    # The stored message is still there: a bad row takes nothing else with it.
    stored = http_unix(config.socket_path, "GET", f"{PREFIX}/accounts/alice/emails/{real}")
    assert stored.status == 200
    assert svc.stop() == 0

    # The release command and the cleaner meet such rows from the index alone.
    seed_rows(config, bad_ids)
    r = svhelpers.run_sv("release", "--email-direction", "in", "--config", str(config.write()), cwd=workdir)
    assert victim.read_text() == "root's secret\n"
    fails = [l for l in r.stdout.splitlines() if "\tFAIL\t" in l and "wrong hash '" in l]
    assert len(fails) == 2, (r.stdout, r.stderr)
    seed_rows(config, bad_ids)
    config.set("Cleaner.TTLHours", 25).set("Cleaner.Interval", "1s")
    config.set("Logger.OutputPaths", [str(workdir / "cleaner.log")])
    svc = start_service(processes="cleaner")
    svc.wait_for(lambda: len([l for l in svc.log() if l.msg == "failed to remove email file"
                              and "wrong hash '" in l.fields.get("error", "")]) >= 2, timeout=30,
                 what="the cleaner's lines for the rows")
    assert victim.read_text() == "root's secret\n"
    assert db_rows(config, "SELECT count(*) FROM eh WHERE email_id = ?", (real,)) == [(1,)]
    assert svc.stop() == 0
