"""Callers that never read their answers or never end a line, as an unprivileged local user against the service
started under an open files limit of 2048: their connections are closed after the write deadline, their memory
stays small, and the spam filter and root are served all along."""

import http.client
import os
import socket
import threading
import time

import pytest

from apihelpers import PREFIX, TOKEN, ostrel, store_headers
from svhelpers import http_tcp, http_unix, run_as
from test_api_untrusted import Holder, PeakRSS, api, read_answer  # noqa: F401 - api is the fixture

MIB = 1 << 20
HEALTH = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"


@pytest.fixture
def info_level(config):
    """Not the tests' debug level, whose "request success" lines carry each answer whole: the service's
    own work, as it runs."""
    config.set("Logger.Level", "info")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_fds(pid, most, timeout, least=0):
    """Seconds until the process holds at most `most` descriptors (and at least `least`); None when it does not
    within the timeout."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if least <= open_fds(pid) <= most:
            return time.monotonic() - start
        time.sleep(0.1)
    return None


def served_within_a_second(config):
    """A store with the token on a new TCP connection, and root's /health over the socket."""
    h = http_unix(config.socket_path, "GET", "/health", timeout=1)
    assert h.status == 200, h
    s = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(), headers=store_headers(), timeout=1)
    assert s.status == 201, s


def pipelined_never_read(port, count=1600, requests=2000):
    """count TCP connections, each with a small receive buffer, sending `requests` pipelined GET /health (as much
    of them as the buffers take) and never reading."""
    data = HEALTH * requests
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(data)
        except OSError:
            pass  # beyond the cap: closed at once
        conns.append(s)
    Holder.kept = conns  # held until the parent lets go
    return len(conns)


def test_connections_that_never_read_are_closed_while_the_spam_filter_and_root_get_in(info_level, api, config,
                                                                                      test_user):
    svc = api
    base = open_fds(svc.pid)
    flood = Holder(test_user, lambda: pipelined_never_read(config.tcp_port))
    opened = time.monotonic()
    try:
        assert flood.report == 1600
        # The service holds the cap of them.
        assert wait_fds(svc.pid, 1 << 20, 4, least=base + 1000) is not None, open_fds(svc.pid) - base
        for _ in range(3):
            served_within_a_second(config)
            time.sleep(1)
        # Their answers make no progress: 10 s later every one of them is closed.
        after = wait_fds(svc.pid, base + 4, opened + 16 - time.monotonic())
        assert after is not None, f"{open_fds(svc.pid) - base} connections still open"
        closed = time.monotonic() - opened
        print(f"closed {closed:.1f} s after they were opened")
        assert 10 <= closed <= 14, f"closed after {closed:.1f} s"
        served_within_a_second(config)
    finally:
        flood.release()


def endless_chunk_line(connect, size=300 * MIB):
    """A chunked POST whose first chunk line goes on for `size` bytes, sent as long as the server takes it, while
    the answer is read beside it."""
    s = connect()
    s.settimeout(30)
    s.sendall(b"POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;a=")
    answer = {}

    def read():
        try:
            answer["status"] = read_answer(s)[0]
        except OSError as e:
            answer["error"] = f"{type(e).__name__}: {e}"

    reader = threading.Thread(target=read)
    reader.start()
    piece = b"a" * (64 << 10)
    sent = 0
    try:
        while sent < size and reader.is_alive():
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass  # the server closed after its answer
    reader.join(30)
    s.close()
    answer["sent"] = sent
    return answer


def test_a_chunk_line_without_end_is_refused_within_the_read_buffer(api, config, test_user):
    svc = api

    def tcp():
        return socket.create_connection(("127.0.0.1", config.tcp_port), timeout=10)

    def unix():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(str(config.socket_path))
        return s

    for name, connect in (("tcp", tcp), ("unix", unix)):
        with PeakRSS(svc.pid) as rss:
            got = run_as(test_user[1], test_user[2], lambda c=connect: endless_chunk_line(c), timeout=120)
        assert got.get("status") == 400, (name, got)
        assert got["sent"] < 64 * MIB, (name, got)
        assert rss.growth < 64 * MIB, f"{name}: RSS grew {rss.growth >> 20} MiB"
    served_within_a_second(config)


def seed(port, n, account, threads=4):
    """n held messages of the account, stored through the API on a few kept connections at once."""
    errors = []

    def run(k):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            for i in range(k):
                conn.request("POST", PREFIX + "/emails", headers=store_headers(),
                             body=ostrel(account=account, subject=f"seed {i}"))
                r = conn.getresponse()
                r.read()
                if r.status != 201:
                    errors.append(r.status)
                    return
        finally:
            conn.close()

    workers = [threading.Thread(target=run, args=(n // threads + (i < n % threads),)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert not errors, errors


def stalled_readers(path, account, n=64):
    """n socket connections that each ask for every held message of the account and never read."""
    request = (f"GET {PREFIX}/accounts/{account}/emails?direction=out&limit=-1 HTTP/1.1\r\n"
               "Host: localhost\r\n\r\n").encode()
    conns = []
    for _ in range(n):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(path)
        s.sendall(request)
        conns.append(s)
    Holder.kept = conns
    return len(conns)


def test_stalled_readers_of_large_answers_hold_a_bounded_memory_and_are_closed(info_level, api, config, test_user):
    svc = api
    account = test_user[0]
    started = time.monotonic()
    seed(config.tcp_port, 10_000, account)
    print(f"seeded in {time.monotonic() - started:.1f} s")
    one = http_unix(config.socket_path, "GET", f"{PREFIX}/accounts/{account}/emails?direction=out&limit=-1",
                    as_user=test_user)
    assert one.status == 200 and len(one.body) > 5 * MIB, (one.status, len(one.body))

    base = open_fds(svc.pid)
    with PeakRSS(svc.pid) as rss:
        flood = Holder(test_user, lambda: stalled_readers(str(config.socket_path), account))
        try:
            assert flood.report == 64
            flooded = time.monotonic()
            h = http_unix(config.socket_path, "GET", "/health", timeout=1)
            assert h.status == 200, h
            # The user's requests are handled a few at a time; once every answer is built, those beyond the bound
            # on unwritten answers were refused and closed, and the rest wait for their deadline.
            built = wait_fds(svc.pid, base + 16, 300)
            assert built is not None, f"{open_fds(svc.pid) - base} connections open after 300 s"
            time.sleep(15)  # the last of them built: what is left holds its answer
            held = open_fds(svc.pid) - base
            print(f"built after {built:.0f} s, RSS grew {rss.growth >> 20} MiB, {held} answers held "
                  f"of {len(one.body) >> 20} MiB each")
            # One user's unwritten answers hold 64 MiB at most, one answer more when the first is that large.
            assert 0 < held <= (64 * MIB) // len(one.body) + 1, f"{held} answers held"
            h = http_unix(config.socket_path, "GET", "/health", timeout=1)
            assert h.status == 200, h
            after = wait_fds(svc.pid, base + 1, 75)
            assert after is not None, f"{open_fds(svc.pid) - base} connections still open"
            # No held answer began before the flood did: none was given up before 60 s.
            gone = time.monotonic() - flooded
            assert gone > 59, f"the held answers were given up {gone:.0f} s after the flood began"
        finally:
            flood.release()
    assert rss.growth < 256 * MIB, f"RSS grew {rss.growth >> 20} MiB"
