#!/usr/bin/env bash
# The shared card database on PostgreSQL: request rates of the program with DatabaseUrl set,
# UseNativeDoorlockDb=1 and SaveDoorlockRecord=1, beside the same program on Client.db.
#   (1) IssueCard with both switches on SQLite (Client.db, as in request-rate.sh), one client;
#   (2) IssueCard with both switches on PostgreSQL: DatabaseUrl names a throwaway cluster over
#       loopback TCP (synchronous_commit and fsync at their defaults), one client;
#   (3) one station with a simulated encoder delay (CARDWR_SIM_DELAY_MS, default 50 ms per
#       call) on the PostgreSQL database, one client;
#   (4) two stations (two programs, two folders, two simulated encoders) with the same delay on
#       the same database, each with one client issuing cards for the same room, at once.
# Targets: the p99 latency of (2) under 20 ms; the card rate of (4), cards from both stations
# over the wall time of the run, at least 1.8 times that of (3). Every request, and the card
# each program puts on its encoder first, is for one room, so the run must end with exactly one
# T_Room row, and rows (3) and (4) must add one record per request. Exit status 3 when a target
# was missed or the database does not hold what it should, 1 when a server did not start.
#
#   bench/pg-stations.sh [--requests N] [--station-requests N] [--delay MS]
#
# --requests (default 2000) for rows (1) and (2), --station-requests (default 40) per station
# for rows (3) and (4). The cluster is bench_pg_start's of bench-common.sh (initdb as the
# postgres user through runuser, so run as root; a temporary folder; 127.0.0.1 on a free port;
# the schema of storage/Client.postgresql.sql), stopped and removed at the end. PG_BIN names
# PostgreSQL's programs (default /usr/lib/postgresql/15/bin). BUILD_DIR, PROGRAM and
# BENCH_KEEP=1 as in request-rate.sh.
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

requests=2000 station_requests=40 delay=50
while [ $# -gt 0 ]; do
    case $1 in
        --requests) requests=$2; shift 2 ;;
        --station-requests) station_requests=$2; shift 2 ;;
        --delay) delay=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done

bench_raise_fd_limit 1024
bench_build_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-bench-XXXXXX")
BENCH_DIRS+=("$work")

# The throwaway cluster.
bench_pg_start || { echo "the PostgreSQL cluster did not start" >&2; exit 1; }
echo "PostgreSQL $(bench_pg_psql -d doorlock -Atc 'show server_version') on 127.0.0.1:$BENCH_PG_PORT;" \
    "synchronous_commit=$(bench_pg_psql -d doorlock -Atc 'show synchronous_commit')," \
    "fsync=$(bench_pg_psql -d doorlock -Atc 'show fsync')"

printf 'UseNativeDoorlockDb=1\nSaveDoorlockRecord=1\n' >"$work/sqlite.ini"
{
    cat "$work/sqlite.ini"
    echo "DatabaseUrl=$BENCH_PG_URL"
} >"$work/pg.ini"
# A new card (not a copy) for one room, a stay from today to tomorrow: the room of
# bench_put_card's card.
printf '%s' "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request type=\"IssueCard\"><RequestID></RequestID>" \
    "<RegisterId>bench</RegisterId><BuildingCode>1</BuildingCode><FloorCode>01</FloorCode>" \
    "<RoomNo>0101</RoomNo><GuestName>张三</GuestName><CheckInDate>$(date +%F)</CheckInDate>" \
    "<CheckInTime>14:00</CheckInTime><CheckOutDate>$(date -d tomorrow +%F)</CheckOutDate>" \
    "<CheckOutTime>12:00</CheckOutTime><IsCopy>false</IsCopy></Request>" >"$work/issue.xml"

results=() status=0
# run_load LABEL PORT N OUTPUT_FILE: one client sends N IssueCard requests; prints its report.
run_load() {
    "$BENCH_BIN/load-client" --port "$2" --requests "$3" --clients 1 --request-file "$work/issue.xml" >"$4" || true
    echo "== $1"
    sed 's/^/   /' "$4"
}
# last_figures FILE: "rate p50 p99 failures" of a load client's report.
last_figures() {
    local rate p50 p99 failures
    read -r _ rate _ p50 _ p99 _ failures <<<"$(tail -n 1 "$1")"
    echo "${rate:--} ${p50:--} ${p99:--} ${failures:--}"
}

# Rows (1) and (2): one program, no encoder delay.
for backend in sqlite pg; do
    case $backend in
        sqlite) label="IssueCard-db on SQLite" ;;
        pg) label="IssueCard-db on PostgreSQL" ;;
    esac
    if ! CARDWR_SIM_DELAY_MS=0 bench_start_program "$work/$backend.ini" || ! bench_put_card; then
        status=1
        results+=("$label|1|-|-|-|-")
        continue
    fi
    run_load "$label" "$BENCH_PORT" "$requests" "$work/$backend.out"
    bench_stop "$BENCH_PID"
    read -r rate p50 p99 failures <<<"$(last_figures "$work/$backend.out")"
    results+=("$label|1|$rate|$p50|$p99|$failures")
    [ "$backend" = pg ] && pg_p99=$p99 pg_failures=$failures
done
echo "   database after row (2): T_IssueCardRecord rows: $(bench_pg_count T_IssueCardRecord), T_Room rows: $(bench_pg_count T_Room)"

# Rows (3) and (4): stations with the encoder delay, on the shared database.
ports=() pids=() loads=()
for s in 1 2; do
    if ! CARDWR_SIM_DELAY_MS=$delay bench_start_program "$work/pg.ini" || ! bench_put_card; then
        echo "station $s did not start" >&2
        exit 1
    fi
    ports+=("$BENCH_PORT") pids+=("$BENCH_PID")
done
before=$(bench_pg_count T_IssueCardRecord)

run_load "one station, ${delay} ms per encoder call" "${ports[0]}" "$station_requests" "$work/one.out"
read -r one_rate one_p50 one_p99 one_failures <<<"$(last_figures "$work/one.out")"
results+=("one station, delay ${delay} ms|1|$one_rate|$one_p50|$one_p99|$one_failures")

start=$(date +%s.%N)
for s in 0 1; do
    "$BENCH_BIN/load-client" --port "${ports[$s]}" --requests "$station_requests" --clients 1 \
        --request-file "$work/issue.xml" >"$work/two-$s.out" &
    loads[$s]=$!
done
wait "${loads[0]}" || true
wait "${loads[1]}" || true
end=$(date +%s.%N)
two_failures=0
for s in 0 1; do
    echo "== two stations at once: station $((s + 1))"
    sed 's/^/   /' "$work/two-$s.out"
    read -r rate p50 p99 failures <<<"$(last_figures "$work/two-$s.out")"
    results+=("  station $((s + 1)) of two|1|$rate|$p50|$p99|$failures")
    two_failures=$((two_failures + ${failures/-/1}))
done
two_rate=$(awk -v n="$((2 * station_requests))" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", n / (b - a) }')
results+=("two stations, delay ${delay} ms|2|$two_rate|-|-|$two_failures")
for pid in "${pids[@]}"; do bench_stop "$pid"; done
after=$(bench_pg_count T_IssueCardRecord)
rooms=$(bench_pg_count T_Room)
echo "   records added by rows (3) and (4): $((after - before)) (expected $((3 * station_requests)));" \
    "T_Room rows: $rooms (expected 1)"
[ "$((after - before))" = "$((3 * station_requests))" ] || { echo "records lost" >&2; status=3; }
[ "$rooms" = 1 ] || { echo "T_Room holds $rooms rows where every card was for one room" >&2; status=3; }

echo
echo "== summary (rows 1-2: $requests requests, rows 3-4: $station_requests per station; one connection each)"
printf '%-34s %7s %11s %9s %9s %9s\n' configuration clients requests/s "p50 ms" "p99 ms" failures
for row in "${results[@]}"; do
    IFS='|' read -r label n rate p50 p99 failures <<<"$row"
    printf '%-34s %7s %11s %9s %9s %9s\n' "$label" "$n" "$rate" "$p50" "$p99" "$failures"
done
verdict=$(awk -v p="${pg_p99:--}" -v f="${pg_failures:--}" 'BEGIN { print (p != "-" && p < 20 && f == 0) ? "met" : "missed" }')
targets=("target: IssueCard with both switches on PostgreSQL, p99 under 20 ms: ${pg_p99:--} ms, target $verdict")
ratio=$(awk -v a="$two_rate" -v b="$one_rate" 'BEGIN { if (b != "-" && b > 0) printf "%.2f", a / b; else print "-" }')
verdict=$(awk -v r="$ratio" -v f="$two_failures" -v g="$one_failures" \
    'BEGIN { print (r != "-" && r >= 1.8 && f == 0 && g == 0) ? "met" : "missed" }')
targets+=("target: two stations at least 1.8 times the card rate of one: $two_rate / $one_rate = $ratio, target $verdict")
for line in "${targets[@]}"; do
    echo "$line"
    case $line in *missed) [ "$status" != 0 ] || status=3 ;; esac
done
exit "$status"
