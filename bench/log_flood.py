#!/usr/bin/env python3
"""Log growth while an unprivileged local user floods the service, beside the target (at most 1 MiB a minute).

    python3 bench/log_flood.py --port PORT --socket SOCK --log LOG [--user svtestuser] [--duration 60]

The service (already running, as root, at log level info, writing LOG) is flooded for --duration s per flood by
--clients processes of the user (created when missing, as the black-box tests do), each on a kept connection,
request after request:
  refused-tcp     GET .../accounts/<4 KiB name>/emails over TCP without the token (401);
  refused-socket  the same over the socket as the user, naming another account (403);
  ids             PUT .../accounts/<user>/emails?operation=delete, then release, with 100,000 ids=x (500, 422).
Per flood: the requests answered, their statuses, the log's growth and its growth per minute beside the target."""

import argparse
import json
import os
import socket
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from svhelpers import UnixHTTPConnection, ensure_user  # noqa: E402

PREFIX = "/quarantine/api/v1"
TARGET_KIB_PER_MIN = 1024


def read_answer(s, buf):
    """(status, rest of the buffer) of one answer on a raw socket."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += s.recv(65536)
    return int(head.split()[1]), body[length:]


def refused_tcp(args, until):
    req = f"GET {PREFIX}/accounts/{'a' * 4096}/emails HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    statuses = {}
    with socket.create_connection(("127.0.0.1", args.port), timeout=30) as s:
        buf = b""
        while time.monotonic() < until:
            s.sendall(req)
            status, buf = read_answer(s, buf)
            statuses[status] = statuses.get(status, 0) + 1
    return statuses


def over_socket(args, until, calls):
    statuses = {}
    c = UnixHTTPConnection(args.socket, timeout=120)
    n = 0
    while time.monotonic() < until:
        method, path = calls[n % len(calls)]
        n += 1
        c.request(method, path)
        r = c.getresponse()
        r.read()
        statuses[r.status] = statuses.get(r.status, 0) + 1
    c.close()
    return statuses


def refused_socket(args, until):
    return over_socket(args, until, [("GET", f"{PREFIX}/accounts/{'a' * 4096}/emails")])


def ids_flood(args, until):
    ids = "&".join(["ids=x"] * 100_000)
    base = f"{PREFIX}/accounts/{args.user}/emails?"
    return over_socket(args, until, [("PUT", base + "operation=delete&" + ids),
                                     ("PUT", base + "operation=release&" + ids)])


def run_clients(fn, args, uid, gid):
    """args.clients children of the user run fn for args.duration s; their statuses summed."""
    until = time.monotonic() + args.duration
    children = []
    for _ in range(args.clients):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            code = 0
            try:
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
                out = {"statuses": fn(args, until)}
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                out, code = {"error": f"{type(e).__name__}: {e}"}, 1
            os.write(w, json.dumps(out).encode())
            os._exit(code)
        os.close(w)
        children.append((pid, r))
    total = {}
    for pid, r in children:
        with os.fdopen(r) as f:
            out = json.loads(f.read() or '{"error": "no report"}')
        os.waitpid(pid, 0)
        if "error" in out:
            sys.exit(f"a client failed: {out['error']}")
        for k, v in out["statuses"].items():
            total[k] = total.get(k, 0) + v
    return total


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--socket", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--user", default="svtestuser")
    p.add_argument("--duration", type=float, default=60)
    p.add_argument("--clients", type=int, default=4)
    args = p.parse_args()
    _, uid, gid = ensure_user(args.user)
    log = Path(args.log)

    print(f"{'log growth under a flood':28} {'requests':>10} {'statuses':>22} {'grown':>10} {'per minute':>12}"
          f"  target")
    for name, fn in (("refused-tcp", refused_tcp), ("refused-socket", refused_socket), ("ids", ids_flood)):
        before = log.stat().st_size
        t0 = time.monotonic()
        statuses = run_clients(fn, args, uid, gid)
        took = time.monotonic() - t0
        time.sleep(0.5)  # the lines of the last answers
        grown = log.stat().st_size - before
        per_min = grown / 1024 / (took / 60)
        verdict = "met" if per_min <= TARGET_KIB_PER_MIN else "MISSED"
        text = ",".join(f"{k}:{v}" for k, v in sorted(statuses.items()))
        print(f"  {name:26} {sum(statuses.values()):>10} {text:>22} {grown / 1024:>7.1f} KiB"
              f" {per_min:>8.1f} KiB  <= {TARGET_KIB_PER_MIN} KiB/min: {verdict}")
    held = [json.loads(l.split("\t")[-1]).get("count", 0) for l in log.read_text(errors="replace").splitlines()
            if "request failed lines suppressed" in l]
    print(f"  lines said as suppressed: {sum(held)} in {len(held)} line(s)")


if __name__ == "__main__":
    main()
