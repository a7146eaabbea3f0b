#!/usr/bin/env bash
# The key API's figures in one run (bench/keyapi.py says which): a New over HTTPS with
# keep-alive against the same card over XML, a new TLS connection per call, two encoders at
# once with a 1 s card each, and the daemon's idle memory with the API on and off.
#   bench/keyapi.sh [--calls N]
# Uses the programs of $BUILD_DIR (default build) and builds them when missing.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
if [ ! -x "$BUILD_DIR/bin/vardane-kx3-doorlockd" ] || [ ! -x "$BUILD_DIR/bin/doorlock-keyapi" ] || [ ! -x "$BUILD_DIR/bench/https-client" ]; then
    cmake --build "$BUILD_DIR" --target vardane-kx3-doorlockd doorlock-keyapi CardWR https-client >/dev/null
fi
exec python3 "$ROOT/bench/keyapi.py" "$BUILD_DIR/bin" "$ROOT/storage/Client.sql" "$@"
