#!/usr/bin/env bash
# Builds the stream-reader fuzzer with clang (libFuzzer, ASan, UBSan) and runs it on a copy of fuzz/corpus.
#   bash scripts/fuzz.sh [SECONDS]      (default 60)
# Environment: SV_FUZZ_BUILD_DIR (default build-fuzz), SV_FUZZ_JOBS (parallel build jobs).
# Exits non-zero when the fuzzer finds a crash, a sanitizer report, a leak or a broken invariant; the input
# that did it is kept in <build dir>/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${SV_FUZZ_BUILD_DIR:-build-fuzz}"

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang libclang-rt-14-dev
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DSV_FUZZ=ON -DSV_TESTS=OFF -DSV_BENCH=OFF >/dev/null
cmake --build "$build" --target stream_reader_fuzz ${SV_FUZZ_JOBS:+-j "$SV_FUZZ_JOBS"}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r fuzz/corpus "$work/corpus"
mkdir -p "$build/artifacts"
echo "fuzzing the stream reader for ${seconds}s"
# A smaller quarantine of freed blocks: far fewer fresh pages per run, use-after-free still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"
"$build/fuzz/stream_reader_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$work/corpus"
