#!/usr/bin/env bash
# Installs what is missing, builds the programs with RelWithDebInfo and makes the Debian
# packages with CPack: build/vardane-kx3-doorlock_<version>_amd64.deb (the server) and
# build/vardane-kx3-doorlock-window_<version>_amd64.deb (the window), and
# build/vardane-kx3-doorlock-wine_<version>_amd64.deb (the lock maker's Windows encoder
# library through Wine). The last two lines printed are the server's and the window's paths;
# the Wine package's path comes on the line before them.
set -euo pipefail
DOORLOCK_ROOT=$(cd "$(dirname "$0")" && pwd)
. "$DOORLOCK_ROOT/scripts/common.sh"
. "$DOORLOCK_ROOT/scripts/package-common.sh"
. "$DOORLOCK_ROOT/scripts/wine-common.sh"
doorlock_install_packages
doorlock_install_packaging_packages
# mingw-w64 builds the Wine package's bridge; Wine itself is only needed where it is installed.
doorlock_install_wine_build_packages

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
debs=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log")
server=$(printf '%s\n' "$debs" | grep '/vardane-kx3-doorlock_[^/]*\.deb$' || true)
window=$(printf '%s\n' "$debs" | grep '/vardane-kx3-doorlock-window_[^/]*\.deb$' || true)
wine=$(printf '%s\n' "$debs" | grep '/vardane-kx3-doorlock-wine_[^/]*\.deb$' || true)
if [ -z "$server" ] || [ ! -f "$server" ] || [ -z "$window" ] || [ ! -f "$window" ]; then
    echo "package.sh: cpack did not name both packages" >&2
    exit 1
fi
if [ -z "$wine" ] || [ ! -f "$wine" ]; then
    echo "package.sh: cpack did not make the Wine encoder's package" >&2
    exit 1
fi
echo "$wine"
echo "$server"
echo "$window"
