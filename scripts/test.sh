#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (sanitizers on, -O1) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DSV_SANITIZE=ON -DSV_TESTS=ON
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j "$(nproc)"
bash scripts/fuzz.sh 60
