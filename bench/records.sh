#!/usr/bin/env bash
# The card records over a large Client.db: time to the first page of doorlock-records (the
# whole run, process start included, so an upper bound; target under 200 ms) for a few
# filters, and the rate of a full CSV export (target at least 100,000 records a second).
#
#   bench/records.sh [--records N]        (default 1,000,000; BUILD_DIR names the build)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
RECORDS=1000000
while [ $# -gt 0 ]; do
    case "$1" in
        --records) RECORDS=$2; shift 2 ;;
        *) echo "usage: $0 [--records N]" >&2; exit 2 ;;
    esac
done

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD_DIR" doorlock-records >/dev/null
REPORT=$BUILD_DIR/bin/doorlock-records

DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
sqlite3 "$DIR/Client.db" <"$ROOT/storage/Client.sql" >/dev/null

# Records a minute apart going back from 2024-06-01, over 2,000 rooms; every 7th a copy
# card; names from a small list with Chinese ones among them.
start=$(date +%s.%N)
sqlite3 "$DIR/Client.db" <<SQL
begin;
with recursive n(i) as (select 1 union all select i + 1 from n where i < $RECORDS)
insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,
                              CheckOutTime, IsCopy, GuestName, OpratingTime)
select 'G' || i, printf('%08d', i), printf('%02d%02d', 1 + i % 40, 1 + (i / 40) % 50), 1,
       strftime('%Y-%m-%d %H:%M:%S.000', '2024-06-01', printf('-%d minutes', i + 60)),
       strftime('%Y-%m-%d %H:%M:%S.000', '2024-06-01', printf('-%d minutes', i + 30)),
       strftime('%Y-%m-%d %H:%M:%S.000', '2024-06-01', printf('-%d minutes', i - 1440)),
       i % 7 = 0,
       case i % 5 when 0 then '张三' when 1 then '李四' when 2 then 'Smith, John' when 3 then '王五' else 'Müller' end
           || (i % 997),
       strftime('%Y-%m-%d %H:%M:%S.000', '2024-06-01', printf('-%d minutes', i))
from n;
commit;
SQL
printf 'generated %d records in %.1f s\n' "$RECORDS" "$(echo "$(date +%s.%N) - $start" | bc)"

ms() { echo "($2 - $1) * 1000" | bc; }
first_page() {
    local label=$1; shift
    "$REPORT" --data-dir "$DIR" --limit 100 "$@" >/dev/null # warm the page cache
    local t0 t1
    t0=$(date +%s.%N)
    "$REPORT" --data-dir "$DIR" --limit 100 "$@" >/dev/null
    t1=$(date +%s.%N)
    printf 'first page (100 records), %-28s %6.1f ms\n' "$label:" "$(ms "$t0" "$t1")"
}
first_page "no filter"
first_page "room prefix 12" --room 12
first_page "period (one day)" --from 2023-03-01 --to 2023-03-01
first_page "guest text 王五99" --guest 王五99
first_page "room 0312 and last month" --room 0312 --from 2024-05-01

t0=$(date +%s.%N)
"$REPORT" --data-dir "$DIR" --csv >"$DIR/all.csv"
t1=$(date +%s.%N)
rows=$(($(wc -l <"$DIR/all.csv") - 1))
printf 'CSV export: %d records, %s bytes in %.2f s = %.0f records/s\n' "$rows" "$(stat -c %s "$DIR/all.csv")" \
    "$(echo "$t1 - $t0" | bc)" "$(echo "$rows / ($t1 - $t0)" | bc -l)"
