#!/usr/bin/env bash
# A whole hotel behind one FIAS link: stations (daemons in their own folders, each with its
# simulated encoder taking --delay ms per call), one of which holds the link and reaches the
# others' encoders through their door-lock listeners ([FiasEncoders]). fias-peer plays the
# management system's interface.
#   (1) one KR for the link station's own encoder, alone: the time to its KA;
#   (2) one KR for each station's encoder, all sent together: the time to the last KA;
#   (3) on one station, an XML IssueCard through doorlock-client with the same encoder delay.
# Targets: (2) at most 1.3 x (1); (1) at most 1.2 x (3). Exit status 3 when a target was missed
# or a record was not answered OK, 1 when a station did not start.
#
#   bench/fias-encoders.sh [--stations N] [--delay MS]
#
# --stations (default 4), --delay (default 1000, CARDWR_SIM_DELAY_MS of every station).
# BUILD_DIR, PROGRAM (default the daemon vardane-kx3-doorlockd) and BENCH_KEEP=1 as in
# request-rate.sh.
set -euo pipefail
PROGRAM=${PROGRAM:-$(cd "$(dirname "$0")/.." && pwd)/${BUILD_DIR:-build}/bin/vardane-kx3-doorlockd}
. "$(dirname "$0")/bench-common.sh"

stations=4 delay=1000
while [ $# -gt 0 ]; do
    case $1 in
        --stations) stations=$2; shift 2 ;;
        --delay) delay=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --parallel 2 --target vardane-kx3-doorlockd fias-peer doorlock-client CardWR >/dev/null
PEER=$BUILD_DIR/bin/fias-peer

export CARDWR_SIM_DELAY_MS=$delay
# The stations without the link first: their ports go into the link station's [FiasEncoders].
encoders="[FiasEncoders]\n1=local"
for n in $(seq 2 "$stations"); do
    BENCH_OPTION_LINES="PortName=COM$n" bench_start_program || exit 1
    encoders="$encoders\n$n=127.0.0.1:$BENCH_PORT"
done
pms_port=$(bench_free_port)
BENCH_OPTION_LINES="PortName=COM1\n[FiasOption]\nFiasHost=127.0.0.1\nFiasPort=$pms_port\n$encoders" \
    bench_start_program || exit 1
link_port=$BENCH_PORT link_dir=$BENCH_DIR

# One run of fias-peer with the records sent together; prints the seconds to the last answer
# and leaves the peer's output in $BENCH_DIR/peer.out. The link station connects again after
# the previous run's LE within its reconnect pause.
fias_run() {
    local out=$link_dir/peer.out
    "$PEER" --port "$pms_port" --wait 30 --together "$@" >"$out" 2>&1 || true
    if [ "$(grep -c '^<- K[AZ]|ASOK|' "$out")" != $# ]; then
        echo "not every record was answered OK:" >&2
        cat "$out" >&2
        exit 3
    fi
    grep '^<- K[AZ]|' "$out" | sed 's/.*(\([0-9.]*\) s)$/\1/' | sort -n | tail -1
}

gd=$(date -d tomorrow +%y%m%d)
one=$(fias_run "KR|WSFO1|KC1|KTN|RN0101|GD$gd|")
records=()
for n in $(seq 1 "$stations"); do records+=("KR|WSFO$n|KC$n|KTN|RN010$n|GD$gd|"); done
all=$(fias_run "${records[@]}")
echo "--- the last run, as fias-peer printed it"
cat "$link_dir/peer.out"

start=$(date +%s.%N)
"$CLIENT" --port "$link_port" issue --room 0101 --check-in "$(date '+%Y-%m-%d %H:%M')" \
    --check-out "$(date -d tomorrow '+%Y-%m-%d') 12:00" >/dev/null
xml=$(echo "$(date +%s.%N) - $start" | bc -l)

echo "--- encoders taking $delay ms per call, $stations stations behind one link"
printf '(1) one KR alone, KR to KA:             %.2f s\n' "$one"
printf '(2) %d KRs for %d encoders together:      %.2f s to the last KA (%.2f x (1); target <= 1.3)\n' \
    "$stations" "$stations" "$all" "$(echo "$all / $one" | bc -l)"
printf '(3) XML IssueCard on the same station:  %.2f s (KR to KA %.2f x this; target <= 1.2)\n' \
    "$xml" "$(echo "$one / $xml" | bc -l)"
if (($(echo "$all > 1.3 * $one || $one > 1.2 * $xml" | bc -l))); then
    echo "target missed" >&2
    exit 3
fi
