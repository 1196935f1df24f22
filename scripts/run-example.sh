#!/usr/bin/env bash
# Installs what is needed, builds the service and runs it on the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSV_TESTS=OFF
cmake --build build --target sv-quarantine
mkdir -p var/run
exec ./build/sv-quarantine run --config examples/quarantine.yaml
