#!/usr/bin/env bash
# The lock maker's Windows encoder library through Wine (libCardWR-wine.so and its bridge),
# with the tests' Windows build of the simulated encoder standing in for the DLL:
#   - per-call time through the bridge beyond the DLL's own work: L03_Card of the test DLL
#     that lacks it, answered by the bridge without entering the DLL, so each call is the
#     library's request, the loopback round trip and the bridge's dispatch (median target
#     under 1 ms, p99 under 5 ms); and, for comparison, R03_Card with the DLL's own work;
#   - the first call with a prepared prefix, Wine's start included (target under 3 s): once
#     with no Wine server running for the prefix (as at the service's start) and once with
#     one still running from an earlier call.
#
#   bench/wine-encoder.sh [--calls N]     (default 2000)
#
# Uses the tests' files in <build>/tests/encoder/wine/run (built here) and their prepared prefix.
# Exit status 3 when a target was missed, 1 when a call failed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
calls=2000
while [ $# -gt 0 ]; do
    case $1 in
        --calls) calls=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done

cmake --build "$BUILD_DIR" --target wine_test_files wine-call-timer >/dev/null
run=$BUILD_DIR/tests/encoder/wine/run
export PATH="$run/path:$PATH" WINEPREFIX="$run/prefix"
"$ROOT/tests/encoder/wine/prepare-prefix.sh" "$run/prefix"
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
export CARDWR_WINE_CONF=$work/wine-encoder.conf CARDWR_SIM_DIR=$work/state
timer() { "$BUILD_DIR/bench/wine-call-timer" "$run/libCardWR-wine.so" "$@"; }
use_dll() { printf 'Library=%s\nPrefix=%s\nTimeout=30\n' "$run/$1" "$run/prefix" >"$CARDWR_WINE_CONF"; }

status=0
check() { # check NAME VALUE LIMIT UNIT
    if awk -v v="$2" -v l="$3" 'BEGIN { exit !(v < l) }'; then
        printf '%-52s %8s %s (target < %s %s)\n' "$1" "$2" "$4" "$3" "$4"
    else
        printf '%-52s %8s %s (target < %s %s) MISSED\n' "$1" "$2" "$4" "$3" "$4"
        status=3
    fi
}

echo "wine $(wine --version 2>/dev/null), bridge $(file -b "$run/cardwr-bridge.exe" | cut -d, -f1), $(nproc) cores"
use_dll plain.dll
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
cold=$(timer R03_Card 1 | awk '/^first_ms/ { print $2 }')
check "first call, no Wine server running" "$cold" 3000 ms
warm_line=$(timer R03_Card "$calls")
warm=$(echo "$warm_line" | awk '/^first_ms/ { print $2 }')
check "first call, Wine server still running" "$warm" 3000 ms
echo "$warm_line" | awk '/^calls/ { printf "%-52s %8s us median, %s us p99 (%d calls)\n", "R03_Card with the DLL'"'"'s own work", $4, $6, $2 }'

use_dll missing.dll
line=$(timer L03_Card "$calls" | grep '^calls')
case $line in *"result -1003"*) ;; *) echo "unexpected result: $line" >&2; exit 1 ;; esac
median=$(echo "$line" | awk '{ printf "%.3f", $4 / 1000 }')
p99=$(echo "$line" | awk '{ printf "%.3f", $6 / 1000 }')
check "per call through the bridge, median" "$median" 1 ms
check "per call through the bridge, p99" "$p99" 5 ms
exit $status
