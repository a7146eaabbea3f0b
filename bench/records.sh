#!/usr/bin/env bash
# The card records over a large database, on Client.db (SQLite) and on PostgreSQL: time to
# the first page of doorlock-records (the whole run, process start included, so an upper
# bound; target under 200 ms) for a few filters, and the rate of a full CSV export (target
# at least 100,000 records a second), per database.
#
#   bench/records.sh [--records N] [--backend sqlite|pg|both]
#
# --records (default 1,000,000) records are generated in each database: a minute apart going
# back from 2024-06-01, over 2,000 rooms, every 7th a copy card, names from a small list with
# Chinese ones among them; the same records on both. SQLite: a Client.db made from
# storage/Client.sql, no Option.ini. PostgreSQL: bench_pg_start's throwaway cluster of
# bench-common.sh (as root: initdb runs as the postgres user through runuser), the schema of
# storage/Client.postgresql.sql, the records added by one INSERT over generate_series, then
# VACUUM ANALYZE; doorlock-records reads it through an Option.ini whose [DoorlockOption]
# DatabaseUrl names the cluster over 127.0.0.1. --backend (default both) chooses the
# databases. With both, the first pages and the CSV exports of the two must be the same.
# Exit status 3 when a target was missed, 1 when a run failed, an export was incomplete or the
# two databases disagreed. BUILD_DIR, PG_BIN and BENCH_KEEP=1 as in pg-stations.sh.
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

records=1000000 backend=both
while [ $# -gt 0 ]; do
    case $1 in
        --records) records=$2; shift 2 ;;
        --backend) backend=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done
case $backend in
    sqlite) backends=(sqlite) ;;
    pg) backends=(pg) ;;
    both) backends=(sqlite pg) ;;
    *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
esac
case $records in
    '' | *[!0-9]* | 0) echo "--records: a positive number of records" >&2; exit 2 ;;
esac

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --parallel 2 --target doorlock-records >/dev/null
REPORT=$BUILD_DIR/bin/doorlock-records

work=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-bench-XXXXXX")
BENCH_DIRS+=("$work")

# Microseconds since the epoch, without starting a process.
now_us() { printf -v "$1" '%s' "${EPOCHREALTIME/[.,]/}"; }
# seconds START_US END_US: the time between, in seconds with two decimals.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e6 }'; }

# Each database in three steps: make_NAME DIR makes it empty, fill_NAME DIR adds the records
# (timed), settle_NAME does what a database that grew over years has had done to it (timed).

# Client.db in DIR, with no Option.ini beside it.
make_sqlite() { sqlite3 "$1/Client.db" <"$BENCH_ROOT/storage/Client.sql" >/dev/null; }
fill_sqlite() {
    sqlite3 "$1/Client.db" <<SQL
begin;
with recursive n(i) as (select 1 union all select i + 1 from n where i < $records)
insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,
                              CheckOutTime, IsCopy, GuestName, OpratingTime)
select 'G' || i, printf('%08d', i), printf('%02d%02d', 1 + i % 40, 1 + (i / 40) % 50), 1,
       strftime('%Y-%m-%d %H:%M:%S.000', '2024-06-01', printf('-%d minutes', i + 60)),
       strftime('%Y-%m-%d %H:%M:%S.000', '2024-06-01', printf('-%d minutes', i + 30)),
       strftime('%Y-%m-%d %H:%M:%S.000', '2024-06-01', printf('%+d minutes', 1440 - i)),
       i % 7 = 0,
       case i % 5 when 0 then '张三' when 1 then '李四' when 2 then 'Smith, John' when 3 then '王五' else 'Müller' end
           || (i % 997),
       strftime('%Y-%m-%d %H:%M:%S.000', '2024-06-01', printf('-%d minutes', i))
from n;
commit;
SQL
}

settle_sqlite() { :; }

# The cluster, and DIR/Option.ini naming it.
make_pg() {
    bench_pg_start || { echo "the PostgreSQL cluster did not start" >&2; return 1; }
    printf '[DoorlockOption]\r\nDatabaseUrl=%s\r\n' "$BENCH_PG_URL" >"$1/Option.ini"
}
fill_pg() {
    bench_pg_psql -d doorlock -c "
insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,
                              CheckOutTime, IsCopy, GuestName, OpratingTime)
select 'G' || i, repeat('0', 8 - length(i::text)) || i,
       lpad((1 + i % 40)::text, 2, '0') || lpad((1 + (i / 40) % 50)::text, 2, '0'), 1,
       timestamp '2024-06-01' - (i + 60) * interval '1 minute',
       timestamp '2024-06-01' - (i + 30) * interval '1 minute',
       timestamp '2024-06-01' - (i - 1440) * interval '1 minute',
       (i % 7 = 0)::integer,
       case i % 5 when 0 then '张三' when 1 then '李四' when 2 then 'Smith, John' when 3 then '王五' else 'Müller' end
           || (i % 997),
       timestamp '2024-06-01' - i * interval '1 minute'
from generate_series(1, $records) as i"
}
# VACUUM as well as ANALYZE: autovacuum has long since been through a table that grew over
# years, so the export reads settled rows rather than setting the hint bits of fresh ones.
settle_pg() { bench_pg_psql -d doorlock -c 'VACUUM ANALYZE T_IssueCardRecord'; }

filters=("no filter|" "room prefix 12|--room 12" "period (one day)|--from 2023-03-01 --to 2023-03-01"
    "guest text 王五99|--guest 王五99" "room 0312 and last month|--room 0312 --from 2024-05-01")
status=0 summary=()
# fail MESSAGE: a run that did not give what it should.
fail() {
    echo "$1" >&2
    status=1
}

# measure BACKEND LABEL DIR: the first pages and the export of the database DIR names; their
# outputs stay in DIR for the comparison of the backends.
measure() {
    local name=$1 label=$2 dir=$3 entry filter args t0 t1 ms rows slowest=0 n=0 ok=1
    echo "== $label"
    for entry in "${filters[@]}"; do
        IFS='|' read -r filter args <<<"$entry"
        read -ra args <<<"$args"
        n=$((n + 1))
        # The first run warms the caches; the second is timed.
        if ! "$REPORT" --data-dir "$dir" --limit 100 "${args[@]}" >"$dir/page-$n.txt" 2>"$dir/page-$n.err" ||
            ! { now_us t0 && "$REPORT" --data-dir "$dir" --limit 100 "${args[@]}" >"$dir/page-$n.txt" \
                2>"$dir/page-$n.err" && now_us t1; }; then
            fail "$name: doorlock-records failed for the first page, $filter: $(cat "$dir/page-$n.err")"
            ok=0
            continue
        fi
        ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
        rows=$(($(wc -l <"$dir/page-$n.txt") - 1))
        printf 'first page (100 records), %-28s %8s ms  (%d rows)\n' "$filter:" "$ms" "$rows"
        slowest=$(awk -v a="$ms" -v b="$slowest" 'BEGIN { print (a > b) ? a : b }')
    done
    local verdict
    verdict=$(awk -v s="$slowest" -v ok="$ok" 'BEGIN { print (ok && s < 200) ? "met" : "missed" }')
    summary+=("$label: first page under 200 ms: slowest $slowest ms, target $verdict")

    local bytes rate
    if now_us t0 && "$REPORT" --data-dir "$dir" --csv >"$dir/all.csv" 2>"$dir/all.err" && now_us t1; then
        rows=$(($(wc -l <"$dir/all.csv") - 1))
        bytes=$(stat -c %s "$dir/all.csv")
        rate=$(awk -v n="$rows" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / ((b - a) / 1e6) }')
        printf 'CSV export: %d records, %d bytes in %s s = %s records/s\n' "$rows" "$bytes" "$(seconds "$t0" "$t1")" \
            "$rate"
        [ "$rows" = "$records" ] || { fail "$name: the export holds $rows records of $records"; ok=0; }
    else
        fail "$name: doorlock-records --csv failed: $(cat "$dir/all.err")"
        rate=- ok=0
    fi
    verdict=$(awk -v r="$rate" -v ok="$ok" 'BEGIN { print (ok && r != "-" && r >= 100000) ? "met" : "missed" }')
    summary+=("$label: CSV export at least 100,000 records/s: $rate records/s, target $verdict")
}

t0='' t1='' t2=''
for name in "${backends[@]}"; do
    mkdir "$work/$name"
    case $name in
        sqlite) label="SQLite (Client.db)" ;;
        pg) label="PostgreSQL" ;;
    esac
    if ! "make_$name" "$work/$name" || ! { now_us t0 && "fill_$name" "$work/$name" && now_us t1 &&
        "settle_$name" && now_us t2; }; then
        # Stops here, also when an interrupted psql or sqlite3 (which handle Ctrl+C themselves)
        # ended the step.
        fail "$name: the database could not be made"
        summary+=("$label: no figures")
        break
    fi
    line="$label: generated $records records in $(seconds "$t0" "$t1") s"
    [ "$name" != pg ] || line+=", VACUUM ANALYZE in $(seconds "$t1" "$t2") s"
    echo "$line"
    [ "$name" != pg ] || echo "PostgreSQL $(bench_pg_psql -d doorlock -Atc 'show server_version') on" \
        "127.0.0.1:$BENCH_PG_PORT, shared_buffers=$(bench_pg_psql -d doorlock -Atc 'show shared_buffers')"
    measure "$name" "$label" "$work/$name"
done

if [ "${#backends[@]}" = 2 ] && [ -f "$work/sqlite/all.csv" ] && [ -f "$work/pg/all.csv" ]; then
    same=yes
    for n in $(seq "${#filters[@]}"); do
        cmp -s "$work/sqlite/page-$n.txt" "$work/pg/page-$n.txt" ||
            { fail "the first pages differ: ${filters[$((n - 1))]%%|*}"; same=no; }
    done
    cmp -s "$work/sqlite/all.csv" "$work/pg/all.csv" || { fail "the CSV exports differ"; same=no; }
    echo "same first pages and CSV export on both databases: $same"
fi

echo
for line in "${summary[@]}"; do
    echo "$line"
    case $line in *missed) [ "$status" != 0 ] || status=3 ;; esac
done
exit "$status"
