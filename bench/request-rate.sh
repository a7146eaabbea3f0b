#!/usr/bin/env bash
# Request rate over loopback: one request per connection from concurrent clients. In one run,
# side by side, each with its rate, p50/p99 latency and its rate as a share of (a):
#   (a) minimal server: a bare thread-per-connection server that answers a fixed reply;
#   (b) base driver: the program's listener and request handler over the base driver, which
#       fails every card operation at once (no encoder library, no database), with its log;
#       "listener alone" beside it answers a fixed reply from the listener's handler;
#   (c) the program, ReadCard: VardaneKX3Doorlock on the simulated encoder (no delay), a card
#       on the encoder, so every read succeeds;
#   (d) the program, IssueCard-db: every request writes a card, with UseNativeDoorlockDb=1 and
#       SaveDoorlockRecord=1, so each one also updates T_Room and appends to T_IssueCardRecord
#       in Client.db (synchronous commits). One client, as a front desk issues one card after
#       another: the program serves requests one at a time, so more clients only queue (the
#       row after it shows them queueing).
# Targets: (b), the program's request handling on the base driver, at least 0.5 of (a); the
# p99 latency of (d) under 20 ms. (c) is printed beside them: its cost is the encoder's. Exit status 3 when a
# target was missed, 1 when a server did not start.
#
#   bench/request-rate.sh [--requests N] [--clients N] [--port P]
#                         [--case LABEL[:OPTION_LINES_FILE[:REQUEST_FILE[:CLIENTS]]]]...
#
# Each program case starts build/bin/VardaneKX3Doorlock afresh in a temporary copy of its
# folder (the program, libCardWR.so, Option.ini, a Client.db made from storage/Client.sql, the
# simulator's state), puts one card on the encoder, and sends REQUEST_FILE (default: a
# ReadCard request) from CLIENTS clients (default --clients). The file's lines are added to
# Option.ini; lines before their first section header belong to [DoorlockOption]. --case
# replaces the default program cases; the latency target applies to the case labelled
# IssueCard-db. --port P measures a server that is already running in place of them.
# The temporary folders are made in TMPDIR (default /tmp): its file system counts, since the
# program and the simulated encoder write files for every request.
# BENCH_OPTION_LINES adds lines to every case's Option.ini; the environment (for instance
# CARDWR_SIM_DELAY_MS) reaches the program. BUILD_DIR, PROGRAM and BENCH_KEEP=1 as in
# idle-connections.sh. Every server listens on a free port; all traffic is on 127.0.0.1.
# The row "IssueCard with both switches on PostgreSQL" and the two-station figure are in
# bench/pg-stations.sh, which runs them beside this script's IssueCard-db row on SQLite.
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

requests=2000 clients=8 port= cases=()
while [ $# -gt 0 ]; do
    case $1 in
        --requests) requests=$2; shift 2 ;;
        --clients) clients=$2; shift 2 ;;
        --port) port=$2; shift 2 ;;
        --case) cases+=("$2"); shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done

bench_raise_fd_limit 8192
bench_build_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-bench-XXXXXX")
BENCH_DIRS+=("$work")
if [ ${#cases[@]} -eq 0 ]; then
    printf 'UseNativeDoorlockDb=1\nSaveDoorlockRecord=1\n' >"$work/db.ini"
    # A new card (not a copy) for one room, a stay from today to tomorrow.
    printf '%s' "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request type=\"IssueCard\"><RequestID></RequestID>" \
        "<RegisterId>bench</RegisterId><BuildingCode>1</BuildingCode><FloorCode>01</FloorCode>" \
        "<RoomNo>0101</RoomNo><GuestName>张三</GuestName><CheckInDate>$(date +%F)</CheckInDate>" \
        "<CheckInTime>14:00</CheckInTime><CheckOutDate>$(date -d tomorrow +%F)</CheckOutDate>" \
        "<CheckOutTime>12:00</CheckOutTime><IsCopy>false</IsCopy></Request>" >"$work/issue.xml"
    cases=(ReadCard "IssueCard-db:$work/db.ini:$work/issue.xml:1"
        "IssueCard-db-queued:$work/db.ini:$work/issue.xml:$clients")
fi

results=() status=0
# run_load LABEL PORT [REQUEST_FILE [CLIENTS]]: prints the load client's report, records its
# figures.
run_load() {
    local label=$1 target=$2 request=${3:-} n=${4:-$clients} output rate p50 p99 failures
    echo "== $label"
    output=$("$BENCH_BIN/load-client" --port "$target" --requests "$requests" --clients "$n" \
        ${request:+--request-file "$request"}) || true
    echo "$output" | sed 's/^/   /'
    read -r _ rate _ p50 _ p99 _ failures <<<"$(echo "$output" | tail -n 1)"
    results+=("$label|$n|${rate:-0}|${p50:-}|${p99:-}|${failures:-}")
}

# run_server LABEL NAME [ARGUMENT...]: one of the bench's own servers, measured with ReadCard.
run_server() {
    local label=$1
    shift
    if ! bench_start_server "$@"; then
        status=1
        results+=("$label|$clients|-|-|-|-")
        return
    fi
    run_load "$label" "$BENCH_PORT"
    bench_stop "$BENCH_PID"
}

run_server "(a) minimal server" minimal-server
run_server "(b) base driver" base-driver-server --dir .
run_server "    listener alone" listener-server

if [ -n "$port" ]; then
    IFS=: read -r _ _ request n <<<"${cases[0]}"
    run_load "server on port $port" "$port" "$request" "$n"
else
    letter=c
    for spec in "${cases[@]}"; do
        IFS=: read -r label ini request n <<<"$spec"
        row="($letter) program $label"
        letter=$(echo "$letter" | tr 'a-y' 'b-z')
        if ! bench_start_program "$ini" || ! bench_put_card; then
            status=1
            results+=("$row|${n:-$clients}|-|-|-|-")
            continue
        fi
        run_load "$row" "$BENCH_PORT" "$request" "$n"
        bench_stop "$BENCH_PID"
        # What the database holds once the program has stopped: one row per issue attempt.
        if grep -qi '^SaveDoorlockRecord=1' "$BENCH_DIR/Option.ini"; then
            echo "   T_IssueCardRecord rows: $(sqlite3 "$BENCH_DIR/Client.db" 'select count(*) from T_IssueCardRecord') (one from putting the card on the encoder);" \
                "integrity_check: $(sqlite3 "$BENCH_DIR/Client.db" 'pragma integrity_check')"
        fi
    done
fi

IFS='|' read -r _ _ minimal _ <<<"${results[0]}"
share() { awk -v a="$1" -v b="$minimal" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
echo "== summary ($requests requests per row, one connection each)"
printf '%-34s %7s %11s %9s %9s %9s %7s\n' configuration clients requests/s "p50 ms" "p99 ms" failures "of (a)"
targets=()
for row in "${results[@]}"; do
    IFS='|' read -r label n rate p50 p99 failures <<<"$row"
    ratio=$(share "$rate")
    printf '%-34s %7s %11s %9s %9s %9s %7s\n' "$label" "$n" "$rate" "$p50" "$p99" "$failures" "$ratio"
    case $label in
        "(b) base driver")
            verdict=$(awk -v r="$ratio" -v f="$failures" 'BEGIN { print (r != "-" && r >= 0.5 && f == 0) ? "met" : "MISSED" }')
            targets+=("target: request handling on the base driver at least 0.5 of the minimal server: $ratio, $verdict") ;;
        *" program IssueCard-db")
            verdict=$(awk -v p="$p99" -v f="$failures" 'BEGIN { print (p != "-" && p != "" && p < 20 && f == 0) ? "met" : "MISSED" }')
            targets+=("target: program IssueCard-db p99 under 20 ms: $p99 ms, $verdict") ;;
    esac
done
for line in "${targets[@]}"; do
    echo "$line"
    case $line in *MISSED) [ "$status" != 0 ] || status=3 ;; esac
done
exit "$status"
