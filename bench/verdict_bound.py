#!/usr/bin/env python3
"""How long a small verdict waits beside the largest ones a request may ask, beside the target (about 100 ms).

    python3 bench/verdict_bound.py --port PORT --token TOKEN [--duration 30]

The service (already running) gets, on --large connections, verdicts naming the most sender objects a request may
(one forwarding account with 150 senders: 301 objects, each sender new, so every object is made; with --known the
same ones again), back to back;
beside them one connection asks a small verdict of another account every 50 ms. Printed: the large verdicts' p50 /
max, and the small ones' p50 / p99 / max beside their p50 alone before the large ones start; then one request naming
100,000 objects, which is refused (400) before any database work, with its time."""

import argparse
import http.client
import json
import threading
import time

PREFIX = "/quarantine/api/v1"
TARGET_MS = 100


def verdict(port, token, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    t = time.monotonic()
    try:
        c.request("POST", PREFIX + "/zavozedi", body=json.dumps(body),
                  headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        return r.status, (time.monotonic() - t) * 1000
    finally:
        c.close()


def large(tag, senders=150):
    return {"forwarded": True, "rcpt_count": 1, "accounts": [{"name": f"big{tag}", "sender_info": [
        {"domain_name": f"big{tag}.test", "mail_from": f"s{i}@big{tag}.test"} for i in range(senders)]}]}


SMALL = {"accounts": [{"name": "small", "sender_info": [{"domain_name": "small.test"}]}],
         "auth_name": "u@small.test", "rcpt_count": 1}


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))] if xs else float("nan")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--duration", type=float, default=30)
    p.add_argument("--large", type=int, default=2)
    p.add_argument("--known", action="store_true", help="the large verdicts name the same objects again")
    args = p.parse_args()

    alone = []
    for _ in range(100):
        status, ms = verdict(args.port, args.token, SMALL)
        assert status == 200, status
        alone.append(ms)
        time.sleep(0.01)

    stop = threading.Event()
    big, failed = [], []

    def flood(n):
        k = 0
        while not stop.is_set():
            status, ms = verdict(args.port, args.token, large(f"{n}" if args.known else f"{n}x{k}"))
            k += 1
            (big if status == 200 else failed).append(ms if status == 200 else status)

    threads = [threading.Thread(target=flood, args=(n,)) for n in range(args.large)]
    for t in threads:
        t.start()
    small = []
    until = time.monotonic() + args.duration
    while time.monotonic() < until:
        status, ms = verdict(args.port, args.token, SMALL)
        assert status == 200, status
        small.append(ms)
        time.sleep(0.05)
    stop.set()
    for t in threads:
        t.join()
    if failed:
        raise SystemExit(f"large verdicts failed: {sorted(set(failed))}")

    status, refused_ms = verdict(args.port, args.token, large("huge", 100_000 // 2))
    worst = max(small)
    print(f"{'verdicts beside the largest allowed':44} {'p50':>9} {'p99':>9} {'max':>9}  target")
    print(f"  small verdict alone                        {pct(alone, 0.5):7.2f}ms {pct(alone, 0.99):7.2f}ms"
          f" {max(alone):7.2f}ms")
    kind = "known" if args.known else "all new"
    print(f"  large verdict (301 objects, {kind:7}) x{len(big):<5} {pct(big, 0.5):7.2f}ms {pct(big, 0.99):7.2f}ms"
          f" {max(big):7.2f}ms")
    print(f"  small verdict beside them x{len(small):<5}         {pct(small, 0.5):7.2f}ms {pct(small, 0.99):7.2f}ms"
          f" {worst:7.2f}ms  max <= {TARGET_MS} ms: {'met' if worst <= TARGET_MS else 'MISSED'}")
    print(f"  100,001 objects named: {status} in {refused_ms:.1f} ms")


if __name__ == "__main__":
    main()
