#!/usr/bin/env bash
# Starts the program in service mode as the service manager does, with a notify socket bound
# here, and prints the time from the start of the process to READY=1 and the resident memory
# of the idle service (targets: under 0.5 s and under 40 MiB). Exits 1 when a target is missed
# or a run fails.
#
#   bench/service-start.sh [--runs N] [--idle SECONDS]
#
# Each run starts `VardaneKX3Doorlock --service --data-dir DIR` in DIR, a temporary folder with
# a Client.db made from storage/Client.sql and an Option.ini on a free port, waits for READY=1,
# checks that the port accepts, lets the service idle, reads its VmRSS and stops it with
# SIGTERM (which must bring STOPPING=1 and exit status 0). PROGRAM names another build of the
# program (for the package's: PROGRAM=/usr/lib/vardane-kx3-doorlock/VardaneKX3Doorlock), with
# libCardWR.so beside it; BUILD_DIR the build folder; BENCH_KEEP=1 keeps the folders.
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

runs=5 idle=2
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --idle) idle=$2; shift 2 ;;
        *) sed -n '2,/^set -euo/p' "$0" | grep '^#' >&2; exit 2 ;;
    esac
done

if [ "${BENCH_BUILD_PROGRAM:-1}" != 0 ]; then
    if [ ! -f "$BUILD_DIR/build.ninja" ]; then
        cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$BUILD_DIR" --parallel 2 --target VardaneKX3Doorlock CardWR >/dev/null
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-service-start-XXXXXX")
BENCH_DIRS+=("$dir")
mkdir "$dir/data"
sqlite3 "$dir/data/Client.db" <"$BENCH_ROOT/storage/Client.sql" >/dev/null
port=$(bench_free_port)
printf '[DoorlockOption]\r\nLockSystemCode=AB12\r\n[SysOption]\r\nDoorlockPortNo=%s\r\n' "$port" >"$dir/data/Option.ini"

echo "== service start: $PROGRAM --service, port $port, $runs runs, ${idle} s idle"
python3 - "$PROGRAM" "$dir" "$port" "$runs" "$idle" <<'EOF'
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

program, work, port, runs, idle = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
data = os.path.join(work, "data")
READY_TARGET_S, RSS_TARGET_MIB = 0.5, 40.0


def messages(sock, proc, until, wanted):
    """Notify messages (one assignment each) until `wanted` arrives, the time is up or the
    program has ended and sent nothing more."""
    got = []
    while wanted not in got:
        left = until - time.monotonic()
        if left <= 0:
            break
        ended = proc.poll() is not None
        sock.settimeout(0 if ended else min(left, 0.1))
        try:
            got += sock.recv(4096).decode("utf-8", "replace").splitlines()
        except (socket.timeout, BlockingIOError):
            if ended:
                break
    return got


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


def one_run(number):
    path = os.path.join(work, f"notify-{number}")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "DISPLAY", "WAYLAND"))}
    env["NOTIFY_SOCKET"] = path
    env.pop("WATCHDOG_USEC", None)
    out = open(os.path.join(work, f"program-{number}.out"), "wb")
    start = time.monotonic()
    proc = subprocess.Popen([program, "--service", "--data-dir", data], cwd=data, env=env,
                            stdout=out, stderr=subprocess.STDOUT)
    try:
        got = messages(sock, proc, start + 10, "READY=1")
        ready = time.monotonic() - start
        if "READY=1" not in got:
            raise RuntimeError(f"no READY=1 (exit status {proc.poll()}); its output:")
        if not accepts(port):
            raise RuntimeError("READY=1 came before the port accepted")
        time.sleep(idle)
        rss = rss_mib(proc.pid)
        proc.send_signal(signal.SIGTERM)
        got = messages(sock, proc, time.monotonic() + 40, "STOPPING=1")
        status = proc.wait(timeout=40)
        if "STOPPING=1" not in got:
            raise RuntimeError("no STOPPING=1 after SIGTERM")
        if status != 0:
            raise RuntimeError(f"exit status {status} after SIGTERM")
        return ready, rss
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        sock.close()
        out.close()


readies, rsses = [], []
for number in range(1, runs + 1):
    try:
        ready, rss = one_run(number)
    except RuntimeError as error:
        print(f"run {number}: {error}")
        with open(os.path.join(work, f"program-{number}.out"), "rb") as out:
            sys.stdout.write(out.read().decode("utf-8", "replace")[-4000:])
        sys.exit(1)
    readies.append(ready)
    rsses.append(rss)
    print(f"run {number}: READY=1 after {ready * 1000:.0f} ms, idle RSS {rss:.1f} MiB")

ready, rss = statistics.median(readies), max(rsses)
print(f"start to READY=1: median {ready * 1000:.0f} ms, slowest {max(readies) * 1000:.0f} ms "
      f"(target under {READY_TARGET_S * 1000:.0f} ms)")
print(f"idle resident memory: largest {rss:.1f} MiB (target under {RSS_TARGET_MIB:.0f} MiB)")
missed = []
if ready >= READY_TARGET_S:
    missed.append("start time")
if rss >= RSS_TARGET_MIB:
    missed.append("memory")
if missed:
    print("target missed: " + ", ".join(missed))
    sys.exit(1)
print("both targets met")
EOF
