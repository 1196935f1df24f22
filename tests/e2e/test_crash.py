"""A SIGKILL in the middle of a store load loses nothing that was acknowledged and leaves the storage consistent:
the database is sound, every message row has its file and every file its row, and each account's used bytes are
the sum of its messages' sizes."""

import http.client
import os
import random
import signal
import sqlite3
import threading
import time

from apihelpers import PREFIX, TOKEN, ostrel, start_api, store_headers

CLIENTS = 12
ACCOUNTS = ["crash-a", "crash-b", "crash-c"]
ROUNDS = 4
DB_FILES = ("quarantine.db", "am.db")


class StoreLoad:
    """Clients that post held messages over kept-alive TCP connections until the service goes away."""

    def __init__(self, port, seed):
        self.port = port
        self.rng = random.Random(seed)
        self.acknowledged = 0
        self.attempted = 0
        self.unexpected = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(i, self.rng.random()), daemon=True)
                        for i in range(CLIENTS)]

    def client(self, n, seed):
        rng = random.Random(seed)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            while not self.stop.is_set():
                size = rng.choice([200, 3000, 40000, 300000])
                message = b"Subject: load\r\n\r\n" + bytes([65 + n]) * size
                body = ostrel(account=rng.choice(ACCOUNTS), direction=rng.choice(["in", "out"]),
                              recipients=[f"r{i}@y.test" for i in range(rng.randint(1, 3))], message=message)
                with self.lock:
                    self.attempted += 1
                try:
                    conn.request("POST", PREFIX + "/emails", body=body, headers=store_headers())
                    r = conn.getresponse()
                    r.read()
                except (OSError, http.client.HTTPException):
                    return  # the service is gone
                if r.status == 201:
                    with self.lock:
                        self.acknowledged += 1
                else:
                    self.unexpected.append(r.status)
        finally:
            conn.close()

    def start(self):
        for t in self.threads:
            t.start()

    def wait_for(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        while self.acknowledged < n:
            assert time.monotonic() < deadline, f"only {self.acknowledged} stores acknowledged"
            assert not self.unexpected, self.unexpected
            time.sleep(0.005)

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


def query(config, sql):
    conn = sqlite3.connect(config.storage_dir / config.data["Storage"]["QuarantineIndexName"], timeout=10)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


def tree_files(root):
    """Every file under the storage root but the databases (and their journals) and the service's lock file,
    relative to the root."""
    out = []
    for dirpath, _, files in os.walk(root):
        for f in files:
            rel = os.path.relpath(os.path.join(dirpath, f), root)
            if dirpath == str(root) and (f.startswith(DB_FILES) or f == ".lock"):
                continue
            out.append(rel)
    return out


def check_storage(config):
    root = config.storage_dir
    for name in DB_FILES:
        conn = sqlite3.connect(root / name, timeout=10)
        try:
            assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)], name
        finally:
            conn.close()

    heads = dict(query(config, "SELECT email_id, size_bytes FROM eh"))
    for ident, size in heads.items():
        path = root / ident[0:2] / ident[2:4] / ident
        assert path.is_file(), f"row {ident} has no file"
        assert path.stat().st_size == size, f"file of {ident} is {path.stat().st_size} bytes, row says {size}"
    for rel in tree_files(root):
        parts = rel.split(os.sep)
        assert len(parts) == 3 and parts[2] in heads, f"file {rel} has no row"

    # The rows of one message are stored together or not at all.
    for table in ("ea", "es", "er"):
        assert query(config, f"SELECT count(*) FROM eh WHERE email_id NOT IN (SELECT email_id FROM {table})") == \
            [(0,)], f"message rows without their {table} rows"
        assert query(config, f"SELECT count(*) FROM {table} WHERE email_id NOT IN (SELECT email_id FROM eh)") == \
            [(0,)], f"{table} rows without their message"

    used = {name: (out, inn) for name, out, inn in query(config, "SELECT account_name, used_bytes_out, used_bytes_in "
                                                                 "FROM al")}
    sums = {}
    for name, direction, size in query(config, "SELECT ea.account_name, eh.direction, eh.size_bytes "
                                               "FROM eh JOIN ea ON ea.email_id = eh.email_id"):
        out, inn = sums.get(name, (0, 0))
        sums[name] = (out + size, inn) if direction == 1 else (out, inn + size)
    for name, (out, inn) in sums.items():
        assert name in used, f"account {name} has messages but no usage row"
        assert used[name] == (out, inn), f"account {name}: used (out, in) {used[name]}, messages sum to {(out, inn)}"
    for name, counters in used.items():
        if name not in sums:
            assert counters == (0, 0), f"account {name} without messages uses {counters}"
    return len(heads)


def test_sigkill_in_the_middle_of_a_store_load_keeps_storage_consistent(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    spool = config.storage_dir.parent / "spool"
    rng = random.Random(12)
    acknowledged = 0
    svc = start_api(start_service, config)
    for round_ in range(ROUNDS):
        load = StoreLoad(config.tcp_port, seed=round_)
        load.start()
        load.wait_for(20 + 10 * round_)
        time.sleep(rng.uniform(0, 0.3))
        os.kill(svc.pid, signal.SIGKILL)
        svc.wait(timeout=10)
        load.join()
        assert not load.unexpected, load.unexpected
        acknowledged += load.acknowledged

        svc = start_api(start_service, config)
        assert not spool.exists() or not list(spool.iterdir()), "spool not emptied at start"
        stored = check_storage(config)
        assert stored >= acknowledged, f"{acknowledged} stores acknowledged, {stored} kept"

    # Still a working service: a store goes through and is counted.
    r = http.client.HTTPConnection("127.0.0.1", config.tcp_port, timeout=30)
    try:
        r.request("POST", PREFIX + "/emails", body=ostrel(account="crash-a"), headers=store_headers())
        assert r.getresponse().status == 201
    finally:
        r.close()
    assert check_storage(config) == stored + 1
    assert svc.stop() == 0
    assert "Sanitizer" not in svc.stderr() and "runtime error:" not in svc.stderr()
