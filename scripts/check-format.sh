#!/usr/bin/env bash
# Fails when a tracked C++ source differs from .clang-format; prints the differences clang-format finds.
#   bash scripts/check-format.sh
# SV_SKIP_FORMAT_CHECK=1 skips the check (a clang-format other than Debian 12's may format differently).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${SV_SKIP_FORMAT_CHECK:-}" == 1 ]]; then
    echo "check-format: skipped (SV_SKIP_FORMAT_CHECK=1)"
    exit 0
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ((${#files[@]} == 0)); then
    echo "check-format: no tracked C++ sources" >&2
    exit 1
fi
if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "check-format: the files above differ from .clang-format; run clang-format -i on them" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files match .clang-format"
