#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal build, then the
# same tests built with AddressSanitizer and UndefinedBehaviorSanitizer, then short fuzz runs.
# SANITIZE=0 skips the sanitizer build; FUZZ_SECONDS=0 skips the fuzz runs.
set -euo pipefail
DOORLOCK_ROOT=$(cd "$(dirname "$0")" && pwd)
. "$DOORLOCK_ROOT/scripts/common.sh"
doorlock_install_packages

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

echo "== build"
doorlock_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
ctest --test-dir "$DOORLOCK_ROOT/build" --output-on-failure -j "$jobs" --timeout 300

if [ "${SANITIZE:-1}" != 0 ]; then
    echo "== sanitizer build (ASan + UBSan)"
    doorlock_build build-asan -DCMAKE_BUILD_TYPE=Debug -DDOORLOCK_SANITIZE=ON
    echo "== sanitizer tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$DOORLOCK_ROOT/build-asan" --output-on-failure -j "$jobs" --timeout 600
fi

if [ "${FUZZ_SECONDS:-30}" != 0 ] && [ -x "$DOORLOCK_ROOT/tests/fuzz/run-fuzzers.sh" ]; then
    echo "== fuzz runs"
    "$DOORLOCK_ROOT/tests/fuzz/run-fuzzers.sh" "${FUZZ_SECONDS:-30}"
fi
echo "== all tests passed"
