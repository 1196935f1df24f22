"""Helpers of the API server's black-box tests: Ostrel streams, raw exchanges over TCP, the started service."""

import socket
import sqlite3
import time

from svhelpers import UnixHTTPConnection

PREFIX = "/quarantine/api/v1"
TOKEN = "tok123"


def container(ctype, value):
    """One Ostrel container: a type byte, a 32-bit big-endian length, the value."""
    if isinstance(value, str):
        value = value.encode()
    return bytes([ctype]) + len(value).to_bytes(4, "big") + value


def ostrel(account="svtestuser", direction="out", sender="a@x.test", recipients=("b@y.test",), subject="hi",
           message=b"Subject: hi\r\nFrom: a@x.test\r\n\r\nbody\r\n"):
    """A version-1 stream of one held message, the message container last."""
    out = b"\xea\xff\xe6\x01"
    out += container(0x44, direction)
    out += container(0x55, account)
    out += container(0x73, sender)
    for r in recipients:
        out += container(0x72, r)
    out += container(0x74, subject)
    out += container(0x65, message)
    return out


def store_headers(token=TOKEN, content_type="application/octet-stream"):
    return {"Authorization": f"Bearer {token}", "Content-Type": content_type}


def raw_exchange(port, data, timeout=10, shutdown_write=False):
    """Sends bytes over TCP and reads everything until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if shutdown_write:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out


def read_answer(s):
    """One HTTP answer from a raw socket: (status code, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before the answer: {data[:80]!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    head_lines = head.decode().split("\r\n")
    length = 0
    for line in head_lines[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(head_lines[0].split()[1]), body


def refused_over_socket(path, name, n, kept=False):
    """n GET .../accounts/{name}/emails over the socket, each on a new connection or all on one kept: the statuses
    seen."""
    statuses = set()
    c = UnixHTTPConnection(path, timeout=30)
    for _ in range(n):
        c.request("GET", f"{PREFIX}/accounts/{name}/emails")
        r = c.getresponse()
        r.read()
        statuses.add(r.status)
        if not kept:
            c.close()
            c = UnixHTTPConnection(path, timeout=30)
    c.close()
    return sorted(statuses)


def start_api(start_service, config, **env):
    """The service running the API server alone, both listeners up."""
    svc = start_service(processes="apiServer", env=env or None)
    svc.wait_for_socket()
    svc.wait_for_tcp()
    return svc


def am_rows(config, sql, args=()):
    conn = sqlite3.connect(config.storage_dir / "am.db", timeout=10)
    try:
        with conn:
            return conn.execute(sql, args).fetchall()
    finally:
        conn.close()


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def db_rows(config, sql, args=()):
    path = config.storage_dir / config.data["Storage"]["QuarantineIndexName"]
    conn = sqlite3.connect(path, timeout=10)
    try:
        return conn.execute(sql, args).fetchall()
    finally:
        conn.close()


def lines(svc, msg, **fields):
    """The log lines with this message whose fields hold these values."""
    return [l for l in svc.log() if l.msg == msg and all(l.fields.get(k) == v for k, v in fields.items())]


def wait_lines(svc, msg, n=1, timeout=10, **fields):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = lines(svc, msg, **fields)
        if len(got) >= n:
            return got
        time.sleep(0.05)
    raise AssertionError(f"expected {n} line(s) {msg!r} {fields}, log:\n{svc.log_text()}")
