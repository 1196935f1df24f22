#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, ASan, UBSan) and runs each on a copy of its seeds: the stream reader on
# fuzz/corpus, the configuration loader on fuzz/config_corpus.
#   bash scripts/fuzz.sh [SECONDS]      (default 60, for each fuzzer)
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
cmake --build "$build" --target stream_reader_fuzz config_loader_fuzz ${SV_FUZZ_JOBS:+-j "$SV_FUZZ_JOBS"}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
# A smaller quarantine of freed blocks: far fewer fresh pages per run, use-after-free still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"

cp -r fuzz/corpus "$work/stream_reader_fuzz"
cp -r fuzz/config_corpus "$work/config_loader_fuzz"
{ printf 0; cat examples/quarantine.yaml; } >"$work/config_loader_fuzz/yaml_example"  # 0: read as YAML

# fuzz <target> <what>
fuzz() {
  echo "fuzzing $2 for ${seconds}s"
  "$build/fuzz/$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$work/$1"
}
fuzz stream_reader_fuzz "the stream reader"
# A file that takes more than 10 s or 2 GiB to read is a finding too (aliases, references, nesting).
fuzz config_loader_fuzz "the configuration loader"
