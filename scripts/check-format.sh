#!/usr/bin/env bash
# Checks that every .h and .cpp file of the project (build directories left out) is laid
# out as .clang-format says; prints each place that differs and exits non-zero if any does.
# To fix a file: clang-format -i FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -d '' files < <(find . \( -path ./.git -o -path './build' -o -path './build-*' \) -prune -o \
    -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
clang-format --dry-run --Werror "${files[@]}"
echo "format check: ${#files[@]} files laid out as .clang-format says"
