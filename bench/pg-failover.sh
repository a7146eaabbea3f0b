#!/usr/bin/env bash
# The shared card database fails over to a server that was behind: the program
# (VardaneKX3Doorlock --service --data-dir DIR) with DatabaseUrl on a throwaway cluster,
# UseNativeDoorlockDb=1 and SaveDoorlockRecord=1.
#   (1) BEFORE cards issued with the server up; a copy of the cluster is taken (the standby);
#   (2) the server is frozen with SIGSTOP and CARDS IssueCards (default 100) are spooled;
#   (3) the frozen server dies (SIGKILL, as a crashed machine) and the copy from (1) takes its
#       place on the same address, with transaction ids behind the old server's: the spool must
#       bring every card of (2) to the new server. (A session ended mid-replay, with the commit
#       reached or not, is what tests/pgsql's fault tests show.)
# Figures: how long the spool took to empty after the failover, and the records checked on
# the new server row by row: every RegisterId of (1) and (2) exactly once.
# Targets: 0 records lost or doubled. Exit status 3 when a target was missed, 1 when the
# program or the cluster did not start.
#
#   bench/pg-failover.sh [--cards N]
#
# BUILD_DIR, PROGRAM and BENCH_KEEP=1 as in request-rate.sh.
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

cards=100
while [ $# -gt 0 ]; do
    case $1 in
        --cards) cards=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done

bench_pg_build_and_start
server_pids() {
    local postmaster
    postmaster=$(head -n 1 "$BENCH_PG_DIR/data/postmaster.pid" 2>/dev/null) || return 0
    echo "$postmaster" $(pgrep -P "$postmaster")
}
trap 'kill -CONT $(server_pids) 2>/dev/null || true; bench_cleanup' EXIT

bench_start_pg_program || exit 1

for i in $(seq 1 10); do bench_issue_card "BEFORE-$i" 0 >/dev/null; done
# The standby: a copy of the cluster as it is now.
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$BENCH_PG_DIR/data" -m fast -w stop >/dev/null
cp -a "$BENCH_PG_DIR/data" "$BENCH_PG_DIR/standby"
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$BENCH_PG_DIR/data" -l "$BENCH_PG_DIR/server.log" -w start >/dev/null

kill -STOP $(server_pids)
for i in $(seq 1 "$cards"); do bench_issue_card "OUT-$i" $((i % 10 == 0 ? 1 : 0)) >/dev/null; done
kill -KILL $(server_pids)
sleep 0.5
# The dead server's socket lock: where nothing reaps the killed postmaster, its zombie still
# answers kill -0, and the new server would take it for a live one.
rm -rf "$BENCH_PG_DIR/data" "$BENCH_PG_DIR"/.s.PGSQL.*
mv "$BENCH_PG_DIR/standby" "$BENCH_PG_DIR/data"
failover_at=$(date +%s%N)
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$BENCH_PG_DIR/data" -l "$BENCH_PG_DIR/server.log" -w start >/dev/null
spool_empty=-
for _ in $(seq 600); do
    if iconv -f CP936 -t UTF-8 "$data"/*.LOG 2>/dev/null | grep -q '暂存数据已写入共享数据库'; then
        spool_empty=$((($(date +%s%N) - failover_at) / 1000000))
        break
    fi
    sleep 0.1
done
bench_stop "$BENCH_PID"

expected=$(
    seq 1 10 | sed 's/^/BEFORE-/'
    seq 1 "$cards" | sed 's/^/OUT-/'
)
stored=$(bench_pg_psql -d doorlock -Atc "select RegisterId from T_IssueCardRecord where RegisterId like 'BEFORE-%' or RegisterId like 'OUT-%' order by Id")
lost=$(comm -23 <(sort <<<"$expected") <(sort -u <<<"$stored") | wc -l)
doubled=$(($(grep -c . <<<"$stored") - $(sort -u <<<"$stored" | grep -c .)))

echo "spooled during the freeze: $cards cards"
echo "spool empty ${spool_empty} ms after the failover"
echo "records on the new server: $((cards + 10)) issued, $(grep -c . <<<"$stored") stored, ${lost} lost, ${doubled} doubled"
status=0
[ "$lost" = 0 ] && [ "$doubled" = 0 ] || { echo "target missed: records lost or doubled"; status=3; }
exit $status
