#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it from build/bin (its settings, log,
# card database and the simulated encoder's state all live there). With a display the main
# window opens; without one the server runs on Qt's offscreen platform. Ctrl+C stops it.
set -euo pipefail
DOORLOCK_ROOT=$(cd "$(dirname "$0")" && pwd)
. "$DOORLOCK_ROOT/scripts/common.sh"
doorlock_install_packages

cmake -S "$DOORLOCK_ROOT" -B "$DOORLOCK_ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$DOORLOCK_ROOT/build" --parallel "$(nproc)" --target VardaneKX3Doorlock doorlock-client

bin="$DOORLOCK_ROOT/build/bin"
if [ ! -f "$bin/Client.db" ]; then
    sqlite3 "$bin/Client.db" < "$DOORLOCK_ROOT/storage/Client.sql" >/dev/null
    echo "Created $bin/Client.db"
fi
if [ ! -f "$bin/Option.ini" ]; then
    # AB12 is the simulated encoder's lock system code; a hotel sets its own (see README).
    printf '[DoorlockOption]\r\nPortName=COM1\r\nLockSystemCode=AB12\r\n' > "$bin/Option.ini"
    echo "Created $bin/Option.ini"
fi

port=$(sed -n 's/^[[:space:]]*[Dd][Oo][Oo][Rr][Ll][Oo][Cc][Kk][Pp][Oo][Rr][Tt][Nn][Oo][[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$bin/Option.ini" | head -n 1)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
    echo "No display: running without a visible window (Qt offscreen platform)."
fi
echo "Door-lock server listening on TCP port ${port:-8886}; log, settings and Client.db in $bin"
echo "Try: $bin/doorlock-client --port ${port:-8886} read"
echo "Stop it with Ctrl+C (or close the window with the administrator password)."
cd "$bin"
exec ./VardaneKX3Doorlock
