#!/usr/bin/env bash
# Installs what is missing, builds the program with RelWithDebInfo and makes the Debian
# package build/vardane-kx3-doorlock_<version>_amd64.deb with CPack. The package's path is
# the last line printed.
set -euo pipefail
DOORLOCK_ROOT=$(cd "$(dirname "$0")" && pwd)
. "$DOORLOCK_ROOT/scripts/common.sh"
. "$DOORLOCK_ROOT/scripts/package-common.sh"
doorlock_install_packages
doorlock_install_packaging_packages

build="$DOORLOCK_ROOT/build"
cmake -S "$DOORLOCK_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the package installs, not the tests.
cmake --build "$build" --parallel "$(nproc)" --target doorlock_package_contents

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cpack --config "$build/CPackConfig.cmake" -B "$build" > "$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
cat "$log"
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log" | tail -n 1)
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
    echo "package.sh: cpack named no package" >&2
    exit 1
fi
echo "$deb"
