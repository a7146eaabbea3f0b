#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# straight from the sources, outside the CMake build, which uses GCC, and runs each for the
# given number of seconds from its seed corpus in corpus/<target>/. New inputs found on the
# way go to a scratch directory, so the seed corpus stays as committed.
#
#   tests/fuzz/run-fuzzers.sh SECONDS
#
# Exits 0 after clean runs or when clang++ is missing (with a message); non-zero when a
# target crashes, leaving the crashing input and the log in the scratch directory it names.
set -euo pipefail

seconds=${1:-}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: $0 SECONDS" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "run-fuzzers: $cxx not found, fuzzing skipped"
    exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-fuzz.XXXXXX")
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT

flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
       -I"$root/platform" -I"$root/doorlock_service")
build() {
    local target=$1
    shift
    echo "== building $target"
    "$cxx" "${flags[@]}" "$@" -o "$work/$target"
}
build request_reader "$here/RequestReaderFuzzer.cpp" "$root/doorlock_service/RequestReaderUnit.cpp" \
    "$root/platform/CodePageUnit.cpp"
build utf8_decoder "$here/Utf8DecoderFuzzer.cpp" "$root/platform/CodePageUnit.cpp"

status=0
for target in request_reader utf8_decoder; do
    mkdir -p "$work/new-$target" "$work/crash-$target"
    echo "== fuzzing $target for $seconds s"
    # Requests are at most 16384 bytes, so longer inputs teach nothing.
    if "$work/$target" -max_total_time="$seconds" -max_len=16384 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$work/crash-$target/" "$work/new-$target" "$here/corpus/$target" \
        >"$work/$target.log" 2>&1; then
        grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$target.log" || true
    else
        tail -n 60 "$work/$target.log"
        echo "run-fuzzers: $target failed; input and log kept in $work"
        keep=1
        status=1
    fi
done
exit $status
