#!/usr/bin/env bash
# The shared card database away: the program (VardaneKX3Doorlock --service --data-dir DIR) with
# DatabaseUrl on a throwaway cluster, UseNativeDoorlockDb=1 and SaveDoorlockRecord=1, while
# every PostgreSQL process is frozen with SIGSTOP (connections stay open, nothing answers).
#   (1) the first IssueCard after the freeze: it meets the time-out and starts the spool;
#   (2) the next CARDS IssueCards (default 200), spread over OUTAGE seconds (default 60) of
#       the freeze, each with its own RegisterId, one at a time through doorlock-client; then
#       the cluster is thawed and the spool must empty.
# Figures: the latency of (1); p50, p99 and the largest of (2) (each from connecting to the
# reply, sent from this shell over /dev/tcp); how long the spool took to empty after the thaw; and the
# records checked row by row: every RegisterId of (1) and (2) exactly once in
# T_IssueCardRecord, in the order they were issued.
# Targets: p99 of (2) under 100 ms; 0 records lost or doubled. Exit status 3 when a target was
# missed, 1 when the program or the cluster did not start.
#
#   bench/pg-outage.sh [--cards N] [--outage SECONDS]
#
# The cluster is bench_pg_start's of bench-common.sh (run as root). BUILD_DIR, PROGRAM and
# BENCH_KEEP=1 as in request-rate.sh.
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

cards=200 outage=60
while [ $# -gt 0 ]; do
    case $1 in
        --cards) cards=$2; shift 2 ;;
        --outage) outage=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done

bench_pg_build_and_start
frozen=()
thaw() {
    local pid
    for pid in "${frozen[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
    frozen=()
}
trap 'thaw; bench_cleanup' EXIT

bench_start_pg_program || exit 1

issue() { bench_issue_card "$@"; }

issue warm-up 0 >/dev/null
baseline=$(for i in $(seq 20); do issue "BASE-$i" 0; done | sort -n | tail -n 1)
# Every process of the cluster: the postmaster and its children.
postmaster=$(head -n 1 "$BENCH_PG_DIR/data/postmaster.pid")
frozen=("$postmaster" $(pgrep -P "$postmaster"))
kill -STOP "${frozen[@]}"
frozen_at=$(date +%s%N)
first=$(issue OUT-0 0)
: >"$data/latencies"
pause=$(awk -v s="$outage" -v n="$cards" 'BEGIN { printf "%.3f", s / n }')
for i in $(seq 1 "$cards"); do
    # Every tenth card a copy: its start comes from the spooled room time.
    issue "OUT-$i" $((i % 10 == 0 ? 1 : 0)) >>"$data/latencies"
    sleep "$pause"
done
outage_ms=$((($(date +%s%N) - frozen_at) / 1000000))
thaw
thawed_at=$(date +%s%N)
spool_empty=-
for _ in $(seq 600); do
    if iconv -f CP936 -t UTF-8 "$data"/*.LOG 2>/dev/null | grep -q '暂存数据已写入共享数据库'; then
        spool_empty=$((($(date +%s%N) - thawed_at) / 1000000))
        break
    fi
    sleep 0.1
done
bench_stop "$BENCH_PID"

read -r p50 p99 max <<<"$(sort -n "$data/latencies" | awk '{ v[NR] = $1 } END {
    i50 = int(NR * 0.50 + 0.999); i99 = int(NR * 0.99 + 0.999); print v[i50], v[i99], v[NR] }')"
expected=$(
    echo OUT-0
    seq 1 "$cards" | sed 's/^/OUT-/'
)
stored=$(bench_pg_psql -d doorlock -Atc "select RegisterId from T_IssueCardRecord where RegisterId like 'OUT-%' order by Id")
lost=$(comm -23 <(sort <<<"$expected") <(sort -u <<<"$stored") | wc -l)
doubled=$(($(grep -c . <<<"$stored") - $(sort -u <<<"$stored" | grep -c .)))
in_order=no
[ "$stored" = "$expected" ] && in_order=yes

echo "database up: the slowest of 20 IssueCards ${baseline} ms"
echo "outage: ${outage_ms} ms frozen; first IssueCard after the freeze: ${first} ms"
echo "IssueCard during the outage ($cards cards, one at a time): p50 ${p50} ms, p99 ${p99} ms, max ${max} ms"
echo "spool empty ${spool_empty} ms after the thaw"
echo "records: $((cards + 1)) issued, $(grep -c . <<<"$stored") stored, ${lost} lost, ${doubled} doubled, in order: ${in_order}"
echo "log lines: $(iconv -f CP936 -t UTF-8 "$data"/*.LOG | grep -E '暂存' | sed 's/^/  /')"
status=0
[ "$p99" -lt 100 ] || { echo "target missed: p99 ${p99} ms is not under 100 ms"; status=3; }
[ "$lost" = 0 ] && [ "$doubled" = 0 ] && [ "$in_order" = yes ] || { echo "target missed: records lost, doubled or out of order"; status=3; }
exit $status
