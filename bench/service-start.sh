#!/usr/bin/env bash
# Starts the server as the service manager does, with a notify socket bound here, and prints
# the time from the start of the process to READY=1 and the resident memory of the idle
# service, for the daemon vardane-kx3-doorlockd (targets: median under 50 ms, under 12 MiB) and
# beside it in the same run for VardaneKX3Doorlock --service (targets: under 0.5 s and under
# 40 MiB). Exits 1 when a target is missed or a run fails.
#
#   bench/service-start.sh [--runs N] [--idle SECONDS]
#
# Each run starts `vardane-kx3-doorlockd --data-dir DIR` (then `VardaneKX3Doorlock --service
# --data-dir DIR`) in DIR, a temporary folder with
# a Client.db made from storage/Client.sql and an Option.ini on a free port, waits for READY=1,
# checks that the port accepts, lets the service idle, reads its VmRSS and stops it with
# SIGTERM (which must bring STOPPING=1 and exit status 0). PROGRAM names another build of the
# window program (for the package's: PROGRAM=/usr/lib/vardane-kx3-doorlock/VardaneKX3Doorlock),
# with libCardWR.so and vardane-kx3-doorlockd beside it; BUILD_DIR the build folder;
# BENCH_KEEP=1 keeps the folders.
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
    cmake --build "$BUILD_DIR" --parallel 2 --target VardaneKX3Doorlock vardane-kx3-doorlockd CardWR >/dev/null
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/doorlock-service-start-XXXXXX")
BENCH_DIRS+=("$dir")
mkdir "$dir/data"
sqlite3 "$dir/data/Client.db" <"$BENCH_ROOT/storage/Client.sql" >/dev/null
port=$(bench_free_port)
printf '[DoorlockOption]\r\nLockSystemCode=AB12\r\n[SysOption]\r\nDoorlockPortNo=%s\r\n' "$port" >"$dir/data/Option.ini"

echo "== service start: the daemon and $PROGRAM --service, port $port, $runs runs each, ${idle} s idle"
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
daemon = os.path.join(os.path.dirname(program), "vardane-kx3-doorlockd")
# label, command line before --data-dir, READY=1 target (s), idle memory target (MiB)
SERVERS = [("vardane-kx3-doorlockd", [daemon], 0.05, 12.0),
           ("VardaneKX3Doorlock --service", [program, "--service"], 0.5, 40.0)]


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


def one_run(command, number):
    path = os.path.join(work, f"notify-{os.path.basename(command[0])}-{number}")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "DISPLAY", "WAYLAND"))}
    env["NOTIFY_SOCKET"] = path
    env.pop("WATCHDOG_USEC", None)
    out = open(os.path.join(work, f"program-{number}.out"), "wb")
    start = time.monotonic()
    proc = subprocess.Popen(command + ["--data-dir", data], cwd=data, env=env,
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


missed = []
for label, command, ready_target, rss_target in SERVERS:
    print(f"-- {label}")
    readies, rsses = [], []
    for number in range(1, runs + 1):
        try:
            ready, rss = one_run(command, number)
        except RuntimeError as error:
            print(f"run {number}: {error}")
            with open(os.path.join(work, f"program-{number}.out"), "rb") as out:
                sys.stdout.write(out.read().decode("utf-8", "replace")[-4000:])
            sys.exit(1)
        readies.append(ready)
        rsses.append(rss)
        print(f"run {number}: READY=1 after {ready * 1000:.1f} ms, idle RSS {rss:.1f} MiB")
    ready, rss = statistics.median(readies), max(rsses)
    print(f"{label}: start to READY=1: median {ready * 1000:.1f} ms, slowest {max(readies) * 1000:.1f} ms "
          f"(target under {ready_target * 1000:.0f} ms)")
    print(f"{label}: idle resident memory: largest {rss:.1f} MiB (target under {rss_target:.0f} MiB)")
    if ready >= ready_target:
        missed.append(f"{label} start time")
    if rss >= rss_target:
        missed.append(f"{label} memory")
if missed:
    print("target missed: " + ", ".join(missed))
    sys.exit(1)
print("every target met")
EOF
