#!/usr/bin/env bash
# Holds many idle connections open to the door-lock server, then checks that a ReadCard
# request is still read and answered within 50 ms. Prints the server's resident memory per
# idle connection (target under 64 KiB) and the time until it had accepted them all.
#
#   bench/idle-connections.sh [--connections N] [--server program|listener|minimal]
#   bench/idle-connections.sh [--connections N] --port P [--pid PID]
#
# --server program (the default) starts build/bin/VardaneKX3Doorlock in a temporary copy of
# its folder (as request-rate.sh does: simulated encoder without delay, Client.db, Option.ini
# on a free port) and puts one card on the encoder, so the request reads it; listener and
# minimal start the bench's own servers (the listener alone, and a bare thread-per-connection
# server). The program is stopped with SIGTERM at the end. --port measures a server that is already running; its
# memory figures need its --pid. BUILD_DIR and PROGRAM override the build folder and program,
# BENCH_OPTION_LINES adds Option.ini lines, BENCH_KEEP=1 keeps the temporary folder.
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

connections=2000 server=program port= pid=
while [ $# -gt 0 ]; do
    case $1 in
        --connections) connections=$2; shift 2 ;;
        --server) server=$2; shift 2 ;;
        --port) port=$2; shift 2 ;;
        --pid) pid=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done

bench_raise_fd_limit $((connections * 2 + 1024))
bench_build_tools

if [ -n "$port" ]; then
    echo "== idle connections: the server on port $port"
else
    case $server in
        program) bench_start_program || exit 1; bench_put_card || exit 1 ;;
        listener) bench_start_server listener-server ;;
        minimal) bench_start_server minimal-server ;;
        *) echo "unknown server: $server" >&2; exit 2 ;;
    esac
    port=$BENCH_PORT pid=$BENCH_PID
    echo "== idle connections: $server (pid $pid, port $port)"
fi

status=0
"$BENCH_BIN/idle-client" --port "$port" --connections "$connections" ${pid:+--pid "$pid"} || status=$?
exit "$status"
