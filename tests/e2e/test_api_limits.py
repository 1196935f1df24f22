"""What one local user or one TCP peer can hold of the service: connections per user on the socket, request heads
over TCP until the token, memory of unfinished heads; root and the spam filter are served all along."""

import json
import os
import resource
import signal
import socket
import threading
import time

import pytest

from apihelpers import PREFIX, TOKEN, ostrel, rss_bytes, start_api, store_headers, wait_lines
from svhelpers import http_tcp, http_unix

PER_USER = 64
HEAD = 1 << 20
REFUSED_MSG = "too many connections from one user, connection closed"


@pytest.fixture
def api(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    # The sanitizer keeps freed blocks resident (256 MiB by default); the figure here is the service's own memory.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0"]))
    return start_api(start_service, config, ASAN_OPTIONS=asan)


def served_within_a_second(config):
    """Root's /health over the socket, a store and a verdict over TCP: each must answer within 1 s."""
    h = http_unix(config.socket_path, "GET", "/health", timeout=1)
    assert h.status == 200, h
    s = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(), headers=store_headers(), timeout=1)
    assert s.status == 201, s
    v = http_tcp(config.tcp_port, "POST", PREFIX + "/zavozedi", timeout=1,
                 body={"accounts": [{"name": "acme", "sender_info": [{"domain_name": "acme.test"}]}],
                       "auth_name": "carol@acme.test", "rcpt_count": 1},
                 headers={"Authorization": f"Bearer {TOKEN}"})
    assert v.status == 200, v
    assert "zavozedi" in v.json(), v


class Holder:
    """A child process running as the test user that opens connections to the socket and holds them until told
    to let go. Phase "idle" opens as many as it can (up to a bound), phase "heads" opens 64 and sends each an
    unfinished 1 MiB request head. It reports, once the service had time to look at every connection, how many
    were opened, how many the service closed, and whether one of the open ones still answers."""

    def __init__(self, socket_path, user, phase, most=3000):
        _, uid, gid = user
        self.rfd, wfd = os.pipe()
        self.go_r, self.go_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            code = 0
            try:
                os.close(self.rfd)
                os.close(self.go_w)
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
                report = self._child(socket_path, phase, most)
            except BaseException as e:  # noqa: BLE001 - everything goes back to the parent
                report = {"error": f"{type(e).__name__}: {e}"}
                code = 1
            os.write(wfd, (json.dumps(report) + "\n").encode())
            os.read(self.go_r, 1)  # hold everything until the parent is done
            os._exit(code)
        os.close(wfd)
        os.close(self.go_r)
        self.report = self._read_report()

    def _child(self, path, phase, most):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        conns = []
        want = most if phase == "idle" else PER_USER
        while len(conns) < want:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10)
            try:
                s.connect(path)
            except OSError:
                s.close()
                break
            conns.append(s)
            if phase == "heads":
                s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + b"a" * HEAD)
        time.sleep(1.5)  # the service accepts and judges every one of them
        closed = []
        for s in conns:
            try:
                s.setblocking(False)
                gone = s.recv(1) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            closed.append(gone)
        answered = None
        if phase == "idle":
            # One of the connections kept still serves its user.
            s = conns[closed.index(False)]
            s.settimeout(5)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answered = s.recv(100).split(b"\r\n")[0].decode()
        return {"opened": len(conns), "closed": sum(closed), "answered": answered}

    def _read_report(self):
        data = b""
        deadline = time.monotonic() + 60
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(self.rfd, 4096)
            if not chunk:
                break
            data += chunk
        report = json.loads(data) if data else {"error": "holder wrote nothing"}
        assert "error" not in report, report
        return report

    def release(self):
        os.close(self.go_w)
        os.close(self.rfd)
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_one_user_cannot_starve_root_or_the_spam_filter(api, config, test_user):
    svc = api
    served_within_a_second(config)

    idle = Holder(config.socket_path, test_user, "idle")
    try:
        r = idle.report
        assert r["opened"] > PER_USER, r
        # Exactly the connections beyond the user's bound were closed; the others serve as before.
        assert r["closed"] == r["opened"] - PER_USER, r
        assert r["answered"] == "HTTP/1.1 200 OK", r
        served_within_a_second(config)
        warned = wait_lines(svc, REFUSED_MSG, uid=test_user[1])
        assert len(warned) == 1 and warned[0].level == "WARN", warned  # one a minute, however many were closed
        assert warned[0].fields["limit"] == PER_USER
    finally:
        idle.kill()
        idle.release()

    # The bound is on connections held at once: once they are gone the user gets its 64 again.
    base_rss = rss_bytes(svc.pid)
    heads = None
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        heads = Holder(config.socket_path, test_user, "heads")
        if heads.report["closed"] == 0:
            break
        heads.kill()
        heads.release()  # the previous holder's connections were still being closed
        heads = None
        time.sleep(0.2)
    assert heads is not None, "the user's 64 connections never came back"
    try:
        assert heads.report["opened"] == PER_USER, heads.report
        served_within_a_second(config)
        rss = rss_bytes(svc.pid)
        assert rss < 256 << 20, f"RSS {rss >> 20} MiB (before the heads: {base_rss >> 20} MiB)"
    finally:
        heads.kill()
        heads.release()
    served_within_a_second(config)
    # root is not bounded: more connections than any user may hold, all served.
    root_conns = [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(PER_USER + 10)]
    try:
        for s in root_conns:
            s.settimeout(5)
            s.connect(str(config.socket_path))
        for s in root_conns:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        for s in root_conns:
            assert s.recv(100).startswith(b"HTTP/1.1 200 OK"), "a root connection was refused"
    finally:
        for s in root_conns:
            s.close()


def _eof_after(s):
    """Seconds until the server closed the connection (None: it did not within the socket's timeout)."""
    start = time.monotonic()
    try:
        while True:
            data = s.recv(4096)
            if not data:
                return time.monotonic() - start
    except (socket.timeout, ConnectionResetError):
        return None


def test_heads_over_tcp_within_ten_seconds_until_the_token_then_no_time_limits(api, config):
    port = config.tcp_port
    silent = socket.create_connection(("127.0.0.1", port), timeout=20)
    partial = socket.create_connection(("127.0.0.1", port), timeout=20)
    kept_alive = socket.create_connection(("127.0.0.1", port), timeout=20)
    pooled = socket.create_connection(("127.0.0.1", port), timeout=5)
    unix_idle = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    unix_idle.settimeout(5)
    unix_idle.connect(str(config.socket_path))
    request = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
    body = ostrel()
    store = (f"POST {PREFIX}/emails HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {TOKEN}\r\n"
             f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    try:
        partial.sendall(b"GET /health HTTP/1.1\r\nHost: loc")
        kept_alive.sendall(request)
        assert kept_alive.recv(4096).startswith(b"HTTP/1.1 200 OK")
        pooled.sendall(store)
        assert pooled.recv(4096).startswith(b"HTTP/1.1 201 Created")
        idle_since = time.monotonic()

        results = {}
        threads = [threading.Thread(target=lambda k=k, s=s: results.__setitem__(k, _eof_after(s)))
                   for k, s in (("silent", silent), ("partial", partial), ("kept_alive", kept_alive))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        # A request without the token does not lift the limit: the idle time after it is a head's time too.
        for k in ("silent", "partial", "kept_alive"):
            assert results[k] is not None, f"{k}: not closed within 20 s"
            assert 8 <= results[k] <= 14, f"{k}: closed after {results[k]:.1f} s"

        # The spam filter's connection after a store with the token, and a socket connection that sent nothing,
        # stay.
        time.sleep(max(0.0, idle_since + 31 - time.monotonic()))
        for s in (pooled, unix_idle):
            s.sendall(request)
            assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
    finally:
        for s in (silent, partial, kept_alive, pooled, unix_idle):
            s.close()
