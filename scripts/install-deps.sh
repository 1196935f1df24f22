#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential g++ cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  libboost1.74-dev libboost-system1.74-dev
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libfmt-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest
  curl passwd
  # the peers: the service releases through /usr/sbin/exim; the real-peer tests run Rspamd on Redis
  exim4-daemon-light rspamd redis-server
  # the fuzz target (libFuzzer), the thread-safety analysis of src/ and the benchmarks' profiler
  clang libclang-rt-14-dev linux-perf
  # the format check of the sources
  clang-format
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
