#!/usr/bin/env bash
# The quarantine at scale: builds the Release benchmark bench/quarantine_scale, runs it at each scale and prints one
# table of p50 / p99 (ms) per operation, each scale beside the first one's figure (x = p50 over the first scale's).
# Targets: at the largest scale every operation but the substring filter within 2x of the first scale's p50 (and
# at most 20 ms for a page); no store waits more than 100 ms during the optimisation or a cleaner cycle.
# A substring search (the default page and its count) reads its matches once: root's subject substring at 1M held
# messages within 1500 ms p50.
#
#   bash scripts/bench-quarantine-scale.sh                  # 20k and 100k messages
#   BENCH_SCALES=20000,100000,1000000 bash scripts/bench-quarantine-scale.sh
#
# Settings (environment): BUILD_DIR (default build-bench), BENCH_JOBS (ninja -j, default nproc), BENCH_NO_BUILD=1,
# BENCH_SCALES (held messages per run, comma-separated), BENCH_SEED (32), BENCH_REPS (30), BENCH_PLAIN_REPS (3: runs
# of the plain statements shown beside each search), BENCH_TMP (scratch directory, default /tmp).
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$REPO/build-bench}
JOBS=${BENCH_JOBS:-$(nproc)}
SCALES=${BENCH_SCALES:-20000,100000}
if [[ -z "${BENCH_NO_BUILD:-}" ]]; then
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSV_SANITIZE=OFF -DSV_BENCH=ON >/dev/null
    ninja -C "$BUILD" -j"$JOBS" bench/quarantine_scale >/dev/null
fi
OUT=$(mktemp -d "${BENCH_TMP:-/tmp}/sv-qscale-out-XXXXXX")
trap 'rm -rf "$OUT"' EXIT
IFS=, read -ra NS <<<"$SCALES"
for n in "${NS[@]}"; do
    "$BUILD/bench/quarantine_scale" --messages="$n" --seed="${BENCH_SEED:-32}" --reps="${BENCH_REPS:-30}" \
        --plain-reps="${BENCH_PLAIN_REPS:-3}" --dir="${BENCH_TMP:-/tmp}/sv-qscale-$n-$$" | tee "$OUT/$n.txt" >&2
    rm -rf "${BENCH_TMP:-/tmp}/sv-qscale-$n-$$"
done
python3 - "$OUT" "${NS[@]}" <<'PY'
import re, sys
out, scales = sys.argv[1], sys.argv[2:]
rows, order = {}, []
for n in scales:
    for line in open(f"{out}/{n}.txt"):
        m = re.match(r"(.{52}) +([\d.]+) +([\d.]+)  ?(.*)$", line.rstrip("\n"))
        if not m or line.startswith("operation"):
            continue
        op = m.group(1).strip()
        if op not in rows:
            rows[op] = {}
            order.append(op)
        rows[op][n] = (float(m.group(2)), float(m.group(3)), m.group(4))
first = scales[0]
head = f"{'operation':52}" + "".join(f" {n + ' p50/p99':>22}" + ("" if n == first else f" {'x' + first:>8}") for n in scales)
print(head)
for op in order:
    cells = ""
    base = rows[op].get(first, (float("nan"),))[0]
    for n in scales:
        p50, p99, _ = rows[op].get(n, (float("nan"), float("nan"), ""))
        cells += f" {p50:>10.2f} /{p99:>10.2f}"
        if n != first:
            cells += f" {p50 / base if base else float('nan'):>8.2f}"
    print(f"{op:52}{cells}")
op, last = "root, subject substring, one in nine", scales[-1]
if op in rows and last in rows[op] and int(last) >= 1000000:
    p50 = rows[op][last][0]
    print(f"target: {op} at {last} <= 1500 ms p50: {p50:.2f} ({'met' if p50 <= 1500 else 'not met'})")
PY
