#!/usr/bin/env bash
# The 32-bit path on a machine whose kernel runs no 32-bit programs: the packaged 32-bit
# cardwr-bridge.exe and a 32-bit build of the test DLL under wine32, with QEMU's i386 user
# emulation standing in for the kernel's. The emulation is registered with binfmt_misc inside
# a user and mount namespace of this script's own, so nothing outside it changes, and it ends
# with the script. It runs the README's walk-through (setup, check without a card, check with
# one) below a temporary root.
#
#   tests/encoder/wine/wine32-under-qemu.sh [BUILD_DIR]      (default: build)
#
# Not part of ./test.sh: under emulation Wine's first start takes minutes (setup about 4 min,
# each check about 1 min on a quiet machine). Needs wine32, gcc-mingw-w64-i686 and
# qemu-user-static, and a kernel that lets a user namespace mount binfmt_misc (Linux 6.7 on).
# Exit status 0: every check passed; 77: skipped, with the reason; otherwise failed.
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "${1:-$SOURCE_DIR/build}" && pwd)

skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ "${WINE32_UNDER_QEMU_INSIDE:-}" != 1 ]; then
    if /lib/ld-linux.so.2 --version > /dev/null 2>&1; then
        skip "this kernel runs 32-bit programs itself: the Wine tests of ./test.sh take the 32-bit path"
    fi
    for tool in qemu-i386-static:qemu-user-static i686-w64-mingw32-g++:g++-mingw-w64-i686 unshare:util-linux; do
        command -v "${tool%%:*}" > /dev/null || skip "${tool%%:*} is not installed (Debian package ${tool#*:})"
    done
    [ -x /usr/lib/wine/wine ] || skip "wine32 is not installed"
    for file in bin/doorlock-wine-encoder bin/libCardWR-wine.so bin/cardwr-bridge.exe; do
        [ -e "$BUILD_DIR/$file" ] || skip "$BUILD_DIR/$file is missing: build first"
    done
    WORK=$(mktemp -d)
    trap 'rm -rf "$WORK"' EXIT
    export WINE32_UNDER_QEMU_INSIDE=1 WINE32_UNDER_QEMU_WORK=$WORK
    unshare --user --map-root-user --mount --fork "$0" "$BUILD_DIR" || exit $?
    exit 0
fi

# ---- inside the namespace -------------------------------------------------------------------
WORK=$WINE32_UNDER_QEMU_WORK
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2> /dev/null \
    || skip "this kernel does not let a user namespace mount binfmt_misc"
# The ELF header of an i386 program, as Debian's qemu-user-static registers it.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf '%s' ":i386:M::$magic:$mask:$(command -v qemu-i386-static):F" > /proc/sys/fs/binfmt_misc/register
/lib/ld-linux.so.2 --version > /dev/null 2>&1 || fail "i386 programs do not run under the emulation"

# The test DLL's plain build, 32-bit, exported with the standard calling convention.
printf 'EXPORTS\nW03_Card = W03_Card@28\nR03_Card = R03_Card@4\nL03_Card = L03_Card@4\n' > "$WORK/plain.def"
i686-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$SOURCE_DIR" -c -o "$WORK/plain.o" \
    "$SOURCE_DIR/tests/encoder/wine/TestEncoderDll.cpp"
i686-w64-mingw32-g++ -shared -static -s -o "$WORK/plain.dll" "$WORK/plain.o" "$WORK/plain.def"

root=$WORK/root
mkdir -p "$root/usr/lib/vardane-kx3-doorlock"
cp "$BUILD_DIR/bin/libCardWR-wine.so" "$BUILD_DIR/bin/cardwr-bridge.exe" "$root/usr/lib/vardane-kx3-doorlock/"
user=$(id -un)
export DOORLOCK_WINE_ROOT=$root DOORLOCK_WINE_USER=$user CARDWR_SIM_DIR=$root/encoder
# Wine's server outlives its last program by a few seconds: stopped here, so nothing is left.
trap 'WINEPREFIX=$root/var/lib/vardane-kx3-doorlock/wine wineserver -k 2> /dev/null || true' EXIT
started=$SECONDS
"$BUILD_DIR/bin/doorlock-wine-encoder" setup "$WORK/plain.dll" > "$WORK/setup.out" 2>&1 \
    || { cat "$WORK/setup.out" >&2; fail "setup"; }
echo "setup: $((SECONDS - started)) s"
# Under emulation Wine's start alone may take longer than the 60 s setup gives a call.
sed -i 's/^Timeout=.*/Timeout=300/' "$root/etc/vardane-kx3-doorlock/wine-encoder.conf"

started=$SECONDS
"$BUILD_DIR/bin/doorlock-wine-encoder" check > "$WORK/check.out" 2>&1 || true
grep -qx 'result: -2' "$WORK/check.out" || { cat "$WORK/check.out" >&2; fail "check without a card"; }
echo "check without a card: result -2 (no card), $((SECONDS - started)) s"

card='0101+1+202403051420+202403071230+1+1+2024-03-05 14:20:00'
mkdir -p "$root/encoder"
echo "$card" > "$root/encoder/card"
started=$SECONDS
"$BUILD_DIR/bin/doorlock-wine-encoder" check > "$WORK/check.out" 2>&1 \
    || { cat "$WORK/check.out" >&2; fail "check with a card"; }
grep -qx 'result: 1' "$WORK/check.out" && grep -qxF "card: $card" "$WORK/check.out" \
    || { cat "$WORK/check.out" >&2; fail "check read another card"; }
echo "check with a card: result 1, the card as written, $((SECONDS - started)) s"
echo "the 32-bit bridge and DLL ran under wine32"
