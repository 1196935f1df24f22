"""Callers without the token, as an unprivileged local user over TCP against the service started under an open
files limit of 2048: no connection held for ever, no memory or log by the megabyte, no planted link followed."""

import http.client
import json
import os
import resource
import selectors
import signal
import socket
import stat
import threading
import time

import pytest

from apihelpers import (PREFIX, TOKEN, ostrel, read_answer, refused_over_socket, rss_bytes, start_api, store_headers,
                        wait_lines)
from svhelpers import http_unix, run_as, run_sv

NOFILE = 2048
MIB = 1 << 20
CAPPED_MSG = "too many connections, connection closed"


@pytest.fixture
def api(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    # The sanitizer keeps freed blocks resident (256 MiB by default); the figures here are the service's own memory.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0"]))
    svc = start_service(processes="apiServer", env={"ASAN_OPTIONS": asan}, nofile=NOFILE)
    svc.wait_for_socket()
    svc.wait_for_tcp()
    return svc


class PeakRSS:
    """The highest RSS of the process while the block runs, sampled every 10 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()

    def __enter__(self):
        self.base = rss_bytes(self.pid)
        self._t = threading.Thread(target=self._run)
        self._t.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_bytes(self.pid))
            time.sleep(0.01)

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()
        self.peak = max(self.peak, rss_bytes(self.pid))

    @property
    def growth(self):
        return self.peak - self.base


def pooled_store(conn):
    """A store on the spam filter's kept connection (http.client keeps it open between requests)."""
    conn.request("POST", PREFIX + "/emails", body=ostrel(), headers=store_headers())
    r = conn.getresponse()
    r.read()
    return r.status


class Holder:
    """fn runs in a forked child as the user (open files limit raised to its hard limit) and returns a JSON value;
    the child then keeps everything it opened until release()."""

    def __init__(self, user, fn):
        _, uid, gid = user
        rfd, wfd = os.pipe()
        self.go_r, self.go_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            code = 0
            try:
                os.close(rfd)
                os.close(self.go_w)
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
                report = {"value": fn()}
            except BaseException as e:  # noqa: BLE001 - everything goes back to the parent
                report = {"error": f"{type(e).__name__}: {e}"}
                code = 1
            os.write(wfd, (json.dumps(report) + "\n").encode())
            os.read(self.go_r, 1)
            os._exit(code)
        os.close(wfd)
        os.close(self.go_r)
        data = b""
        with os.fdopen(rfd, "rb") as r:
            data = r.readline()
        report = json.loads(data) if data else {"error": "holder wrote nothing"}
        if "error" in report:
            self.release()
            raise AssertionError(report["error"])
        self.report = report["value"]

    def release(self):
        try:
            os.close(self.go_w)
        except OSError:
            pass
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def idle_and_half_sent(port, idle=200, half=50):
    """idle connections that sent one GET /health, half more that then sent half of a second head: seconds from
    each one's answer to the server's close."""
    request = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
    conns = []
    for i in range(idle + half):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        status, _ = read_answer(s)
        if status != 200:
            raise AssertionError(f"connection {i}: {status}")
        answered = time.monotonic()
        if i >= idle:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: loc")
        conns.append((s, answered))
    sel = selectors.DefaultSelector()
    for n, (s, _) in enumerate(conns):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, n)
    closed_after = {}
    deadline = time.monotonic() + 25
    while len(closed_after) < len(conns) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            n = key.data
            try:
                data = key.fileobj.recv(4096)
            except ConnectionResetError:
                data = b""
            if data:
                raise AssertionError(f"connection {n} got {data[:60]!r}")
            closed_after[n] = time.monotonic() - conns[n][1]
            sel.unregister(key.fileobj)
    idle_times = [closed_after[n] for n in range(idle) if n in closed_after]
    half_times = [closed_after[n] for n in range(idle, idle + half) if n in closed_after]
    return {"idle": idle_times, "half": half_times}


def test_time_limits_lift_only_for_the_token(api, config, test_user):
    port = config.tcp_port
    pooled = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        assert pooled_store(pooled) == 201
        stored_at = time.monotonic()

        times = run_as(test_user[1], test_user[2], lambda: idle_and_half_sent(port), timeout=90)
        for kind, want in (("idle", 200), ("half", 50)):
            got = times[kind]
            assert len(got) == want, f"{kind}: {want - len(got)} connection(s) still open after 25 s"
            assert 8 <= min(got) and max(got) <= 13, f"{kind}: closed after {min(got):.1f} to {max(got):.1f} s"

        # The spam filter's connection carried the token: idle time is not limited on it.
        time.sleep(max(0.0, stored_at + 15 - time.monotonic()))
        assert pooled_store(pooled) == 201
    finally:
        pooled.close()


def silent_flood(port, beyond, count=2400):
    """count TCP connections that send nothing, held at once; how many the server closed at once. The server
    judges them as it accepts them, a thread started for each it keeps: the count is taken once `beyond` of them
    are closed, or 8 s after they were opened (before the first of them is closed for its silence)."""
    conns = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]
    for s in conns:
        s.setblocking(False)
    opened = time.monotonic()
    gone = set()
    while True:
        for n, s in enumerate(conns):
            if n in gone:
                continue
            try:
                if s.recv(1) == b"":
                    gone.add(n)
            except BlockingIOError:
                pass
            except OSError:
                gone.add(n)
        if len(gone) >= beyond or time.monotonic() - opened > 8:
            break
        time.sleep(0.2)
    Holder.kept = conns  # held until the parent lets go
    return {"opened": len(conns), "closed": len(gone), "after": time.monotonic() - opened}


def test_a_flood_of_silent_connections_changes_nothing_for_root_and_the_spam_filter(api, config, test_user):
    svc = api
    cap = wait_lines(svc, "connections capped")[0].fields
    assert cap["openFilesLimit"] == NOFILE, cap
    assert 0 < cap["limit"] < NOFILE - 256, cap

    pooled = http.client.HTTPConnection("127.0.0.1", config.tcp_port, timeout=5)
    flood = None
    try:
        assert pooled_store(pooled) == 201
        # The pooled connection is one of those served: the flood gets the rest of the cap.
        beyond = 2400 - (cap["limit"] - 1)
        flood = Holder(test_user, lambda: silent_flood(config.tcp_port, beyond))
        r = flood.report
        assert r["opened"] == 2400, r
        # (A probe of the start may still have been on its way out.)
        assert 0 <= r["closed"] - beyond <= 4, r

        start = time.monotonic()
        h = http_unix(config.socket_path, "GET", "/health", timeout=1)
        assert h.status == 200 and time.monotonic() - start < 1, h
        assert pooled_store(pooled) == 201
        warned = wait_lines(svc, CAPPED_MSG, network="tcp")
        assert len(warned) == 1 and warned[0].level == "WARN", warned  # one a minute, however many were closed
        assert warned[0].fields["limit"] == cap["limit"]
    finally:
        if flood:
            flood.release()
        pooled.close()


def big_queries(port, n, size=MIB):
    q = b"x=" + b"q" * size
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    statuses = set()
    for _ in range(n):
        s.sendall(b"GET /health?" + q + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
        statuses.add(read_answer(s)[0])
    s.close()
    return sorted(statuses)


def many_lines(port, n=16, lines=100_000):
    head = b"GET /health HTTP/1.1\r\nHost: localhost\r\n" + b"X:\r\n" * lines + b"\r\n"
    got = [None] * n

    def one(i):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        try:
            s.sendall(head)
            got[i] = s.recv(200).split(b"\r\n")[0].decode()
        finally:
            s.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return got


def test_large_queries_and_many_header_lines_cost_no_memory_to_speak_of(api, config, test_user):
    svc, port = api, config.tcp_port
    uid, gid = test_user[1], test_user[2]
    assert run_as(uid, gid, lambda: big_queries(port, 5), timeout=60) == [200]

    # Each call leaves a sample until the statistics collector takes it (none runs here).
    with PeakRSS(svc.pid) as m:
        assert run_as(uid, gid, lambda: big_queries(port, 300), timeout=300) == [200]
    assert rss_bytes(svc.pid) - m.base <= 64 * MIB, f"RSS {m.base >> 20} -> {rss_bytes(svc.pid) >> 20} MiB"

    with PeakRSS(svc.pid) as m:
        got = run_as(uid, gid, lambda: many_lines(port), timeout=120)
    assert got == ["HTTP/1.1 431 Request Header Fields Too Large"] * 16, got
    assert m.growth < 64 * MIB, f"RSS {m.base >> 20} MiB, peak {m.peak >> 20} MiB"


def refused_over_tcp(port, name, n):
    statuses = set()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(f"GET {PREFIX}/accounts/{name}/emails HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        statuses.add(read_answer(s)[0])
        s.close()
    return sorted(statuses)


def test_refused_requests_cost_a_few_kib_of_log(api, config, test_user):
    svc = api
    uid, gid = test_user[1], test_user[2]
    name = "a" * MIB
    cut = f"\u2026({len(PREFIX) + len('/accounts/') + MIB + len('/emails')} bytes)"
    # 401 over TCP (no identity there); 403 on the socket, whose text repeats the account name.
    for how, status, call in (
            ("tcp", 401, lambda: refused_over_tcp(config.tcp_port, name, 50)),
            ("unix", 403, lambda: refused_over_socket(str(config.socket_path), name, 50))):
        before = config.log_path.stat().st_size
        assert run_as(uid, gid, call, timeout=120) == [status], how
        # A peer's burst of lines; the rest are counted (test_api_log_bounds.py).
        failed = wait_lines(svc, "request failed", n=20, status=status)
        grown = config.log_path.stat().st_size - before
        assert grown <= MIB, f"{how}: the log grew by {grown} bytes"
        assert failed[-1].fields["URI"].endswith(cut), how
    refusal = wait_lines(svc, "request failed", status=403)[0].fields["error"]
    whole = f"accountName and userName are not equal: '{'a' * 4096}\u2026({MIB} bytes)', '{test_user[0]}'"
    assert refusal == f"{whole[:512]}\u2026({len(whole.encode())} bytes)"


def test_links_planted_at_the_log_and_config_paths_are_not_followed(start_service, config, test_user, tmp_path):
    # A file only root may write, and a directory the user may write into, where the service writes.
    victim = tmp_path / "victim"
    victim.write_bytes(b"root's own\n")
    victim.chmod(0o644)
    planted = config.base / "planted"
    planted.mkdir()
    os.chown(planted, test_user[1], test_user[2])
    log_link, conf_link = planted / "service.log", planted / "quarantine.json"

    def plant():
        os.symlink(victim, log_link)
        os.symlink(victim, conf_link)
        return True

    assert run_as(test_user[1], test_user[2], plant)
    before = victim.stat()

    config.set("Logger.OutputPaths", [str(log_link)])
    svc = start_service(processes="apiServer")
    svc.wait_for_socket()
    assert http_unix(config.socket_path, "GET", "/health").status == 200
    # The logger in use goes on: standard output, with the cause.
    svc.wait_for(lambda: "failed to init logger, going to use default" in svc.stdout(), what="the fallback line")
    assert "too many levels of symbolic links" in svc.stdout()
    svc.stop()

    r = run_sv("--config", str(svc.config_path), "build-config", "--dir", str(planted), "--name", "quarantine")
    assert r.returncode == 0, r.stdout + r.stderr
    written = os.lstat(conf_link)
    assert stat.S_ISREG(written.st_mode) and stat.S_IMODE(written.st_mode) == 0o600, oct(written.st_mode)
    assert written.st_uid == 0
    assert json.loads(conf_link.read_text())["server"]["rspamdtoken"] == config.data["Server"]["RspamdToken"]

    assert victim.read_bytes() == b"root's own\n"
    after = victim.stat()
    assert (after.st_mode, after.st_size, after.st_mtime_ns) == (before.st_mode, before.st_size, before.st_mtime_ns)
    assert os.path.islink(log_link)
