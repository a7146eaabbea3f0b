#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in this order:
#   1. the normal build and all its tests;
#   2. a brief soak run of the normal build's program (bench/soak.sh --requests 4000
#      --time-limit 120): a mixed card load with both database switches on, failing when
#      memory, descriptors or threads grow, a reply is missing or a record differs from it;
#   3. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. a ThreadSanitizer build with the tests that need no window (`ctest -LE window`:
#      Debian's Qt is not built for ThreadSanitizer, so the windows are left out of it);
#   5. the format check: clang-format over every .h and .cpp (scripts/check-format.sh);
#   6. short fuzz runs of every libFuzzer target (tests/fuzz/run-fuzzers.sh).
# Every build treats compiler warnings as errors.
# SOAK=0 skips 2, SANITIZE=0 skips 3, TSAN=0 skips 4, FORMAT_CHECK=0 skips 5, FUZZ_SECONDS=N
# sets the fuzz time per target (0 skips 6). BUILD_DIR=NAME builds in NAME, NAME-asan and
# NAME-tsan instead of build, build-asan and build-tsan (the fuzz build is build-fuzz).
set -euo pipefail
DOORLOCK_ROOT=$(cd "$(dirname "$0")" && pwd)
. "$DOORLOCK_ROOT/scripts/common.sh"
. "$DOORLOCK_ROOT/scripts/package-common.sh"
. "$DOORLOCK_ROOT/scripts/wine-common.sh"
doorlock_install_packages
# Wine, its 32-bit half and mingw-w64 for the Windows encoder library's bridge and tests.
doorlock_install_wine_packages
# The package tests build and check the Debian package.
doorlock_install_packaging_packages
. "$DOORLOCK_ROOT/scripts/service-test-common.sh" && doorlock_install_service_test_packages

export QT_QPA_PLATFORM=offscreen
export DOORLOCK_WERROR=${DOORLOCK_WERROR:-ON}
jobs=$(nproc)
build=${BUILD_DIR:-build}

echo "== build"
doorlock_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORLOCK_WERROR="$DOORLOCK_WERROR"
echo "== tests"
ctest --test-dir "$DOORLOCK_ROOT/$build" --output-on-failure -j "$jobs" --timeout 300

if [ "${SOAK:-1}" != 0 ]; then
    echo "== soak run"
    BUILD_DIR="$DOORLOCK_ROOT/$build" "$DOORLOCK_ROOT/bench/soak.sh" --requests 4000 --time-limit 120
fi

if [ "${SANITIZE:-1}" != 0 ]; then
    echo "== sanitizer build (ASan + UBSan)"
    doorlock_build "$build-asan" -DCMAKE_BUILD_TYPE=Debug -DDOORLOCK_SANITIZE=ON -DDOORLOCK_WERROR="$DOORLOCK_WERROR"
    echo "== sanitizer tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$DOORLOCK_ROOT/$build-asan" --output-on-failure -j "$jobs" --timeout 600
fi

if [ "${TSAN:-1}" != 0 ]; then
    echo "== thread sanitizer build (TSan, no windows)"
    doorlock_build "$build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORLOCK_TSAN=ON -DDOORLOCK_WINDOWS=OFF \
        -DDOORLOCK_BENCH=OFF -DDOORLOCK_WERROR="$DOORLOCK_WERROR"
    echo "== thread sanitizer tests"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$DOORLOCK_ROOT/$build-tsan" --output-on-failure -j "$jobs" --timeout 600 -LE window
fi

if [ "${FORMAT_CHECK:-1}" != 0 ]; then
    echo "== format check"
    "$DOORLOCK_ROOT/scripts/check-format.sh"
fi

if [ "${FUZZ_SECONDS:-30}" != 0 ]; then
    echo "== fuzz runs"
    "$DOORLOCK_ROOT/tests/fuzz/run-fuzzers.sh" "${FUZZ_SECONDS:-30}"
fi
echo "== all tests passed"
