#!/usr/bin/env bash
# Request rate over loopback: one request per connection from concurrent clients, for the
# door-lock program and, in the same run, for a minimal thread-per-connection server and for
# the program's listener alone. Prints each rate with p50/p99 latency and the program's
# rate as a share of the minimal server's (target: at least 0.5).
#
#   bench/request-rate.sh [--requests N] [--clients N] [--port P]
#                         [--case LABEL[:OPTION_LINES_FILE[:REQUEST_FILE]]]...
#
# Each --case starts build/bin/VardaneKX3Doorlock afresh in a temporary copy of its folder,
# with the file's lines added to Option.ini (lines before their first section header belong
# to [SysOption]) and REQUEST_FILE as the request (default: a ReadCard request). Without any
# --case one case runs: "ReadCard", no extra settings. For instance an IssueCard run through
# the encoder simulator and the local database:
#   bench/request-rate.sh --case ReadCard --case IssueCard-db:db.ini:issue.xml
# --port P measures a server that is already running instead of starting the program.
# BENCH_OPTION_LINES adds lines to every case's Option.ini; the environment (for instance
# CARDWR_SIM_DELAY_MS) reaches the program. BUILD_DIR, PROGRAM and BENCH_KEEP=1 as in
# idle-connections.sh.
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
[ ${#cases[@]} -gt 0 ] || cases=(ReadCard)

bench_raise_fd_limit 8192
bench_build_tools

results=()
# run_load LABEL PORT [REQUEST_FILE]: prints the load client's report, records its figures.
run_load() {
    local label=$1 target=$2 request=${3:-} output rate p50 p99 failures
    echo "== $label"
    output=$("$BENCH_BIN/load-client" --port "$target" --requests "$requests" --clients "$clients" \
        ${request:+--request-file "$request"}) || true
    echo "$output" | sed 's/^/   /'
    read -r _ rate _ p50 _ p99 _ failures <<<"$(echo "$output" | tail -n 1)"
    results+=("$label|${rate:-0}|${p50:-}|${p99:-}|${failures:-}")
}

missing=0
if [ -n "$port" ]; then
    IFS=: read -r _ _ request <<<"${cases[0]}"
    run_load "server on port $port" "$port" "$request"
else
    for spec in "${cases[@]}"; do
        IFS=: read -r label ini request <<<"$spec"
        if ! bench_start_program "$ini"; then
            missing=1
            results+=("program $label|-|-|-|-")
            continue
        fi
        run_load "program $label" "$BENCH_PORT" "$request"
        bench_stop "$BENCH_PID"
    done
fi

bench_start_server listener-server
run_load "listener alone" "$BENCH_PORT"
bench_stop "$BENCH_PID"

bench_start_server minimal-server
run_load "minimal server" "$BENCH_PORT"
bench_stop "$BENCH_PID"
minimal=${results[-1]#*|}
minimal=${minimal%%|*}

echo
echo "== summary ($requests requests from $clients clients, one connection each)"
printf '%-28s %12s %9s %9s %9s %12s\n' configuration requests/s "p50 ms" "p99 ms" failures "of minimal"
for row in "${results[@]}"; do
    IFS='|' read -r label rate p50 p99 failures <<<"$row"
    share=$(awk -v a="$rate" -v b="$minimal" 'BEGIN { if (a != "-" && b > 0) printf "%.2f", a / b; else print "-" }')
    printf '%-28s %12s %9s %9s %9s %12s\n' "$label" "$rate" "$p50" "$p99" "$failures" "$share"
done
echo "target: the program's ReadCard rate at least 0.5 of the minimal server's"
exit "$missing"
