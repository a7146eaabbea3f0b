# Shared by the bench scripts: the build, free ports, the descriptor limit, starting and
# stopping the program in a temporary copy of its folder, and a throwaway PostgreSQL cluster.
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$BENCH_ROOT/build}
BENCH_BIN=$BUILD_DIR/bench
# The program is built here unless PROGRAM names one built elsewhere.
BENCH_BUILD_PROGRAM=${PROGRAM:+0}
PROGRAM=${PROGRAM:-$BUILD_DIR/bin/VardaneKX3Doorlock}
CLIENT=${CLIENT:-$BUILD_DIR/bin/doorlock-client}
BENCH_PIDS=()
BENCH_DIRS=()

# Stops the programs first, then the database cluster (when one was started), then removes the
# folders.
bench_cleanup() {
    local pid dir
    for pid in "${BENCH_PIDS[@]}"; do
        bench_stop "$pid"
    done
    bench_pg_stop
    for dir in "${BENCH_DIRS[@]}"; do
        if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept: $dir"; else rm -rf "$dir"; fi
    done
}
trap bench_cleanup EXIT

# Builds the bench tools, the command-line client and the program (configuring the build
# folder when it is new).
bench_build_tools() {
    if [ ! -f "$BUILD_DIR/build.ninja" ]; then
        cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    local targets=(load-client idle-client minimal-server listener-server base-driver-server doorlock-client)
    [ "${BENCH_BUILD_PROGRAM:-1}" = 0 ] || targets+=(VardaneKX3Doorlock)
    cmake --build "$BUILD_DIR" --parallel 2 --target "${targets[@]}" >/dev/null
}

# Raises the soft descriptor limit of this shell (and what it starts) to at least $1.
bench_raise_fd_limit() {
    local want=$1 hard
    hard=$(ulimit -Hn)
    if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then
        echo "note: descriptor limit is $hard, fewer than the $want wanted" >&2
        want=$hard
    fi
    if [ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt "$want" ]; then
        ulimit -Sn "$want"
    fi
}

bench_free_port() {
    python3 "$BENCH_ROOT/scripts/free-port.py"
}

# Waits until something accepts on the port; fails when the process ends first.
bench_wait_port() {
    local port=$1 pid=$2 i
    for i in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || return 1
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# Stops a process started here: SIGTERM, then SIGKILL after 15 s.
bench_stop() {
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 150); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
        sleep 0.1
    done
    echo "note: $pid did not stop on SIGTERM; killed" >&2
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
    return 0
}

# Starts the program in a temporary copy of its folder (the program and libCardWR.so) on a
# free port, with a Client.db made from storage/Client.sql and the simulated encoder's state
# in the copy (CARDWR_SIM_DELAY_MS 0 unless set).
#   bench_start_program [OPTION_LINES_FILE]
# Option.ini holds [SysOption] DoorlockPortNo and Password, then [DoorlockOption] with
# LockSystemCode, the file's lines and $BENCH_OPTION_LINES; lines before their first section
# header therefore belong to [DoorlockOption], where the database switches and the delays are.
# Sets BENCH_PORT, BENCH_PID and BENCH_DIR.
bench_start_program() {
    local extra=${1:-} dir
    if [ ! -x "$PROGRAM" ]; then
        echo "program not built: $PROGRAM (build it, or measure a running server with --port)" >&2
        return 1
    fi
    dir=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-bench-XXXXXX")
    BENCH_DIR=$dir
    BENCH_DIRS+=("$dir")
    cp "$PROGRAM" "$(dirname "$PROGRAM")/libCardWR.so" "$dir/"
    sqlite3 "$dir/Client.db" <"$BENCH_ROOT/storage/Client.sql" >/dev/null
    BENCH_PORT=$(bench_free_port)
    {
        printf '[SysOption]\r\nDoorlockPortNo=%s\r\nPassword=x\r\n' "$BENCH_PORT"
        printf '[DoorlockOption]\r\nLockSystemCode=AB12\r\n'
        if [ -n "$extra" ]; then sed 's/\r*$/\r/' "$extra"; fi
        if [ -n "${BENCH_OPTION_LINES:-}" ]; then printf '%b\n' "$BENCH_OPTION_LINES" | sed 's/\r*$/\r/'; fi
    } >"$dir/Option.ini"
    bench_launch "$dir/program.out" "$dir" env QT_QPA_PLATFORM=offscreen CARDWR_SIM_DIR="$dir/cardwr-sim" \
        CARDWR_SIM_DELAY_MS="${CARDWR_SIM_DELAY_MS:-0}" "./$(basename "$PROGRAM")"
}

# Issues one card through the server on BENCH_PORT, so that the encoder holds a card and
# later reads succeed. The card is for the room of the benches' IssueCard requests
# (BuildingCode 1, FloorCode 01, RoomNo 0101: room key 1010101), so that with the database
# switches on it adds no room of its own to T_Room.
bench_put_card() {
    if ! "$CLIENT" --port "$BENCH_PORT" --timeout 10 issue --register-id bench-setup --building 1 --floor 01 \
        --room 0101 --check-in "$(date +%F) 14:00" --check-out "$(date -d tomorrow +%F) 12:00" >/dev/null; then
        echo "could not put a card on the encoder through port $BENCH_PORT" >&2
        return 1
    fi
}

# Starts a bench server (minimal-server, listener-server or base-driver-server) on a free
# port, in a temporary folder that it may write its log into; sets BENCH_PORT, BENCH_PID and
# BENCH_DIR.
#   bench_start_server NAME [ARGUMENT...]
bench_start_server() {
    local name=$1
    shift
    BENCH_DIR=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-bench-XXXXXX")
    BENCH_DIRS+=("$BENCH_DIR")
    BENCH_PORT=$(bench_free_port)
    bench_launch "$BENCH_DIR/server.out" "$BENCH_DIR" "$BENCH_BIN/$name" --port "$BENCH_PORT" "$@"
}

# bench_launch OUTPUT_FILE DIR COMMAND...: runs COMMAND in DIR in the background and waits
# until it listens on BENCH_PORT; sets BENCH_PID. exec keeps the recorded process id the
# server's own, for /proc/PID/status.
bench_launch() {
    local out=$1 dir=$2
    shift 2
    (cd "$dir" && exec "$@" >"$out" 2>&1) &
    BENCH_PID=$!
    BENCH_PIDS+=("$BENCH_PID")
    if ! bench_wait_port "$BENCH_PORT" "$BENCH_PID"; then
        echo "$* did not start listening on $BENCH_PORT; its output:" >&2
        cat "$out" >&2
        return 1
    fi
}

# A throwaway PostgreSQL cluster: made with initdb (as the postgres user, through runuser; so
# run as root) in a temporary folder owned by postgres, listening on 127.0.0.1 on a free port
# and on a Unix socket in that folder, with the database "doorlock" holding the schema of
# storage/Client.postgresql.sql (through psql -f); settings at their defaults. bench_cleanup
# stops it and removes the folder. PG_BIN names PostgreSQL's programs (default
# /usr/lib/postgresql/15/bin).
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
BENCH_PG_DIR=
BENCH_PG_PORT=
BENCH_PG_URL=

# Makes and starts the cluster; sets BENCH_PG_DIR, BENCH_PG_PORT and BENCH_PG_URL (the libpq
# connection string of the database over TCP, for DatabaseUrl). On failure prints the
# server's output and returns 1.
bench_pg_start() {
    # An interrupted run still ends through bench_cleanup, which stops the cluster.
    trap 'exit 130' INT TERM
    BENCH_PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-bench-pg-XXXXXX")
    BENCH_DIRS+=("$BENCH_PG_DIR")
    chown postgres: "$BENCH_PG_DIR"
    BENCH_PG_PORT=$(bench_free_port)
    if ! runuser -u postgres -- "$PG_BIN/initdb" -D "$BENCH_PG_DIR/data" -U postgres -A trust -E UTF8 --no-locale \
        >"$BENCH_PG_DIR/initdb.out" 2>&1; then
        cat "$BENCH_PG_DIR/initdb.out" >&2
        return 1
    fi
    printf "listen_addresses = '127.0.0.1'\nport = %s\nunix_socket_directories = '%s'\n" "$BENCH_PG_PORT" \
        "$BENCH_PG_DIR" >>"$BENCH_PG_DIR/data/postgresql.conf"
    if ! runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$BENCH_PG_DIR/data" -l "$BENCH_PG_DIR/server.log" -w -t 60 \
        start >/dev/null; then
        cat "$BENCH_PG_DIR/server.log" >&2
        return 1
    fi
    bench_pg_psql -d postgres -c 'CREATE DATABASE doorlock' >/dev/null || return 1
    cp "$BENCH_ROOT/storage/Client.postgresql.sql" "$BENCH_PG_DIR/" &&
        chown postgres: "$BENCH_PG_DIR/Client.postgresql.sql" || return 1
    bench_pg_psql -d doorlock -f "$BENCH_PG_DIR/Client.postgresql.sql" >/dev/null || return 1
    BENCH_PG_URL="host=127.0.0.1 port=$BENCH_PG_PORT user=postgres dbname=doorlock"
}

# psql as the cluster's superuser over its Unix socket, stopping at the first error; the
# statements are UTF-8 text.
#   bench_pg_psql -d DATABASE [PSQL_OPTION...]
bench_pg_psql() {
    runuser -u postgres -- env PGCLIENTENCODING=UTF8 "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$BENCH_PG_DIR" \
        -p "$BENCH_PG_PORT" -U postgres "$@"
}

# bench_pg_count TABLE: the rows of the table in the database "doorlock".
bench_pg_count() {
    bench_pg_psql -d doorlock -Atc "select count(*) from $1"
}

# Stops the cluster when it runs (fast, else immediate); the folder stays for bench_cleanup.
bench_pg_stop() {
    if [ -n "$BENCH_PG_DIR" ] && [ -f "$BENCH_PG_DIR/data/postmaster.pid" ]; then
        runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$BENCH_PG_DIR/data" -m fast -w stop >/dev/null 2>&1 ||
            runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$BENCH_PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 ||
            true
    fi
}

# bench_issue_card ID COPY: one card for room 0101 on the program at BENCH_PORT, the request
# written and its reply read by this shell itself over /dev/tcp (no process started), as a
# hotel system sends it; prints the milliseconds from connecting to the reply's zero byte.
bench_issue_card() {
    local start end reply copy=false today tomorrow
    [ "$2" = 1 ] && copy=true
    today=$(date +%F) tomorrow=$(date -d tomorrow +%F)
    start=$(date +%s%N)
    exec 3<>"/dev/tcp/127.0.0.1/$BENCH_PORT"
    printf '%s\0' "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request type=\"IssueCard\"><RequestID></RequestID><RegisterId>$1</RegisterId><BuildingCode>1</BuildingCode><FloorCode>01</FloorCode><RoomNo>0101</RoomNo><GuestName>张三</GuestName><CheckInDate>$today</CheckInDate><CheckInTime>14:00</CheckInTime><CheckOutDate>$tomorrow</CheckOutDate><CheckOutTime>12:00</CheckOutTime><IsCopy>$copy</IsCopy></Request>" >&3
    IFS= read -r -d '' reply <&3 || true
    exec 3<&-
    end=$(date +%s%N)
    case $reply in *'<ResultCode>200</ResultCode>'*) ;; *) echo "note: $1 answered: $reply" >&2 ;; esac
    echo $(((end - start) / 1000000))
}

# The program and a throwaway cluster for the shared-database benchmarks: builds what they
# run, then starts the cluster (bench_pg_start).
bench_pg_build_and_start() {
    if [ ! -f "$BUILD_DIR/build.ninja" ]; then
        cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$BUILD_DIR" --parallel 2 --target VardaneKX3Doorlock CardWR >/dev/null
    bench_pg_start || { echo "the PostgreSQL cluster did not start" >&2; exit 1; }
}

# Starts the program (VardaneKX3Doorlock --service) on a data folder of its own, "data", with
# DatabaseUrl on the cluster, UseNativeDoorlockDb=1 and SaveDoorlockRecord=1, at BENCH_PORT.
bench_start_pg_program() {
    data=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-bench-XXXXXX")
    BENCH_DIRS+=("$data")
    sqlite3 "$data/Client.db" <"$BENCH_ROOT/storage/Client.sql" >/dev/null
    BENCH_PORT=$(bench_free_port)
    printf '[SysOption]\r\nDoorlockPortNo=%s\r\nPassword=x\r\n[DoorlockOption]\r\nLockSystemCode=AB12\r\n' \
        "$BENCH_PORT" >"$data/Option.ini"
    printf 'UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nDatabaseUrl=%s\r\n' "$BENCH_PG_URL" >>"$data/Option.ini"
    bench_launch "$data/program.out" "$data" env QT_QPA_PLATFORM=offscreen CARDWR_SIM_DIR="$data/cardwr-sim" \
        "$PROGRAM" --service --data-dir "$data"
}
