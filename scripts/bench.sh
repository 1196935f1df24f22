#!/usr/bin/env bash
# Builds the Release binaries, starts the built service on a scratch storage root and prints one table: stored
# messages/s and verdicts/s beside their in-process floors (for stores also beside the in-process saves sharing
# commits), p50/p99 at half the measured maximum rate, the p50 of one store client alone, peak and idle RSS, and the
# time from process start to the first 200 from /health, each with its target; then the longest store wait under
# steady stores.
#
#   bash scripts/bench.sh                 # about twenty minutes after the build (ten of them steady stores)
#
# Settings (environment): BUILD_DIR (default build-bench), BENCH_JOBS (ninja -j, default nproc), BENCH_DURATION
# (seconds of each maximum-rate run, 30), BENCH_HALF (seconds at half load, 10), BENCH_CONCURRENCY (64),
# BENCH_UNIX=1 (drive the Unix socket instead of TCP), BENCH_NO_BUILD=1 (use what is built),
# BENCH_STORE_SINGLE_BEFORE (ms: the one-client store p50 of an earlier build, which that row is judged against),
# BENCH_HOT (seconds of each hot-sender phase, 5), BENCH_SOAK (seconds of the hot sender's long run, 60),
# BENCH_HOT_ROWS (raw rows per object of the hot-sender phases, "0,10000,100000,1000000"), BENCH_UPGRADE_ROWS (raw
# rows of the upgraded am.db, 1000000), BENCH_AM_SENDERS (sender addresses of the activity-monitor scale phase,
# "1000,10000,100000"), BENCH_AM_FOLD_ROWS (raw rows of its hourly fold, 1000000), BENCH_ONLY=am_scale (that phase
# alone, without the service), BENCH_ONLY=soak (the mixed load minute by minute with the optimisation every 2 minutes,
# bench/soak.py, alone: BENCH_SOAK_MINUTES long, 10 by default), BENCH_FLOOD (seconds of each log flood, 60),
# BENCH_VERDICT_BOUND (seconds of the small verdicts beside the largest ones, 30),
# BENCH_STEADY (seconds of the steady-store phase, 600; 0 skips it), BENCH_STEADY_RATE (its stores a second, 78).
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$REPO/build-bench}
JOBS=${BENCH_JOBS:-$(nproc)}
DURATION=${BENCH_DURATION:-30}
HALF=${BENCH_HALF:-10}
CONC=${BENCH_CONCURRENCY:-64}

if [[ -z "${BENCH_NO_BUILD:-}" ]]; then
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSV_SANITIZE=OFF -DSV_BENCH=ON >/dev/null
    ninja -C "$BUILD" -j"$JOBS" sv-quarantine bench/load_driver bench/verdict_driver bench/am_scale >/dev/null
fi
BIN=$BUILD/sv-quarantine

# The activity monitor at scale (in-process): the view's pages, verdicts beside it, the hourly fold.
am_scale_phase() {
    "$BUILD/bench/am_scale" --senders "${BENCH_AM_SENDERS:-1000,10000,100000}" \
        --fold-rows "${BENCH_AM_FOLD_ROWS:-1000000}" | tee "$1" >&2
    python3 - "$1" <<'EOF'
import sys
view, verdict, fold = [], [], None
for line in open(sys.argv[1]):
    p = line.split()
    if len(p) > 2 and p[0] == "RESULT":
        r = {k: float(v) for k, v in (x.split("=", 1) for x in p[2:])}
        {"am_scale_view": view, "am_scale_verdict": verdict}.get(p[1], []).append(r)
        if p[1] == "am_scale_fold":
            fold = r
if not view:
    sys.exit("am_scale printed no figures")
first = view[0]
print(f"{'activity monitor at scale':44} {'p50 / p99':>22}  target")
cases = (("default", "default page"), ("sender_one", "sender, one"), ("offset900", "offset 900"),
         ("rate_limited_only", "rate-limited"), ("messages_desc", "messages-"), ("account_one", "account name"),
         ("messages_asc", "messages+"), ("quarantined_desc", "quarantined-"), ("quarantined_asc", "quarantined+"))
for v in view:
    n = int(v["senders"])
    for key, label in cases:
        p50, p99 = v[f"{key}_p50"], v[f"{key}_p99"]
        bound = 20 if key == "sender_one" else 50
        same = v[f"{key}_objects"] == first[f"{key}_objects"]
        ok = p50 <= bound and (not same or p50 <= 3 * first[f"{key}_p50"])
        print(f"  /so/stats {label:14} N={n:<7} {p50:9.1f} / {p99:7.1f} ms"
              f"  <= {bound} ms{', <= 3x N=' + str(int(first['senders'])) if same else ''}:"
              f" {'met' if ok else 'MISSED'}")
for v in verdict:
    print(f"  verdict alone      N={int(v['senders']):<7} {v['alone_p50']:9.2f} / {v['alone_p99']:7.2f} ms")
    print(f"  verdict, view loop N={int(v['senders']):<7} {v['looping_p50']:9.2f} / {v['looping_p99']:7.2f} ms"
          f"  p99 <= 10 ms: {'met' if v['looping_p99'] <= 10 else 'MISSED'} ({int(v['views'])} views)")
if fold:
    print(f"  hourly fold of {int(fold['rows'])} raw rows: {fold['fold_s']:.2f} s; longest verdict during it"
          f" {fold['verdict_max']:.2f} ms (p99 {fold['verdict_p99']:.2f})"
          f"  <= 100 ms: {'met' if fold['verdict_max'] <= 100 else 'MISSED'}")
EOF
}
if [[ "${BENCH_ONLY:-}" == am_scale ]]; then
    am_scale_phase "$(mktemp /tmp/sv-am-scale-XXXXXX.out)"
    exit 0
fi
# A host's first hours: the mixed load on every process, minute by minute, the optimisation every 2 minutes.
if [[ "${BENCH_ONLY:-}" == soak ]]; then
    exec python3 "$REPO/bench/soak.py" --bin "$BIN" --minutes "${BENCH_SOAK_MINUTES:-10}" --optimize-every 2m
fi

WORK=$(mktemp -d /tmp/sv-bench-XXXXXX)
SVC_PID=
cleanup() {
    if [[ -n "$SVC_PID" ]] && kill -0 "$SVC_PID" 2>/dev/null; then
        kill -TERM "$SVC_PID" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$SVC_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TOKEN=bench-$RANDOM$RANDOM

# The configuration of one start: everything under $1.
write_config() {
    local base=$1
    mkdir -p "$base/run"
    cat >"$base/quarantine.yaml" <<EOF
logger: {level: info, addcaller: false, outputpaths: ["$base/service.log"]}
storage: {rootdir: "$base/storage", quarantineindexname: quarantine.db, quarantineconnsuffix: "",
          activitymonitorindexname: am.db, activitymonitorconnsuffix: "", maxconnections: 1, maxidleconnections: 1}
server: {apiversion: v1, address: "127.0.0.1:$PORT", socketaddress: "$base/run/quarantine.sock", rspamdtoken: "$TOKEN"}
cleaner: {rootdir: "$base/storage", factor: 0.9, interval: 10m, avgmailsizebytes: 102400, ttlhours: 720,
          batchsize: 100, optimizedbinterval: 24h}
stat: {pushinterval: 1h, statserver: "", insecure: false, rspamdctladdress: "http://localhost",
       rspamdsocketaddress: "$base/run/rspamd.sock"}
environment: {licensefile: "$base/license.json", zefafile: "$base/zefa", zefatokenfile: "$base/zefa-token",
              incomingconfigfile: "$base/incoming.json", checkinterval: 1h}
sentry: {enabled: false, dsn: "", debug: false, environment: bench}
notifications: {enabled: false, socketpath: "$base/run/sv-notifier.sock", scriptpath: "", interval: 1m}
ostrel: {url: "", token: ""}
zavozedi: {plugins: [pbl, spbl, whitelist, rate, age, burst]}
senderobject: {cacheenabled: true}
runtime: {usehttppprof: false, useroutercache: false}
EOF
}

# Starts the service on the configuration in $1 (every process, as it normally runs) and prints "<pid> <ms to the
# first /health 200>"; the service keeps running.
start_service() {
    python3 - "$REPO/bench" "$BIN" "$1/quarantine.yaml" "$PORT" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
from service import start
p, ms = start(sys.argv[2], sys.argv[3], int(sys.argv[4]))
print(p.pid, f"{ms:.1f}")
EOF
}

stop_service() {
    kill -TERM "$1"
    for _ in $(seq 150); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
}

status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# Start-up: three starts, each on an empty storage root; the median counts.
starts=()
for i in 1 2 3; do
    write_config "$WORK/start$i"
    read -r pid ms < <(start_service "$WORK/start$i")
    starts+=("$ms")
    stop_service "$pid"
done
START_MS=$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 2p)
START_ALL="${starts[*]}"

write_config "$WORK/svc"
read -r SVC_PID _ < <(start_service "$WORK/svc")
sleep 1
IDLE_KB=$(status_kb "$SVC_PID" VmRSS)

if [[ -n "${BENCH_UNIX:-}" ]]; then DEST=(--unix "$WORK/svc/run/quarantine.sock"); else DEST=(--target "127.0.0.1:$PORT"); fi
COMMON=("${DEST[@]}" --token "$TOKEN" --pid "$SVC_PID" --concurrency "$CONC" --duration "$DURATION" --half "$HALF"
    --floor-first)

echo "store load (${DURATION} s at most rate, ${HALF} s at half), then verdict load; $(nproc) cores" >&2
mkdir -p "$WORK/floor-store" "$WORK/floor-verdict"
"$BUILD/bench/load_driver" "${COMMON[@]}" --size 8192 --recipients 3 --attachments 1 --accounts 10 \
    --storage "$WORK/floor-store" | tee "$WORK/store.out" >&2
rm -rf "$WORK/floor-store"
"$BUILD/bench/verdict_driver" "${COMMON[@]}" --accounts 10 --senders 5 --scripts 2 --script-share 0.2 \
    --storage "$WORK/floor-verdict" | tee "$WORK/verdict.out" >&2
PEAK_KB=$(status_kb "$SVC_PID" VmHWM)
stop_service "$SVC_PID"
SVC_PID=

# One sender with many raw rows, on an in-process server of its own (the service is stopped: no load beside it): its
# verdicts, its stored spam, and a cold sender beside each.
"$BUILD/bench/verdict_driver" --self --hot --token "$TOKEN" --rcpt 3 --hot-duration "${BENCH_HOT:-5}" \
    --soak "${BENCH_SOAK:-60}" --hot-rows "${BENCH_HOT_ROWS:-0,10000,100000,1000000}" \
    --upgrade-rows "${BENCH_UPGRADE_ROWS:-1000000}" --storage "$WORK/hot" | tee "$WORK/hot.out" >&2

python3 - "$(nproc)" "$START_MS" "$START_ALL" "$IDLE_KB" "$PEAK_KB" "$WORK/store.out" "$WORK/verdict.out" \
    "$WORK/hot.out" <<'EOF'
import os, sys
cores, start, start_all, idle, peak, store_out, verdict_out, hot_out = sys.argv[1:]

def results(path):
    """The RESULT <phase> key=value ... lines of a driver."""
    out = {}
    for line in open(path):
        parts = line.split()
        if len(parts) > 2 and parts[0] == "RESULT":
            out[parts[1]] = {k: float(v) for k, v in (p.split("=", 1) for p in parts[2:])}
    return out

nan = float("nan")
st, vd, hot = results(store_out), results(verdict_out), results(hot_out)
g = lambda r, phase, key: r.get(phase, {}).get(key, nan)
f = lambda s: float(s) if s else nan
rows = []
def row(name, value, floor, target, ok):
    rows.append((name, value, floor, target, "" if ok is None else "met" if ok else "MISSED"))

# Stores share commits; the floor is one transaction per message.
http, floor = g(st, "http", "rate"), g(st, "floor", "rate")
row("stored messages/s", f"{http:.0f}", f"{floor:.0f} ({http / floor * 100:.0f}%)", ">= 200% of floor",
    http >= 2 * floor)
grouped = g(st, "floor-grouped", "rate")
row("stored messages/s, grouped floor", f"{http:.0f}",
    f"{grouped:.0f} ({http / grouped * 100:.0f}%), groups of {g(st, 'groups', 'mean'):.1f}", "shown", None)
before = f(os.environ.get("BENCH_STORE_SINGLE_BEFORE", ""))
single = g(st, "single", "p50")
row("store p50, one client", f"{single:.2f} ms", f"{g(st, 'floor-single', 'p50'):.2f} ms",
    f"<= 1.1x {before:.2f} ms" if before == before else "<= 1.1x before (BENCH_STORE_SINGLE_BEFORE)",
    single <= 1.1 * before if before == before else None)
for label, r in (("verdicts/s", vd),):
    http, floor = g(r, "http", "rate"), g(r, "floor", "rate")
    row(label, f"{http:.0f}", f"{floor:.0f} ({http / floor * 100:.0f}%)", ">= 70% of floor", http >= 0.7 * floor)
for label, r, limit in (("store p50 / p99 at half load", st, 10), ("verdict p50 / p99 at half load", vd, 5)):
    row(label, f"{g(r, 'half', 'p50'):.2f} / {g(r, 'half', 'p99'):.2f} ms",
        f"{g(r, 'floor-half', 'p50'):.2f} / {g(r, 'floor-half', 'p99'):.2f} ms", f"p99 <= {limit} ms",
        g(r, "half", "p99") <= limit)
if "fresh" in hot:
    row("verdicts/s, sender with no history", f"{g(hot, 'fresh', 'rate'):.0f}",
        f"{g(hot, 'fresh-untriggered', 'rate'):.0f} on the schema before the buckets ({g(hot, 'fresh-ratio', 'ratio'):.2f})",
        ">= 0.9x before", g(hot, "fresh-ratio", "ratio") >= 0.9)
# The hot sender: p50 / p99 at each N beside the raw counts of the rows alone; at the largest N within 1.5x of N = 0.
ns = sorted(int(k.split("-")[1]) for k in hot if k.startswith("hot-") and k[4:].isdigit())
for n in ns:
    h, fl = hot[f"hot-{n}"], hot.get(f"hotfloor-{n}", {})
    target, ok = "", None
    if n == ns[-1] and n != ns[0]:
        base = hot[f"hot-{ns[0]}"]
        target = f"<= 1.5x of {ns[0]} rows"
        ok = h["p50"] <= 1.5 * base["p50"] and h["p99"] <= 1.5 * base["p99"]
    row(f"hot sender p50 / p99, {n} rows", f"{h['p50']:.2f} / {h['p99']:.2f} ms",
        f"{fl.get('p50', nan):.2f} / {fl.get('p99', nan):.2f} ms (raw counts)", target, ok)
if "cold" in hot:
    row("cold sender p50 / p99 beside it", f"{g(hot, 'cold', 'p50'):.2f} / {g(hot, 'cold', 'p99'):.2f} ms",
        f"hot {g(hot, 'hot-busy', 'rate'):.0f}/s", "p99 <= 5 ms", g(hot, "cold", "p99") <= 5)
# The hot sender's stored spam at each N; at the largest N within 1.5x of N = 0.
sns = sorted(int(k.split("-")[1]) for k in hot if k.startswith("hotspam-") and k[8:].isdigit())
for n in sns:
    h = hot[f"hotspam-{n}"]
    target, ok = "", None
    if n == sns[-1] and n != sns[0]:
        base = hot[f"hotspam-{sns[0]}"]
        target = f"<= 1.5x of {sns[0]} rows"
        ok = h["p50"] <= 1.5 * base["p50"] and h["p99"] <= 1.5 * base["p99"]
    row(f"hot sender's stored spam p50 / p99, {n} rows", f"{h['p50']:.2f} / {h['p99']:.2f} ms", "", target, ok)
if "coldspam-verdicts" in hot:
    row("cold sender verdict p50 / p99 beside the spam",
        f"{g(hot, 'coldspam-verdicts', 'p50'):.2f} / {g(hot, 'coldspam-verdicts', 'p99'):.2f} ms",
        f"hot stores {g(hot, 'hotspam-busy', 'rate'):.0f}/s", "p99 <= 5 ms", g(hot, "coldspam-verdicts", "p99") <= 5)
    row("cold sender store p50 / p99 beside it",
        f"{g(hot, 'coldspam-stores', 'p50'):.2f} / {g(hot, 'coldspam-stores', 'p99'):.2f} ms", "10/s paced",
        "p99 <= 10 ms", g(hot, "coldspam-stores", "p99") <= 10)
if "soak" in hot:
    row("hot sender, last / first 10 s", f"{g(hot, 'soak', 'last'):.0f} / {g(hot, 'soak', 'first'):.0f}/s",
        f"{g(hot, 'soak', 'ratio'):.2f}", ">= 0.9", g(hot, "soak", "ratio") >= 0.9)
if "upgrade" in hot:
    row(f"am.db upgrade, {g(hot, 'upgrade', 'rows'):.0f} raw rows", f"{g(hot, 'upgrade', 'ms'):.0f} ms", "", "", None)
row("peak RSS under load", f"{f(peak) / 1024:.1f} MiB", "", "<= 200 MiB", f(peak) / 1024 <= 200)
row("idle RSS", f"{f(idle) / 1024:.1f} MiB", "", "<= 40 MiB", f(idle) / 1024 <= 40)
row("start to first /health 200", f"{f(start):.0f} ms", "median of " + ", ".join(start_all.split()), "<= 250 ms",
    f(start) <= 250)
head = ("figure", "measured", "floor", "target", "")
w = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
line = lambda r: "| " + " | ".join(c.ljust(w[i]) for i, c in enumerate(r)) + " |"
print(f"sv-quarantine benchmark, {cores} cores (nproc); half load = 50% of the measured maximum rate")
print(line(head))
print("|" + "|".join("-" * (x + 2) for x in w) + "|")
for r in rows:
    print(line(r))
EOF

# Raw read: the peak RSS growth of reading one 100 MB held message back (bench/raw_read.py), on a start of its own.
write_config "$WORK/raw"
read -r SVC_PID _ < <(start_service "$WORK/raw")
python3 "$REPO/bench/raw_read.py" --pid "$SVC_PID" --port "$PORT" --socket "$WORK/raw/run/quarantine.sock" \
    --token "$TOKEN" 2>/dev/null
stop_service "$SVC_PID"
SVC_PID=

# Log growth while an unprivileged user floods the service with refused requests and junk ids (bench/log_flood.py),
# on a start of its own; the user reaches the socket through the work directory.
write_config "$WORK/flood"
chmod 755 "$WORK" "$WORK/flood" "$WORK/flood/run"
read -r SVC_PID _ < <(start_service "$WORK/flood")
# Debian's python: the flooding user must be able to read the interpreter's library (a python under /root is not).
/usr/bin/python3 "$REPO/bench/log_flood.py" --port "$PORT" --socket "$WORK/flood/run/quarantine.sock" \
    --log "$WORK/flood/service.log" --duration "${BENCH_FLOOD:-60}"
stop_service "$SVC_PID"
SVC_PID=

# Small verdicts beside the largest a request may ask (bench/verdict_bound.py), on a start of its own.
write_config "$WORK/bound"
read -r SVC_PID _ < <(start_service "$WORK/bound")
python3 "$REPO/bench/verdict_bound.py" --port "$PORT" --token "$TOKEN" --duration "${BENCH_VERDICT_BOUND:-30}"
stop_service "$SVC_PID"
SVC_PID=

# Floods: the spam filter's new-connection stores and root's /health while an unprivileged user floods the
# service for 60 s (bench/flood_bench.py), on a start of its own under 2048 descriptors.
write_config "$WORK/floods"
chmod 755 "$WORK" "$WORK/floods" "$WORK/floods/run"  # the flooding user reaches the socket
read -r SVC_PID _ < <(ulimit -n 2048 && start_service "$WORK/floods")
id svtestuser >/dev/null 2>&1 || useradd --no-create-home --shell /usr/sbin/nologin --user-group svtestuser
/usr/bin/python3 "$REPO/bench/flood_bench.py" --pid "$SVC_PID" --port "$PORT" --socket "$WORK/floods/run/quarantine.sock" \
    --token "$TOKEN" --user svtestuser --seconds 60 || true
stop_service "$SVC_PID"
SVC_PID=

# Steady stores on a start of their own: the longest wait of a store over BENCH_STEADY seconds at BENCH_STEADY_RATE
# stores a second (each store over 100 ms is listed with its wall-clock time, to line up with the service's log).
STEADY=${BENCH_STEADY:-600}
if [[ "$STEADY" != 0 ]]; then
    write_config "$WORK/steady"
    read -r SVC_PID _ < <(start_service "$WORK/steady")
    if [[ -n "${BENCH_UNIX:-}" ]]; then DEST=(--unix "$WORK/steady/run/quarantine.sock"); fi
    "$BUILD/bench/load_driver" "${DEST[@]}" --token "$TOKEN" --concurrency 8 --accounts 10 --no-floor \
        --steady "$STEADY" --steady-rate "${BENCH_STEADY_RATE:-78}" | tee "$WORK/steady.out" | grep -v '^slow store' >&2
    stop_service "$SVC_PID"
    SVC_PID=
    python3 - "$WORK/steady.out" <<'EOF2'
import sys
for line in open(sys.argv[1]):
    p = line.split()
    if len(p) > 2 and p[0] == "RESULT" and p[1] == "steady":
        r = {k: float(v) for k, v in (x.split("=", 1) for x in p[2:])}
        print(f"longest store wait over {r['seconds'] / 60:g} min of steady stores ({r['rate']:.0f}/s):"
              f" {r['max']:.1f} ms (p99 {r['p99']:.1f}, {int(r['over100'])} over 100 ms)"
              f"  <= 100 ms: {'met' if r['max'] <= 100 else 'MISSED'}")
        break
else:
    sys.exit("the steady phase printed no figures")
EOF2
fi

# The activity monitor at scale, in-process (the service is stopped).
am_scale_phase "$WORK/am_scale.out"
