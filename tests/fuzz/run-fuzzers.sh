#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# in their own CMake build directory (build-fuzz, or $FUZZ_BUILD_DIR), with only what they
# need: no tests, no windows, no bench tools. Then runs every target that
# tests/fuzz/CMakeLists.txt declares, each for the given number of seconds, from its seed
# corpus in corpus/<target>/ when there is one. New inputs found on the way go to a scratch
# directory, so the seed corpus stays as committed.
#
#   tests/fuzz/run-fuzzers.sh SECONDS
#
# DOORLOCK_WERROR=ON makes compiler warnings errors, as in the other builds of test.sh.
# Exits 0 after clean runs or when clang is missing (with a message); non-zero when a
# target crashes, leaving the crashing input and the log in the scratch directory it names.
set -euo pipefail

seconds=${1:-}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: $0 SECONDS" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
DOORLOCK_ROOT=$(cd "$here/../.." && pwd)
. "$DOORLOCK_ROOT/scripts/common.sh"
cc=${CC_FUZZ:-clang}
cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1 || ! command -v "$cc" >/dev/null 2>&1; then
    echo "run-fuzzers: $cc or $cxx not found, fuzzing skipped"
    exit 0
fi

dir=${FUZZ_BUILD_DIR:-build-fuzz}
echo "== building the fuzz targets in $dir"
# -O1 with assertions, as libFuzzer recommends.
doorlock_configure "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
    -DDOORLOCK_FUZZ=ON -DDOORLOCK_TESTS=OFF -DDOORLOCK_WINDOWS=OFF -DDOORLOCK_BENCH=OFF \
    -DDOORLOCK_WERROR="${DOORLOCK_WERROR:-OFF}"
cmake --build "$DOORLOCK_ROOT/$dir" --parallel "$(nproc)" --target fuzzers
list="$DOORLOCK_ROOT/$dir/fuzz-targets.txt"
if ! [ -s "$list" ]; then
    echo "run-fuzzers: $list lists no fuzz targets" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-fuzz.XXXXXX")
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT

status=0
while read -r target executable; do
    mkdir -p "$work/new-$target" "$work/crash-$target"
    corpus=()
    [ -d "$here/corpus/$target" ] && corpus=("$here/corpus/$target")
    echo "== fuzzing $target for $seconds s"
    # Requests are at most 16384 bytes, so longer inputs teach nothing.
    if "$executable" -max_total_time="$seconds" -max_len=16384 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$work/crash-$target/" "$work/new-$target" "${corpus[@]}" \
        >"$work/$target.log" 2>&1 </dev/null; then
        grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$target.log" || true
    else
        tail -n 60 "$work/$target.log"
        echo "run-fuzzers: $target failed; input and log kept in $work"
        keep=1
        status=1
    fi
done <"$list"
exit $status
