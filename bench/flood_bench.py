#!/usr/bin/env python3
"""The spam filter and root while a local user floods the service, beside their targets.

    python3 bench/flood_bench.py --pid PID --port PORT --socket SOCK --token TOKEN --user NAME [--seconds 60]
        [--seed 10000] [--floods pipelined,silent,chunk,stalled]

The service runs already (as root, under the open files limit it is meant to have). The bench first stores
`--seed` held messages of the user's account, then, as that user, runs four floods at once for `--seconds`:
1,600 TCP connections that send pipelined GET /health and never read; 500 silent TCP connections, each opened again
once closed; 8 connections each sending a chunk line without end; 64 socket connections each asking for every held
message of the account (limit=-1) and never reading. Meanwhile root, every 100 ms, stores a message with the token
on a new TCP connection and asks /health over the socket. Printed: the p99 of both, stores refused, and the
service's RSS growth over the flood, each beside its target."""

import argparse
import http.client
import os
import pwd
import resource
import signal
import socket
import statistics
import sys
import threading
import time

PREFIX = "/quarantine/api/v1"
HEALTH = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
TARGETS = {"store_p99_ms": 50, "health_p99_ms": 50, "rss_growth_mib": 128}


def container(ctype, value):
    return bytes([ctype]) + len(value).to_bytes(4, "big") + value


def ostrel(account, subject):
    out = b"\xea\xff\xe6\x01"
    for ctype, value in ((0x44, b"out"), (0x55, account.encode()), (0x73, b"a@bench.test"),
                         (0x72, b"b@bench.test"), (0x74, subject.encode())):
        out += container(ctype, value)
    return out + container(0x65, b"Subject: " + subject.encode() + b"\r\nFrom: a@bench.test\r\n\r\nbody\r\n")


class UnixConn(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.path_ = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path_)


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def store(port, token, account, subject, timeout=5):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", PREFIX + "/emails", body=ostrel(account, subject),
                     headers={"Authorization": f"Bearer {token}", "Content-Type": "application/octet-stream"})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def seed(port, token, account, n):
    def run(k, base):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for i in range(k):
            conn.request("POST", PREFIX + "/emails", body=ostrel(account, f"seed {base + i}"),
                         headers={"Authorization": f"Bearer {token}", "Content-Type": "application/octet-stream"})
            r = conn.getresponse()
            r.read()
        conn.close()

    workers = [threading.Thread(target=run, args=(n // 4, i * (n // 4))) for i in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()


def keep(opener, count, until):
    """Holds `count` connections made by opener until the time `until`, opening a new one for each closed; the
    number opened."""
    conns, opened, failure = [], 0, None
    while time.monotonic() < until:
        alive = []
        for s in conns:
            try:
                if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            alive.append(s)
        conns = alive
        while len(conns) < count and time.monotonic() < until:
            try:
                conns.append(opener())
                opened += 1
            except OSError as e:
                failure = e
                time.sleep(0.05)
                break
        time.sleep(0.2)
    return opened, failure


def flood_pipelined(port, until):
    data = HEALTH * 2000

    def opener():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(data)
        except OSError:
            pass
        return s

    return keep(opener, 1600, until)


def flood_silent(port, until):
    def opener():
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.setblocking(False)
        return s

    return keep(opener, 500, until)


def flood_chunk_line(port, until):
    piece = b"a" * (64 << 10)

    def one():
        while time.monotonic() < until:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;a=")
                while time.monotonic() < until:
                    s.sendall(piece)
            except OSError:
                time.sleep(0.05)

    threads = [threading.Thread(target=one) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def flood_stalled(path, account, until):
    request = (f"GET {PREFIX}/accounts/{account}/emails?direction=out&limit=-1 HTTP/1.1\r\n"
               "Host: localhost\r\n\r\n").encode()

    def opener():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        s.connect(path)
        s.sendall(request)
        s.setblocking(False)
        return s

    return keep(opener, 64, until)


def as_user(user, name, fn):
    """Runs fn in a child as the user; what it returns (or raises) is told on stderr at its end."""
    pw = pwd.getpwnam(user)
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(pw.pw_gid)
            os.setuid(pw.pw_uid)
            _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            print(f"flood {name}: {fn()}", file=sys.stderr)
        except BaseException as e:  # noqa: BLE001 - told, then the child ends
            print(f"flood {name}: {type(e).__name__}: {e}", file=sys.stderr)
        finally:
            os._exit(0)
    return pid


def p99(xs):
    if not xs:
        return float("nan")
    return statistics.quantiles(xs, n=100)[98] if len(xs) >= 2 else xs[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--socket", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=10000)
    ap.add_argument("--floods", default="pipelined,silent,chunk,stalled", help="the floods run, by these names")
    a = ap.parse_args()
    chosen = set(a.floods.split(","))

    seed(a.port, a.token, a.user, a.seed)
    base = rss(a.pid)
    until = time.monotonic() + a.seconds
    runs = {"pipelined": ("pipelined never-read", lambda: flood_pipelined(a.port, until)),
            "silent": ("silent reconnecting", lambda: flood_silent(a.port, until)),
            "chunk": ("chunk line", lambda: flood_chunk_line(a.port, until)),
            "stalled": ("stalled limit=-1 readers", lambda: flood_stalled(a.socket, a.user, until))}
    floods = [as_user(a.user, *runs[k]) for k in runs if k in chosen]
    stores, healths, refused, peak = [], [], 0, base
    try:
        while time.monotonic() < until:
            t0 = time.monotonic()
            try:
                ok = store(a.port, a.token, "bench-spamfilter", "probe") == 201
            except OSError:
                ok = False
            t1 = time.monotonic()
            if ok:
                stores.append((t1 - t0) * 1000)
            else:
                refused += 1
            try:
                conn = UnixConn(a.socket, 5)
                conn.request("GET", "/health")
                conn.getresponse().read()
                conn.close()
                healths.append((time.monotonic() - t1) * 1000)
            except OSError:
                healths.append(5000)
            peak = max(peak, rss(a.pid))
            time.sleep(max(0.0, 0.1 - (time.monotonic() - t0)))
    finally:
        for pid in floods:
            try:
                _, status = os.waitpid(pid, os.WNOHANG)
                if status == 0 and time.monotonic() < until + 10:
                    time.sleep(max(0.0, until + 2 - time.monotonic()))
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
    got = {"store_p99_ms": p99(stores), "health_p99_ms": p99(healths), "rss_growth_mib": (peak - base) / (1 << 20)}
    print(f"{'figure':<18}{'value':>10}{'target':>10}")
    for k, v in got.items():
        print(f"{k:<18}{v:>10.1f}{'<= ' + str(TARGETS[k]):>10}")
    print(f"{'stores_refused':<18}{refused:>10}{'0':>10}")
    ok = refused == 0 and all(got[k] <= TARGETS[k] for k in TARGETS)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
