#!/usr/bin/env python3
"""The mixed load of a host's first hours on the running binary, minute by minute, with the cleaner's optimisation
every few minutes.

    python3 bench/soak.py --bin build-rel/sv-quarantine --minutes 10 [--optimize-every 2m] [--work DIR]

Starts the service with every process on a scratch storage root and drives it for --minutes: 4 store clients (outgoing
messages of 2-200 KB, each on a new socket connection as Exim makes them, each carrying its sender's analysis request,
so every store also runs the stored message's spam count), 8 verdict clients on kept TCP connections with the token
(as the spam filter pools them) and root listing, reading and deleting held messages over the socket (release is left
out: it needs a real Exim). Each client is paced (--store-rate and --verdict-rate per client, per second;
--store-clients and --verdict-clients change the 4 and the 8). Prints one line per minute: the stores and verdicts
answered in it with their p50 / p99, VmRSS at the minute's end and the most seen during it, and the optimisations that
started in it; then the targets beside their figures: after the first optimisation that follows the load's start, the
store and verdict p99 of every minute within 1.5x of the p99 before it; VmRSS of the last minute within 1.2x of minute
5; peak RSS (VmHWM) at most 200 MiB. The figures are printed, never judged: the exit status says only whether the run
worked."""

import argparse
import http.client
import importlib.util
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
from service import start  # noqa: E402
_spec = importlib.util.spec_from_file_location("make_stream", REPO / "scripts" / "make-stream.py")
make_stream = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_stream)

SENDER_OBJECT = 0x75  # the analysis request stored with a message
ACCOUNTS = 10
SENDERS = 5  # sender addresses per account


def config(base, port, token, optimize_every):
    (base / "run").mkdir(parents=True)
    (base / "quarantine.yaml").write_text(f"""\
logger: {{level: info, addcaller: false, outputpaths: ["{base}/service.log"]}}
storage: {{rootdir: "{base}/storage", quarantineindexname: quarantine.db, quarantineconnsuffix: "",
          activitymonitorindexname: am.db, activitymonitorconnsuffix: "", maxconnections: 1, maxidleconnections: 1}}
server: {{apiversion: v1, address: "127.0.0.1:{port}", socketaddress: "{base}/run/quarantine.sock",
         rspamdtoken: "{token}"}}
cleaner: {{rootdir: "{base}/storage", factor: 0.9, interval: 1m, avgmailsizebytes: 102400, ttlhours: 720,
          batchsize: 100, optimizedbinterval: {optimize_every}}}
stat: {{pushinterval: 1h, statserver: "", insecure: false, rspamdctladdress: "http://localhost",
       rspamdsocketaddress: "{base}/run/rspamd.sock"}}
environment: {{licensefile: "{base}/license.json", zefafile: "{base}/zefa", zefatokenfile: "{base}/zefa-token",
              incomingconfigfile: "{base}/incoming.json", checkinterval: 1h}}
sentry: {{enabled: false, dsn: "", debug: false, environment: bench}}
notifications: {{enabled: false, socketpath: "{base}/run/sv-notifier.sock", scriptpath: "", interval: 1m}}
ostrel: {{url: "", token: ""}}
zavozedi: {{plugins: [pbl, spbl, whitelist, rate, age, burst]}}
senderobject: {{cacheenabled: true}}
runtime: {{usehttppprof: false, useroutercache: false}}
""")
    return base / "quarantine.yaml"


def analysis(account, sender):
    domain = sender.split("@", 1)[1]
    return {"accounts": [{"name": account, "sender_info": [{"domain_name": domain, "mail_from": sender}]}],
            "auth_name": sender, "rcpt_count": 3}


def stored(account, sender, size, n):
    head = (f"From: {sender}\r\nTo: rcpt{n}@example.test\r\nSubject: soak {n}\r\n\r\n").encode()
    line = b"The soak's held message, a line of text to fill it up to its size, again and again.\r\n"
    body = (line * (size // len(line) + 1))[: max(0, size - len(head))]
    out = make_stream.MAGIC + bytes([make_stream.VERSION])
    for ctype, value in ((make_stream.EMAIL_DIRECTION, "out"), (make_stream.RSPAMD_UID, account),
                         (make_stream.SMTP_MAIL_FROM, sender), (make_stream.SMTP_RECIPIENTS, f"rcpt{n}@example.test"),
                         (make_stream.EMAIL_SUBJECT, f"soak {n}"), (make_stream.CLASSIFICATION_REASON, "BAYES_SPAM"),
                         (SENDER_OBJECT, json.dumps(analysis(account, sender)))):
        out += make_stream.container(ctype, value)
    return out + make_stream.container(make_stream.EMAIL_MESSAGE, head + body)


class UnixConn(http.client.HTTPConnection):
    def __init__(self, path, timeout=60):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


class Run:
    def __init__(self, args, base, port, token):
        self.args, self.base, self.port, self.token = args, base, port, token
        self.sock = str(base / "run" / "quarantine.sock")
        self.lock = threading.Lock()
        self.samples = {"store": [], "verdict": [], "admin": []}  # (seconds since the start, ms)
        self.failures = {"store": 0, "verdict": 0, "admin": 0}
        self.stop = threading.Event()
        self.start = 0.0

    def record(self, kind, begin, ok):
        ms = (time.monotonic() - begin) * 1000
        with self.lock:
            if ok:
                self.samples[kind].append((begin - self.start, ms))
            else:
                self.failures[kind] += 1
                if self.failures[kind] <= 5:
                    print(f"soak: a {kind} call failed", file=sys.stderr)

    def paced(self, rate, call):
        """Calls at `rate` a second from this thread until the run ends; a late call goes at once."""
        interval, due = 1.0 / rate, time.monotonic() + random.random() / rate
        while not self.stop.is_set():
            wait = due - time.monotonic()
            if wait > 0 and self.stop.wait(wait):
                return
            due += interval
            call()

    def store_client(self, seed):
        rnd = random.Random(seed)
        path = "/quarantine/api/v1/emails"
        headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/octet-stream"}
        n = [0]

        def call():
            a = rnd.randrange(ACCOUNTS)
            account, sender = f"sacct{a}", f"sender{rnd.randrange(SENDERS)}@sacct{a}.test"
            n[0] += 1
            body = stored(account, sender, int(2048 * 100 ** rnd.random()), seed * 1_000_000 + n[0])
            begin, ok = time.monotonic(), False
            try:
                c = UnixConn(self.sock)  # one connection per message
                c.request("POST", path, body=body, headers=headers)
                r = c.getresponse()
                r.read()
                ok = r.status == 201
                c.close()
            except OSError:
                pass
            self.record("store", begin, ok)

        self.paced(self.args.store_rate, call)

    def verdict_client(self, seed):
        rnd = random.Random(seed)
        headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"}
        conn = [None]

        def call():
            a = rnd.randrange(ACCOUNTS)
            body = json.dumps(analysis(f"sacct{a}", f"sender{rnd.randrange(SENDERS)}@sacct{a}.test"))
            begin, ok = time.monotonic(), False
            for _ in range(2):  # a kept connection the server closed: once more on a new one
                try:
                    if conn[0] is None:
                        conn[0] = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                    conn[0].request("POST", "/quarantine/api/v1/zavozedi", body=body, headers=headers)
                    r = conn[0].getresponse()
                    r.read()
                    ok = r.status == 200
                    break
                except (OSError, http.client.HTTPException):
                    conn[0].close()
                    conn[0] = None
            self.record("verdict", begin, ok)

        self.paced(self.args.verdict_rate, call)

    def admin_client(self, seed):
        rnd = random.Random(seed)

        def req(method, path):
            c = UnixConn(self.sock)
            c.request(method, path)
            r = c.getresponse()
            data = r.read()
            c.close()
            return r.status, data

        def call():
            account = f"sacct{rnd.randrange(ACCOUNTS)}"
            base = f"/quarantine/api/v1/accounts/{account}/emails"
            begin, ok = time.monotonic(), False
            try:
                st, data = req("GET", f"{base}?limit=20&offset={rnd.randrange(5) * 20}")
                ok = st == 200
                items = json.loads(data).get("items") or [] if ok else []
                if items:
                    pick = rnd.choice(items)["email_id"]
                    st, _ = req("GET", f"{base}/{pick}")
                    ok = ok and st == 200
                    if rnd.random() < 0.5:
                        st, _ = req("PUT", f"{base}?operation=delete&ids={pick}")
                        ok = ok and st == 200
            except (OSError, ValueError, http.client.HTTPException):
                ok = False
            self.record("admin", begin, ok)

        self.paced(1.0, call)


def optimisations(log_path, wall_start):
    """Seconds since the load's start at which the cleaner's optimisation started, from the service's log."""
    out = []
    try:
        text = Path(log_path).read_text(errors="replace")
    except OSError:
        return out
    for line in text.splitlines():
        # "<time>\t<LEVEL>\t<message>\t<fields>"
        parts = line.split("\t")
        if len(parts) < 3 or parts[2] != "optimizing dbs":
            continue
        try:
            at = datetime.fromisoformat(parts[0].replace("Z", "+00:00"))
        except ValueError:
            continue
        out.append(at.timestamp() - wall_start)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True, help="the sv-quarantine binary")
    ap.add_argument("--minutes", type=int, default=10)
    ap.add_argument("--optimize-every", default="2m", help="the cleaner's optimizedbinterval")
    ap.add_argument("--store-clients", type=int, default=4)
    ap.add_argument("--store-rate", type=float, default=2.0, help="stores a second per store client")
    ap.add_argument("--verdict-clients", type=int, default=8)
    ap.add_argument("--verdict-rate", type=float, default=10.0, help="verdicts a second per verdict client")
    ap.add_argument("--work", help="scratch directory (default: a new one under /tmp, removed at the end)")
    ap.add_argument("--label", default="", help="printed in the heading")
    args = ap.parse_args()

    base = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="sv-soak-"))
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    token = f"soak-{random.randrange(1 << 30)}"
    cfg = config(base / "svc", port, token, args.optimize_every)
    proc, _ = start(args.bin, cfg, port, "soak: the service")
    run = Run(args, base / "svc", port, token)
    ok = True
    try:
        # Every sender has verdicts (and so ham rows) before the clock starts.
        warm = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for a in range(ACCOUNTS):
            for k in range(SENDERS):
                warm.request("POST", "/quarantine/api/v1/zavozedi",
                             body=json.dumps(analysis(f"sacct{a}", f"sender{k}@sacct{a}.test")),
                             headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
                warm.getresponse().read()
        warm.close()

        run.start, wall_start = time.monotonic(), time.time()
        threads = [threading.Thread(target=run.store_client, args=(i + 1,)) for i in range(args.store_clients)]
        threads += [threading.Thread(target=run.verdict_client, args=(i + 1001,)) for i in range(args.verdict_clients)]
        threads.append(threading.Thread(target=run.admin_client, args=(2001,)))
        for t in threads:
            t.start()
        print(f"soak{' ' + args.label if args.label else ''}: {args.minutes} min, optimisation every "
              f"{args.optimize_every}, {args.store_clients} store clients at {args.store_rate}/s, "
              f"{args.verdict_clients} verdict clients at {args.verdict_rate}/s, root's list/read/delete at 1/s; "
              f"{os.cpu_count()} cores", flush=True)
        print(f"{'min':>3} {'stores':>6} {'store p50 / p99':>19} {'verdicts':>8} {'verdict p50 / p99':>19} "
              f"{'RSS MiB':>8} {'max':>6}  optimisation", flush=True)
        minutes = []
        for m in range(1, args.minutes + 1):
            end, top = run.start + 60 * m, 0
            while (now := time.monotonic()) < end:
                if proc.poll() is not None:
                    sys.exit(f"soak: the service ended with {proc.returncode}")
                top = max(top, status_kb(proc.pid, "VmRSS"))
                time.sleep(min(5.0, end - now))
            rss = status_kb(proc.pid, "VmRSS")
            top = max(top, rss)
            with run.lock:
                st = [ms for at, ms in run.samples["store"] if 60 * (m - 1) <= at < 60 * m]
                vd = [ms for at, ms in run.samples["verdict"] if 60 * (m - 1) <= at < 60 * m]
            opts = [t for t in optimisations(base / "svc" / "service.log", wall_start) if 60 * (m - 1) <= t < 60 * m]
            row = {"m": m, "stores": len(st), "store_p50": pct(st, 0.5), "store_p99": pct(st, 0.99),
                   "verdicts": len(vd), "verdict_p50": pct(vd, 0.5), "verdict_p99": pct(vd, 0.99),
                   "rss_mib": rss / 1024, "rss_max_mib": top / 1024}
            minutes.append(row)
            print(f"{m:3d} {row['stores']:6d} {row['store_p50']:8.2f} / {row['store_p99']:7.2f} ms "
                  f"{row['verdicts']:8d} {row['verdict_p50']:8.2f} / {row['verdict_p99']:7.2f} ms "
                  f"{row['rss_mib']:8.1f} {row['rss_max_mib']:6.1f}  "
                  f"{', '.join(f'{t:.0f} s' for t in opts)}", flush=True)
            print("RESULT soak-minute " + " ".join(f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v}"
                                                   for k, v in row.items()), flush=True)
        run.stop.set()
        for t in threads:
            t.join()
        # VmHWM is updated lazily: never below the largest VmRSS seen.
        peak = max([status_kb(proc.pid, "VmHWM") / 1024] + [r["rss_max_mib"] for r in minutes])
        opts = [t for t in optimisations(base / "svc" / "service.log", wall_start) if t >= 30]

        print("\ntargets", flush=True)
        if opts:
            first = opts[0]
            with run.lock:
                before = {k: [ms for at, ms in run.samples[k] if at < first] for k in ("store", "verdict")}
            after = [r for r in minutes if 60 * (r["m"] - 1) >= first]
            for k in ("store", "verdict"):
                b = pct(before[k], 0.99)
                worst = max((r[f"{k}_p99"] for r in after), default=float("nan"))
                print(f"  {k} p99 of every minute after the first optimisation ({first:.0f} s): worst {worst:.2f} ms, "
                      f"before it {b:.2f} ms ({worst / b:.2f}x)  <= 1.5x: {'met' if worst <= 1.5 * b else 'MISSED'}")
        else:
            print("  no optimisation ran during the load: the p99 targets are not measured")
        if len(minutes) >= 5:
            r5, last = minutes[4]["rss_mib"], minutes[-1]["rss_mib"]
            print(f"  RSS at minute {minutes[-1]['m']}: {last:.1f} MiB, at minute 5 {r5:.1f} MiB ({last / r5:.2f}x)"
                  f"  <= 1.2x: {'met' if last <= 1.2 * r5 else 'MISSED'}")
        print(f"  peak RSS (VmHWM): {peak:.1f} MiB  <= 200 MiB: {'met' if peak <= 200 else 'MISSED'}")
        print(f"RESULT soak peak_mib={peak:.1f} failed_stores={run.failures['store']} "
              f"failed_verdicts={run.failures['verdict']} failed_admin={run.failures['admin']}", flush=True)
        ok = not any(run.failures.values())
    finally:
        run.stop.set()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
        if not args.work:
            shutil.rmtree(base, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
