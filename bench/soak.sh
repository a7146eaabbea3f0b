#!/usr/bin/env bash
# Soak run: the program under a long mixed load, watched for anything that grows with the
# number of requests (memory, descriptors, threads) and for lost replies or records.
#
#   bench/soak.sh [--requests N] [--time-limit SECONDS] [--clients N]
#
# Starts build/bin/VardaneKX3Doorlock in a temporary copy of its folder, as request-rate.sh
# does (simulated encoder, Client.db from storage/Client.sql, Option.ini on a free port), with
# UseNativeDoorlockDb=1 and SaveDoorlockRecord=1 and the simulator's per-call delay at 0
# (CARDWR_SIM_DELAY_MS=0: the program serves one card operation at a time, so a delay only
# slows the run). bench/soak-client then sends --requests connections (default 200000) from
# --clients concurrent clients (default 8), each connection one request: in every 20, 8 new
# cards (IssueCard), 4 copies (IssueCard, IsCopy true), 4 ReadCard, 2 EraseCard, and 2
# connections that send half a card request and go away, one closing and one resetting. The
# load stops early when --time-limit seconds (default 3600; the load alone, not the build or
# the start) have passed.
#
# The load runs in two halves. Before the first, between them and after the second the load
# pauses, the program is left until its descriptors and threads have stayed the same for half
# a second (at most 10 s), and its resident memory (VmRSS of /proc/PID/status), open
# descriptors (entries of /proc/PID/fd) and threads (Threads) are printed: start, middle, end.
# The start includes nothing of the load's warm-up (the database's page cache, the allocator's
# per-thread arenas, the thread stacks kept for reuse); the first half has them settled, so
# the middle is the base that the end is measured against.
#
# The run fails (exit status 3) when
#   - a figure grows from the middle to the end by more than 5% of its middle value AND by
#     more than its slack: VmRSS 1024 kB, descriptors 2, threads 2. The slack keeps small
#     counts from failing on one stray descriptor or thread (12 -> 13 descriptors is 8%) and
#     memory from failing on a page cache still filling in a short run. With the program at
#     about 41 MB, 12 descriptors and 2 threads when idle, a descriptor or thread left behind
#     by one request in 50 fails the run once the second half has 150 requests; memory must
#     grow by about 2 MB, some 20 bytes per request over the second half of the default
#     200000, about 1 kB per request over the 2000 of a 4000-request run;
#   - a reply is missing (the connection closed or reset without one, or nothing within 60 s),
#     malformed, or with a card number that does not fit it (a written card's number is the
#     minute of writing followed by the room number), or an IssueCard was refused (the
#     simulated encoder refuses no valid card);
#   - the records in Client.db differ from the replies: after the program has stopped,
#     T_IssueCardRecord must hold exactly one row per IssueCard reply, with its RegisterId
#     (each request has its own), room key, IsCopy and the CardNo the reply carried; T_Room
#     must hold exactly the room keys of the copies and of the new cards written; and
#     PRAGMA integrity_check must answer ok.
# Exit status 1 when the program does not start or ends during the run, 2 for a bad command
# line. Prints the requests per second (connections, abandoned ones included, over the time
# of the load) and the duration.
#
# BUILD_DIR and PROGRAM choose the build folder and the program (as in request-rate.sh);
# the program and bench/soak-client are built there first unless PROGRAM is given.
# BENCH_OPTION_LINES adds Option.ini lines, BENCH_KEEP=1 keeps the temporary folders (the
# program's log, its Client.db and the replies). TMPDIR (default /tmp) holds them: the
# program's log grows by about 0.5 kB per request. Every connection is on 127.0.0.1.
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

requests=200000 time_limit=3600 clients=8
while [ $# -gt 0 ]; do
    case $1 in
        --requests) requests=$2; shift 2 ;;
        --time-limit) time_limit=$2; shift 2 ;;
        --clients) clients=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done
for value in "$requests" "$time_limit" "$clients"; do
    case $value in
        '' | *[!0-9]*) echo "not a whole number: $value" >&2; exit 2 ;;
    esac
done

# Growth allowed from the middle to the end: a share of the middle value and a slack.
GROWTH_PERCENT=5
SLACK_RSS_KB=1024 SLACK_FDS=2 SLACK_THREADS=2

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets=(soak-client)
[ "${BENCH_BUILD_PROGRAM:-1}" = 0 ] || targets+=(VardaneKX3Doorlock)
cmake --build "$BUILD_DIR" --parallel 2 --target "${targets[@]}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-soak-XXXXXX")
BENCH_DIRS+=("$work")
replies=$work/replies.tsv
: >"$replies"
printf 'UseNativeDoorlockDb=1\nSaveDoorlockRecord=1\n' >"$work/db.ini"

export CARDWR_SIM_DELAY_MS=0
bench_start_program "$work/db.ini" || exit 1
pid=$BENCH_PID
echo "== soak: program pid $pid on port $BENCH_PORT in $BENCH_DIR"
echo "   $requests requests from $clients clients, at most $time_limit s of load"

failures=()
declare -A figure

# sample_program LABEL: waits until the program's descriptors and threads have stayed the
# same for five looks 0.1 s apart (at most 10 s), then records its VmRSS, descriptors and
# threads under LABEL. Fails when the program has ended.
sample_program() {
    local label=$1 last='' same=0 rss fds threads
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 1
        fds=$(ls "/proc/$pid/fd" | wc -l)
        threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$pid/status")
        if [ "$fds $threads" = "$last" ]; then
            same=$((same + 1))
            [ "$same" -lt 5 ] || break
        else
            same=0 last="$fds $threads"
        fi
        sleep 0.1
    done
    rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status")
    figure[$label.rss]=$rss figure[$label.fds]=$fds figure[$label.threads]=$threads
    printf '   %-6s VmRSS %s kB, descriptors %s, threads %s\n' "$label" "$rss" "$fds" "$threads"
}

program_ended() {
    echo "the program ended during the run; the end of its output:" >&2
    tail -n 20 "$BENCH_DIR/program.out" >&2
    exit 1
}

done_total=0 seconds_total=0 missing_total=0 bad_total=0 refused_total=0
# run_half FIRST COUNT SECONDS: one half of the load; adds to the totals.
run_half() {
    local output last connections missing bad refused seconds
    output=$("$BENCH_BIN/soak-client" --port "$BENCH_PORT" --clients "$clients" --first "$1" --requests "$2" \
        --time-limit "$3" --replies "$replies") || true
    echo "$output" | sed 's/^/   /'
    last=$(echo "$output" | tail -n 1)
    if [[ $last != connections* ]]; then
        failures+=("the load client failed")
        return
    fi
    read -r _ connections _ _ _ missing _ bad _ refused _ _ _ seconds <<<"$last"
    done_total=$((done_total + connections))
    seconds_total=$(awk -v a="$seconds_total" -v b="$seconds" 'BEGIN { print a + b }')
    missing_total=$((missing_total + missing)) bad_total=$((bad_total + bad))
    refused_total=$((refused_total + refused))
}

started=$(date +%s.%N)
sample_program start || program_ended
echo "== first half"
run_half 0 $((requests / 2)) $(((time_limit + 1) / 2))
sample_program middle || program_ended
left=$(awk -v t="$time_limit" -v s="$seconds_total" 'BEGIN { l = t - s; print ((l > 0) ? int(l + 0.999) : 0) }')
echo "== second half"
if [ "$left" -gt 0 ] && [ "$done_total" -lt "$requests" ]; then
    run_half "$done_total" $((requests - done_total)) "$left"
else
    echo "   nothing left: the time limit was reached in the first half"
fi
sample_program end || program_ended
[ "$missing_total" = 0 ] || failures+=("$missing_total replies missing")
[ "$bad_total" = 0 ] || failures+=("$bad_total replies malformed or with a card number that does not fit")
[ "$refused_total" = 0 ] || failures+=("$refused_total IssueCard requests refused")
wall=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

# The database once the program has stopped in its orderly way.
bench_stop "$pid"
db=$BENCH_DIR/Client.db
sqlite3 -batch -noheader -separator $'\t' "$db" \
    'select RegisterId, RoomNo, IsCopy, CardNo from T_IssueCardRecord' | LC_ALL=C sort >"$work/records.sorted"
LC_ALL=C sort "$replies" >"$work/replies.sorted"
record_rows=$(wc -l <"$work/records.sorted")
reply_rows=$(wc -l <"$work/replies.sorted")
echo "== records"
echo "   T_IssueCardRecord rows: $record_rows; IssueCard replies: $reply_rows"
if ! cmp -s "$work/records.sorted" "$work/replies.sorted"; then
    failures+=("T_IssueCardRecord differs from the IssueCard replies")
    echo "   replies without their record (first 5):"
    LC_ALL=C comm -23 "$work/replies.sorted" "$work/records.sorted" | head -n 5 | sed 's/^/     /'
    echo "   records without a reply (first 5):"
    LC_ALL=C comm -13 "$work/replies.sorted" "$work/records.sorted" | head -n 5 | sed 's/^/     /'
fi
# Rooms: every copy's room key, and the room key of every new card written (CardNo not 0).
awk -F '\t' '$3 == 1 || $4 != "0" { print $2 }' "$replies" | LC_ALL=C sort -u >"$work/rooms.expected"
sqlite3 -batch -noheader "$db" 'select RoomNo from T_Room' | LC_ALL=C sort >"$work/rooms.sorted"
echo "   T_Room rows: $(wc -l <"$work/rooms.sorted"); room keys in the replies: $(wc -l <"$work/rooms.expected")"
cmp -s "$work/rooms.expected" "$work/rooms.sorted" || failures+=("T_Room differs from the rooms of the replies")
integrity=$(sqlite3 -batch "$db" 'pragma integrity_check')
echo "   integrity_check: $integrity"
[ "$integrity" = ok ] || failures+=("integrity_check: $integrity")

echo
echo "== summary"
printf '   %-12s %10s %10s %10s %14s %10s\n' "" start middle end "middle->end" allowed
for row in "rss:VmRSS kB:$SLACK_RSS_KB" "fds:descriptors:$SLACK_FDS" "threads:threads:$SLACK_THREADS"; do
    IFS=: read -r key name slack <<<"$row"
    middle=${figure[middle.$key]} end=${figure[end.$key]}
    # Allowed: the larger of the share of the middle value and the slack.
    allowed=$(awk -v m="$middle" -v p="$GROWTH_PERCENT" -v s="$slack" 'BEGIN { a = m * p / 100; print int((a > s) ? a : s) }')
    growth=$((end - middle))
    percent=$(awk -v m="$middle" -v g="$growth" 'BEGIN { printf("%+.1f%%", (m > 0) ? 100 * g / m : 0) }')
    printf '   %-12s %10s %10s %10s %14s %10s\n' "$name" "${figure[start.$key]}" "$middle" "$end" \
        "$growth ($percent)" "$allowed"
    [ "$growth" -le "$allowed" ] ||
        failures+=("$name grew from $middle to $end ($percent), more than $GROWTH_PERCENT% and more than $slack")
done
rate=$(awk -v n="$done_total" -v s="$seconds_total" 'BEGIN { printf("%.1f", (s > 0) ? n / s : 0) }')
echo "   $done_total requests in ${seconds_total} s of load: $rate requests/s; whole run ${wall} s"
[ "$done_total" -ge "$requests" ] || echo "   stopped by the time limit after $done_total of $requests requests"

if [ ${#failures[@]} -gt 0 ]; then
    for line in "${failures[@]}"; do echo "FAILED: $line"; done
    exit 3
fi
echo "passed"
