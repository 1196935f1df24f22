#!/usr/bin/env bash
# Checks every source of src/ with clang's thread-safety analysis: each file is compiled with clang++ -fsyntax-only
# -Wthread-safety -Werror=thread-safety, from the compile commands of a clang configuration (the fault hooks on, so
# that their code is checked too). Nothing is linked. The annotations are in src/base/thread_annotations.h; a
# std::mutex or std::shared_mutex elsewhere in src/ fails the check, since the analysis cannot see it.
#   bash scripts/thread-safety.sh [PATTERN]     (only the files whose path holds PATTERN)
# Environment: SV_CLANG_BUILD_DIR (default build-clang), SV_CLANG_JOBS (files at once, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${SV_CLANG_BUILD_DIR:-build-clang}"
jobs="${SV_CLANG_JOBS:-$(nproc)}"

if ! command -v clang++ >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang
fi

if grep -rnE 'std::(shared_)?mutex\b' src --include='*.h' --include='*.cpp' | grep -v '^src/base/thread_annotations.h:'; then
  echo "thread-safety: use base::Mutex or base::SharedMutex (src/base/thread_annotations.h) for the lines above" >&2
  exit 1
fi

# The analysis is live: a guarded member read without its lock must fail to compile.
if printf '%s\n' '#include "base/thread_annotations.h"' \
  'struct S { sv::base::Mutex mu; int n GUARDED_BY(mu) = 0; int get() { return n; } };' |
  clang++ -std=c++2b -Isrc -x c++ -fsyntax-only -Wthread-safety -Werror=thread-safety - 2>/dev/null; then
  echo "thread-safety: an unguarded read compiled; the annotations of src/base/thread_annotations.h are off" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSV_TESTS=OFF -DSV_BENCH=OFF \
  -DSV_FAULT_HOOKS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
python3 - "$build/compile_commands.json" "$jobs" "${1:-}" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

build = os.path.dirname(sys.argv[1])
commands, jobs = json.load(open(sys.argv[1])), int(sys.argv[2])
commands = [c for c in commands if sys.argv[3] in c["file"]]
# Sources generated at build time (the embedded migrations) are made first.
generated = [os.path.relpath(c["file"], build) for c in commands if not os.path.exists(c["file"])]
if generated:
    subprocess.run(["ninja", "-C", build, *generated], check=True, stdout=subprocess.DEVNULL)

def check(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    # Drop the output (-o FILE) and the dependency file options: -fsyntax-only writes nothing.
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a not in ("-MD", "-MMD", "-c"):
            out.append(a)
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr

failed = 0
with ThreadPoolExecutor(jobs) as pool:
    for file, rc, err in pool.map(check, commands):
        if err:
            sys.stderr.write(err)
        if rc != 0:
            failed += 1
print(f"thread-safety analysis: {len(commands)} files, {failed} failed")
sys.exit(1 if failed else 0)
PY
