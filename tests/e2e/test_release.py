"""The `release` command against the real binary: held messages seeded as rows and files, the fake Exim bound
over /usr/sbin inside a private mount namespace, the fake spam-filter controller and the fake Ostrel node."""

import os
import shutil
import sqlite3
import subprocess
import uuid

import pytest

import svhelpers
from fakes import exim_fake
from fakes.ostrel_fake import OstrelFake
from fakes.rspamd_fake import RspamdFake


_SKIP = exim_fake.bind_problem()
pytestmark = pytest.mark.skipif(_SKIP is not None, reason=_SKIP or "")


def run_release(config_path, *args, env=None, timeout=120):
    """`sv-quarantine release ...` with /usr/sbin replaced by the fake Exim's directory."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
           'dir="$1"; shift; mount --bind "$dir" /usr/sbin && exec "$@"', "sh", exim_fake.EXIM_DIR,
           svhelpers.sv_bin(), "release", "--config", str(config_path), *map(str, args)]
    return subprocess.run(cmd, capture_output=True, text=True, env=full_env, timeout=timeout)


def output(r):
    """The command's own lines on standard output, without the start-up "[INFO]: " lines."""
    return [l for l in r.stdout.splitlines() if not l.startswith("[INFO]: ")]


class Quarantine:
    """The storage root of one test: its databases (migrated by a first run of the binary) and message files."""

    def __init__(self, config):
        self.config = config
        self.root = config.storage_dir
        self.db_path = self.root / config.data["Storage"]["QuarantineIndexName"]

    def connect(self):
        return sqlite3.connect(self.db_path, timeout=10)

    def file_of(self, email_id):
        return self.root / email_id[:2] / email_id[2:4] / email_id

    def hold(self, account, direction, sender, recipients, message):
        """Seeds one held message the way a store leaves it: index rows, the account's usage, the file."""
        email_id = str(uuid.uuid4())
        size = len(message)
        code = {"out": 1, "in": 2}[direction]
        with self.connect() as db:
            db.execute("INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, direction) "
                       "VALUES (?, 1700000000, 'seeded', ?, 'BAYES', ?)", (email_id, size, code))
            db.execute("INSERT INTO script_info (email_id, script_header, script_domain, script_path) "
                       "VALUES (?, '', '', '')", (email_id,))
            db.execute("INSERT INTO es (email_id, sender) VALUES (?, ?)", (email_id, sender))
            for r in recipients:
                db.execute("INSERT INTO er (email_id, recipient) VALUES (?, ?)", (email_id, r))
            db.execute("INSERT INTO ea (email_id, account_name) VALUES (?, ?)", (email_id, account))
            db.execute("INSERT INTO ast (account_name, state) SELECT ?, 'active' "
                       "WHERE NOT EXISTS (SELECT 1 FROM ast WHERE account_name = ?)", (account, account))
            col = "used_bytes_out" if direction == "out" else "used_bytes_in"
            db.execute("INSERT OR IGNORE INTO al (account_name, limit_bytes, used_bytes_out, used_bytes_in) "
                       "VALUES (?, -1, 0, 0)", (account,))
            db.execute(f"UPDATE al SET {col} = {col} + ? WHERE account_name = ?", (size, account))
        path = self.file_of(email_id)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(message)
        return email_id

    def ids(self):
        with self.connect() as db:
            return sorted(r[0] for r in db.execute("SELECT email_id FROM eh"))

    def count(self, table):
        with self.connect() as db:
            return db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]


@pytest.fixture
def peers(config):
    """The fake spam-filter controller and Ostrel node, wired into the configuration."""
    rspamd_sock = config.base / "run" / "rspamd.sock"
    rspamd_sock.parent.mkdir(parents=True, exist_ok=True)
    with RspamdFake(str(rspamd_sock)) as rspamd, OstrelFake() as node:
        config.set("Stat.RspamdSocketAddress", str(rspamd_sock))
        config.set("Ostrel.Url", node.url + "/release")
        config.set("Ostrel.Token", "node-token")
        yield rspamd, node


@pytest.fixture
def quarantine(config, peers):
    """A migrated, empty quarantine (the first release run creates the databases)."""
    path = config.write()
    r = run_release(path, "--email-direction", "in")
    assert r.returncode == 0, r.stdout + r.stderr
    assert output(r) == ["Quarantine is empty"]
    return Quarantine(config)


@pytest.fixture
def exim_dir(config):
    d = config.base / "exim-runs"
    d.mkdir()
    return d


def _message(n):
    return f"Subject: seeded {n}\r\nFrom: a@x.test\r\n\r\nbody {n}\r\n".encode()


def test_wrong_direction_is_an_error(config, peers):
    path = config.write()
    r = run_release(path, "--email-direction", "OUT")
    assert r.returncode == 1
    want = 'Error: invalid email direction: "OUT", select one of: [out, in]'
    assert r.stderr.count(want) == 2, r.stderr
    assert output(r) == []
    # The databases were opened and migrated before the direction was looked at.
    assert (config.storage_dir / "quarantine.db").exists()


def test_empty_quarantine(quarantine, config):
    r = run_release(config.write(), "--email-direction", "out")
    assert r.returncode == 0, r.stderr
    assert output(r) == ["Quarantine is empty"]
    assert r.stdout.endswith("Quarantine is empty\n")


def test_dry_run_prints_one_line_and_releases_nothing(quarantine, config, exim_dir, peers):
    ids = [quarantine.hold("alice", "out", "a@x.test", [f"r{n}@y.test"], _message(n)) for n in range(3)]
    quarantine.hold("alice", "in", "a@x.test", ["alice@x.test"], _message(9))
    r = run_release(config.write(), "--dry-run", "--email-direction", "out", env={"FAKE_EXIM_DIR": str(exim_dir)})
    assert r.returncode == 0, r.stderr
    lines = output(r)
    assert len(lines) == 1, r.stdout
    prefix = "Dry-Run: releasing email(s) with id(s): ["
    assert lines[0].startswith(prefix) and lines[0].endswith("]")
    assert sorted(lines[0][len(prefix):-1].split(" ")) == sorted(ids)
    assert exim_fake.runs(exim_dir) == []
    assert quarantine.count("eh") == 4
    rspamd, node = peers
    assert node.requests() == []


def test_second_of_three_refused(quarantine, config, exim_dir, peers):
    ids = [quarantine.hold("alice", "out", "a@x.test", [f"r{n}@y.test"], _message(n)) for n in range(3)]
    refused = ids[1]
    env = {"FAKE_EXIM_DIR": str(exim_dir), "FAKE_EXIM_MATCH": "r1@y.test", "FAKE_EXIM_STDERR": "550 rejected",
           "FAKE_EXIM_EXIT": "1"}
    r = run_release(config.write(), "--email-direction", "out", env=env)
    assert r.returncode == 0, r.stderr
    lines = output(r)
    assert len(lines) == 4, r.stdout
    assert sorted(lines[:2]) == sorted(f"{i}\tSUCCESS" for i in ids if i != refused)
    assert lines[2] == (f"{refused}\tFAIL\tfailed to send email {refused}: error running exim command: "
                        f"exit status 1, stdErr: 550 rejected")
    assert lines[3] == "Some email(s) hasn't been released, see info above"
    assert quarantine.ids() == [refused]
    assert quarantine.file_of(refused).exists()
    rspamd, node = peers
    assert len(node.posts()) == 2


def test_all_released(quarantine, config, exim_dir, peers):
    ids = [quarantine.hold("alice", "out", f"s{n}@x.test", [f"r{n}@y.test", f"q{n}@y.test"], _message(n))
           for n in range(3)]
    stored = {i: quarantine.file_of(i).read_bytes() for i in ids}
    incoming = quarantine.hold("bob", "in", "a@x.test", ["bob@x.test"], _message(7))
    spool_file = config.base / "spool" / "emailctrl123"
    spool_file.parent.mkdir(parents=True, exist_ok=True)
    spool_file.write_bytes(b"a running service's upload")

    r = run_release(config.write(), "--email-direction", "out", env={"FAKE_EXIM_DIR": str(exim_dir)})
    assert r.returncode == 0, r.stderr
    lines = output(r)
    assert sorted(lines[:3]) == sorted(f"{i}\tSUCCESS" for i in ids)
    assert lines[3:] == ['All "out" emails have been released, count 3']

    assert quarantine.ids() == [incoming]
    assert all(not quarantine.file_of(i).exists() for i in ids)
    assert spool_file.read_bytes() == b"a running service's upload"
    assert quarantine.count("releases_stats") == 0

    runs = exim_fake.runs(exim_dir)
    assert len(runs) == 3
    by_sender = {run["argv"][7]: run for run in runs}
    for n, i in enumerate(ids):
        run = by_sender[f"s{n}@x.test"]
        assert run["argv"][1:] == ["-bm", "-oep", "-oi", "-oMr", "spam-scanner", "-f", f"s{n}@x.test", "--",
                                   f"r{n}@y.test", f"q{n}@y.test"]
        assert run["stdin"] == stored[i]

    rspamd, node = peers
    posts = node.posts()
    assert len(posts) == 3
    for p in posts:
        assert p.header("Authorization") == "Bearer node-token"
        assert p.header("Content-Type") == "application/octet-stream"
    learned = [q.body for q in rspamd.requests() if q.path == "/learnham"]
    assert sorted(learned) == sorted(stored.values())


def test_a_recipient_of_several_addresses_is_never_handed_to_exim(quarantine, config, exim_dir, peers):
    good = [quarantine.hold("alice", "out", "a@x.test", [f"r{n}@y.test"], _message(n)) for n in range(2)]
    bad_rcpt = "a@localhost,root@localhost"
    bad = quarantine.hold("alice", "out", "a@x.test", ["ok@y.test", bad_rcpt], _message(5))
    r = run_release(config.write(), "--email-direction", "out", env={"FAKE_EXIM_DIR": str(exim_dir)})
    assert r.returncode == 0, r.stderr
    lines = output(r)
    assert sorted(lines[:2]) == sorted(f"{i}\tSUCCESS" for i in good)
    assert lines[2] == f'{bad}\tFAIL\tinvalid recipient "{bad_rcpt}"'
    assert lines[3] == "Some email(s) hasn't been released, see info above"

    runs = exim_fake.runs(exim_dir)
    assert len(runs) == 2
    assert all("," not in arg for run in runs for arg in run["argv"]), runs
    assert quarantine.ids() == [bad]
    assert quarantine.file_of(bad).exists()
    with quarantine.connect() as db:
        assert sorted(r[0] for r in db.execute("SELECT recipient FROM er WHERE email_id = ?", (bad,))) == \
            sorted(["ok@y.test", bad_rcpt])
