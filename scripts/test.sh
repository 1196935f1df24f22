#!/usr/bin/env bash
# Installs what is needed, checks the formatting of the sources and, with clang, the thread-safety annotations of src/,
# builds the test configuration (sanitizers on, -O1, warnings as errors) and runs every test. SV_SKIP_FORMAT_CHECK=1
# skips the format check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/thread-safety.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DSV_SANITIZE=ON -DSV_TESTS=ON
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j "$(nproc)"
bash scripts/fuzz.sh 60
