"""Stores that arrive while another commit runs share the next one, each message in a savepoint of its own: the
account usage stays exact, a message that fails is answered with its own error while the rest of its group is
stored, and a commit that fails fails every message it held, leaving neither rows nor files."""

import json
import random
import sqlite3
import threading
import time

import pytest

from apihelpers import PREFIX, TOKEN, container, db_rows, lines, start_api, store_headers, wait_lines
from svhelpers import http_tcp, http_unix
from test_crash import check_storage

# Time for the stores posted behind a held write lock to reach the queue; the lock is held well inside the
# service's 5 s busy timeout.
QUEUE_TIME = 1.5


@pytest.fixture
def api(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    return start_api(start_service, config)


def message(n, size):
    return b"Subject: group\r\n\r\n" + bytes([97 + n % 26]) * size


def stream(account, subject, direction="out", size=100, attachment=None):
    """A version-1 stream of one held message; with `attachment` (a file name) one attachment container."""
    out = b"\xea\xff\xe6\x01" + container(0x44, direction) + container(0x55, account)
    out += container(0x73, "a@x.test") + container(0x72, "b@y.test") + container(0x74, subject)
    if attachment:
        out += container(0x66, json.dumps({"content_type": "application/octet-stream", "file_name": attachment,
                                           "size": 3}))
    return out + container(0x65, message(len(subject), size))


def size_of(size, subject):
    return len(message(len(subject), size))


class Post(threading.Thread):
    """One store posted from a thread of its own."""

    def __init__(self, config, body):
        super().__init__(daemon=True)
        self.config, self.body, self.response = config, body, None
        self.start()

    def run(self):
        self.response = http_tcp(self.config.tcp_port, "POST", PREFIX + "/emails", body=self.body,
                                 headers=store_headers(), timeout=60)

    def result(self):
        self.join(timeout=60)
        assert self.response is not None, "no answer to a store"
        return self.response


def grouped(config, lead, group):
    """Posts the stream `lead` while a client of the database holds its write lock, so that it waits for the lock
    alone, then the streams of `group`, which queue up behind it and go in together as the next group. Gives the
    answers: the lead's and the group's in order."""
    conn = sqlite3.connect(config.storage_dir / config.data["Storage"]["QuarantineIndexName"], timeout=10,
                           isolation_level=None)
    try:
        conn.execute("BEGIN IMMEDIATE")
        first = Post(config, lead)
        time.sleep(0.5)
        rest = []
        for body in group:
            rest.append(Post(config, body))
            time.sleep(0.05)  # queued in this order
        time.sleep(QUEUE_TIME)
        conn.execute("ROLLBACK")
    finally:
        conn.close()
    return first.result(), [p.result() for p in rest]


def ids_by_subject(config):
    return dict(db_rows(config, "SELECT subject, email_id FROM eh"))


def used(config, account):
    return db_rows(config, "SELECT used_bytes_out, used_bytes_in FROM al WHERE account_name = ?", (account,))


def failures(svc, text):
    """The errors of the failed requests (the API logs them; a 500 has no body) that hold this text."""
    return [l.fields["error"] for l in lines(svc, "request failed", status=500) if text in l.fields["error"]]


def readable(config, account, ident):
    r = http_unix(config.socket_path, "GET", PREFIX + f"/accounts/{account}/emails/{ident}?raw=true")
    return r.status == 200 and r.json()["email_id"] == ident and "raw" in r.json()


def test_concurrent_stores_of_one_account_add_up_exactly(api, config):
    rng = random.Random(19)
    plan = [[(rng.choice(["in", "out"]), rng.choice([10, 700, 5000, 60000])) for _ in range(8)] for _ in range(24)]
    answers = []

    def client(n, stores):
        for k, (direction, size) in enumerate(stores):
            r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", headers=store_headers(), timeout=60,
                         body=stream("busy", f"c{n}-{k}", direction, size))
            answers.append(r.status)

    threads = [threading.Thread(target=client, args=(n, s)) for n, s in enumerate(plan)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert answers == [201] * sum(len(s) for s in plan)

    sizes = {"out": 0, "in": 0}
    for n, stores in enumerate(plan):
        for k, (direction, size) in enumerate(stores):
            sizes[direction] += size_of(size, f"c{n}-{k}")
    assert used(config, "busy") == [(sizes["out"], sizes["in"])]
    assert check_storage(config) == len(answers)
    # Under this load stores did share commits.
    assert lines(api, "saves committed together")


def test_one_failing_message_of_a_group_gets_its_error_and_the_others_are_stored(api, config):
    # The attachment row is the last statement of a save: make it fail for one file name.
    db_rows(config, "CREATE TRIGGER poison BEFORE INSERT ON at WHEN NEW.name = 'poison.bin' "
                    "BEGIN SELECT RAISE(ABORT, 'poisoned attachment'); END")
    group = [("g0", "in", 100, None), ("g1", "out", 2000, "fine.bin"), ("bad", "out", 300, "poison.bin"),
             ("g3", "in", 40, None), ("g4", "out", 5000, "other.bin")]
    lead, answers = grouped(config, stream("lead", "lead"),
                            [stream("grp", s, d, n, a) for s, d, n, a in group])
    assert lead.status == 201
    statuses = {s: r.status for (s, *_), r in zip(group, answers)}
    assert statuses == {"g0": 201, "g1": 201, "bad": 500, "g3": 201, "g4": 201}
    wait_lines(api, "saves committed together", messages=5, committed=4)
    assert failures(api, "") == ['save message failed: save email transaction failed: failed to append to insert: '
                                 'insert "at" failed: poisoned attachment']

    ids = ids_by_subject(config)
    assert "bad" not in ids
    for s, *_ in group:
        if s != "bad":
            assert readable(config, "grp", ids[s]), s
    # The failed message's usage went with its savepoint; the others of the same account add up.
    out = sum(size_of(n, s) for s, d, n, _ in group if s != "bad" and d == "out")
    inn = sum(size_of(n, s) for s, d, n, _ in group if d == "in")
    assert used(config, "grp") == [(out, inn)]
    assert db_rows(config, "SELECT name FROM at ORDER BY name") == [("fine.bin",), ("other.bin",)]
    assert check_storage(config) == 5


def test_a_message_that_ends_the_whole_transaction_takes_no_other_message_with_it(api, config):
    # RAISE(ROLLBACK) ends the group's transaction itself: what the group held before fails with the commit, what
    # came after goes into the next group; nothing may be written outside a transaction.
    db_rows(config, "CREATE TRIGGER poison BEFORE INSERT ON at WHEN NEW.name = 'poison.bin' "
                    "BEGIN SELECT RAISE(ROLLBACK, 'transaction poisoned'); END")
    group = [("g0", 100, None), ("g1", 200, None), ("bad", 300, "poison.bin"), ("g3", 400, None), ("g4", 500, None)]
    lead, answers = grouped(config, stream("lead", "lead"), [stream("grp", s, "out", n, a) for s, n, a in group])
    assert lead.status == 201
    assert {s: r.status for (s, *_), r in zip(group, answers)} == {"g0": 500, "g1": 500, "bad": 500, "g3": 201,
                                                                     "g4": 201}
    assert len(failures(api, "transaction poisoned")) == 1
    assert len(failures(api, "save email transaction failed: failed to commit transaction: ")) == 2

    ids = ids_by_subject(config)
    assert sorted(ids) == ["g3", "g4", "lead"]
    assert readable(config, "grp", ids["g3"]) and readable(config, "grp", ids["g4"])
    assert used(config, "grp") == [(size_of(400, "g3") + size_of(500, "g4"), 0)]
    assert check_storage(config) == 3


def test_a_failed_commit_fails_every_message_of_its_group_and_leaves_nothing(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    svc = start_api(start_service, config, SV_FAULT_FAIL_COMMIT_ACCOUNT="doomed")
    group = [stream("others", "o0", "in", 100), stream("doomed", "d1", "out", 200), stream("others", "o2", "out", 300),
             stream("others", "o3", "in", 400)]
    lead, answers = grouped(config, stream("lead", "lead"), group)
    assert lead.status == 201
    assert [r.status for r in answers] == [500] * 4
    wait_lines(svc, "saves committed together", messages=4, committed=0)
    assert len(failures(svc, "save email transaction failed: failed to commit transaction: ")) == 4
    assert sorted(ids_by_subject(config)) == ["lead"]
    assert used(config, "others") == [] and used(config, "doomed") == []
    assert check_storage(config) == 1  # the lead's file alone: no file of the group is left

    # The next store of the same account, alone, goes through.
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=stream("others", "later", "in", 50),
                 headers=store_headers())
    assert r.status == 201
    assert used(config, "others") == [(0, size_of(50, "later"))]
    assert svc.stop() == 0
    assert "Sanitizer" not in svc.stderr() and "runtime error:" not in svc.stderr()
