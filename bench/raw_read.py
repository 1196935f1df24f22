#!/usr/bin/env python3
"""Peak RSS growth of one raw read of a large held message, beside the message's size.

    python3 bench/raw_read.py --pid PID --port PORT --socket SOCK --token TOKEN [--size 100000000]

The service (already running, as root) stores the message over TCP; then its peak RSS mark is reset, root reads
the message with raw=true over the socket (the answer is read and thrown away), and the growth of the peak over
the RSS before the read is printed with its ratio to the message size and the target (at most 3x)."""

import argparse
import http.client
import json
import socket
import sys


def container(ctype, value):
    return bytes([ctype]) + len(value).to_bytes(4, "big") + value


def ostrel(account, message):
    out = b"\xea\xff\xe6\x01"
    for ctype, value in ((0x44, b"out"), (0x55, account.encode()), (0x73, b"a@bench.test"),
                         (0x72, b"b@bench.test"), (0x74, b"big")):
        out += container(ctype, value)
    return out + container(0x65, message)


def message(size):
    head = b"Subject: big\r\nFrom: a@bench.test\r\nTo: b@bench.test\r\n\r\n"
    line = b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3\r\n"
    body = line * ((size - len(head)) // len(line) + 1)
    return head + body[: size - len(head)]


class UnixConn(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=600)
        self.path_ = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(600)
        self.sock.connect(self.path_)


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {key} for {pid}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--socket", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--size", type=int, default=100_000_000)
    a = ap.parse_args()

    msg = message(a.size)
    c = http.client.HTTPConnection("127.0.0.1", a.port, timeout=600)
    c.request("POST", "/quarantine/api/v1/emails", body=ostrel("bench", msg),
              headers={"Authorization": f"Bearer {a.token}", "Content-Type": "application/octet-stream"})
    r = c.getresponse()
    r.read()
    if r.status != 201:
        raise SystemExit(f"store answered {r.status}")
    del msg
    u = UnixConn(a.socket)
    u.request("GET", "/quarantine/api/v1/accounts/bench/emails")
    items = json.loads(u.getresponse().read())["items"]
    email_id = items[0]["email_id"]

    with open(f"/proc/{a.pid}/clear_refs", "w") as f:
        f.write("5")  # the peak mark starts again from the current RSS
    before = status_kb(a.pid, "VmRSS")
    u = UnixConn(a.socket)
    u.request("GET", f"/quarantine/api/v1/accounts/bench/emails/{email_id}?raw=true")
    resp = u.getresponse()
    got = 0
    while chunk := resp.read(1 << 20):
        got += len(chunk)
    if resp.status != 200:
        raise SystemExit(f"read answered {resp.status}")
    growth_kb = max(0, status_kb(a.pid, "VmHWM") - before)  # RSS may drop a little after the reset
    ratio = growth_kb * 1024 / a.size
    print(f"raw read of one {a.size / 1e6:.0f} MB message (answer {got / 1e6:.0f} MB): peak RSS growth "
          f"{growth_kb / 1024:.1f} MiB = {ratio:.2f}x the message size (target <= 3x: "
          f"{'met' if ratio <= 3 else 'MISSED'})")
    print(f"RESULT rawread size={a.size} growth_kb={growth_kb} ratio={ratio:.3f}", file=sys.stderr)


if __name__ == "__main__":
    main()
