#!/usr/bin/env bash
# Builds the screenshot tool and takes pictures of the windows under a virtual X server.
# Usage: tools/take-screenshots.sh [OUTPUT-FOLDER]   (default docs/screenshots)
# BUILD_DIR names the build folder inside the tree (default build).
set -euo pipefail
DOORLOCK_ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$DOORLOCK_ROOT/scripts/common.sh"
doorlock_install_packages

build_dir=${BUILD_DIR:-build}
output=${1:-$DOORLOCK_ROOT/docs/screenshots}
cmake -S "$DOORLOCK_ROOT" -B "$DOORLOCK_ROOT/$build_dir" -G Ninja >/dev/null
cmake --build "$DOORLOCK_ROOT/$build_dir" --target doorlock-screenshots
# A real X server (not the offscreen platform), so the pictures show what an operator sees.
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x800x24" \
    "$DOORLOCK_ROOT/$build_dir/bin/doorlock-screenshots" "$output"
