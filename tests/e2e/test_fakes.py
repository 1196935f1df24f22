"""The fakes of the mail-system peers behave as the tests that use them assume: the spam-filter controller fake
de-chunks, logs and answers as scripted, the node fake records and parses posts, the fake Exim records its runs."""

import json
import os
import socket
import struct
import subprocess
import time

from fakes import exim_fake
from fakes.ostrel_fake import MAGIC, OstrelFake, parse_stream
from fakes.rspamd_fake import RspamdFake
from fakes.scripted_http import read_log


def raw_exchange(connect, request: bytes) -> bytes:
    """Sends request bytes as they are and reads the answer until the peer closes or Content-Length is met."""
    with connect() as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep:
                length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n")
                               if l.lower().startswith(b"content-length:")), 0)
                if len(body) >= length:
                    break
        return data


def unix_connect(path):
    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        return s
    return connect


def test_spam_filter_fake_dechunks_logs_and_answers_as_scripted(workdir):
    sock, log, script = str(workdir / "r.sock"), str(workdir / "req.jsonl"), str(workdir / "script.json")
    with RspamdFake(sock, log_path=log, script_path=script) as fake:
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"POST /learnham": {"status": 208, "reason": "Already Reported " + "x" * 5000,
                                          "body": '{"error":"already learned"}'}}, f)
        answer = raw_exchange(unix_connect(sock), b"POST //learnham HTTP/1.1\r\nHost: localhost\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\n!!!\r\n0\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 404 ")  # the raw target "//learnham" is not the scripted one
        answer = raw_exchange(unix_connect(sock), b"POST /learnham HTTP/1.1\r\nHost: localhost\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\n!!!\r\n0\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 208 Already Reported xxx")
        assert answer.endswith(b'{"error":"already learned"}')

        fake.answer("GET /history", status=200, body="[1]", delay=0.3)
        started = time.monotonic()
        assert raw_exchange(unix_connect(sock), b"GET /history HTTP/1.1\r\nHost: h\r\n\r\n").endswith(b"[1]")
        assert time.monotonic() - started >= 0.3

        got = fake.requests()
        assert [(r.method, r.path) for r in got] == [("POST", "//learnham"), ("POST", "/learnham"), ("GET", "/history")]
        assert got[1].body == b"hello!!!" and got[1].chunked and got[1].peer_uid == os.getuid()
        assert not got[2].chunked and got[2].body == b""
        assert [(r.path, r.body) for r in read_log(log)] == [(r.path, r.body) for r in got]


def test_spam_filter_fake_answers_like_a_quiet_controller(workdir):
    sock = str(workdir / "r.sock")
    with RspamdFake(sock) as fake:
        def call(method, path, body=b""):
            req = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n\r\n".encode()
            head, _, data = raw_exchange(unix_connect(sock), req + body).partition(b"\r\n\r\n")
            return int(head.split()[1]), data
        status, data = call("POST", "/statreset")
        assert status == 200 and json.loads(data)["actions"]["no action"] == 0
        assert call("GET", "/sv/in_stat") == (200, b"[]")
        assert json.loads(call("GET", "/plugins/sv/attachment_filter")[1]) == {
            "allow_windows_executable_attachments": False}
        assert call("POST", "/plugins/sv/attachment_filter", b'{"allow_windows_executable_attachments": true}')[0] == 200
        assert json.loads(call("GET", "/plugins/sv/attachment_filter")[1]) == {
            "allow_windows_executable_attachments": True}
        assert call("GET", "/stat")[0] == 404
        assert len(fake.requests()) == 6


def test_fakes_run_as_programs(workdir):
    sock = str(workdir / "r.sock")
    fakes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes")
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(fakes, "rspamd_fake.py"), "--socket", sock,
                             "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == f"READY {sock}"
        assert raw_exchange(unix_connect(sock), b"GET /history HTTP/1.1\r\nHost: h\r\n\r\n").endswith(b"[]")
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    node = subprocess.Popen(["/usr/bin/python3", os.path.join(fakes, "ostrel_fake.py")], stdout=subprocess.PIPE,
                            text=True)
    try:
        line = node.stdout.readline().strip()
        assert line.startswith("READY http://127.0.0.1:")
    finally:
        node.terminate()
        assert node.wait(timeout=10) == 0


def test_node_fake_records_posts_and_reads_streams():
    stream = MAGIC + b"\x02" + b"\x44" + struct.pack(">I", 3) + b"out" + b"\x65" + struct.pack(">I", 4) + b"body"
    with OstrelFake() as node:
        port = node.port
        def connect():
            return socket.create_connection(("127.0.0.1", port))
        req = (b"POST /api/v1/release HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
               b"Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(stream)) + stream
        assert raw_exchange(connect, req).startswith(b"HTTP/1.1 201 ")
        node.answer("default", status=200)
        assert raw_exchange(connect, req).startswith(b"HTTP/1.1 200 ")
        posts = node.posts()
        assert len(posts) == 2 and posts[0].header("authorization") == "Bearer tok"
        assert parse_stream(posts[0].body) == (2, [(0x44, b"out"), (0x65, b"body")])


def test_fake_exim_records_runs_and_refuses_on_demand(tmp_path):
    records = tmp_path / "runs"
    records.mkdir()
    env = dict(os.environ, FAKE_EXIM_DIR=str(records), FAKE_EXIM_STDERR="550 rejected", FAKE_EXIM_EXIT="1",
               FAKE_EXIM_MATCH="bad@y.test")
    argv = [exim_fake.EXIM_PATH, "-bm", "-oep", "-oi", "-oMr", "spam-scanner", "-f", "<>", "--"]
    ok = subprocess.run(argv + ["good@y.test"], input=b"Subject: a\n\nbody\n", env=env, capture_output=True)
    assert (ok.returncode, ok.stderr) == (0, b"")
    bad = subprocess.run(argv + ["", "bad@y.test"], input=b"x", env=env, capture_output=True)
    assert (bad.returncode, bad.stderr) == (1, b"550 rejected")
    runs = exim_fake.runs(str(records))
    assert [r["argv"][1:] for r in runs] == [argv[1:] + ["good@y.test"], argv[1:] + ["", "bad@y.test"]]
    assert runs[0]["stdin"] == b"Subject: a\n\nbody\n" and runs[1]["exit"] == 1
    assert exim_fake.max_concurrent(str(records)) == 1

    env = dict(os.environ, FAKE_EXIM_DIR=str(records), FAKE_EXIM_SLEEP="2")
    procs = [subprocess.Popen(argv + [f"r{i}@y.test"], stdin=subprocess.DEVNULL, env=env) for i in range(3)]
    assert [p.wait(timeout=20) for p in procs] == [0, 0, 0]
    assert exim_fake.max_concurrent(str(records)) == 3
    assert os.listdir(exim_fake.EXIM_DIR) == ["exim"]
