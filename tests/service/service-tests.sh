#!/usr/bin/env bash
# The packages under a real systemd: a Debian 12 system booted once in systemd-nspawn, from a
# root tree that mmdebstrap makes from Debian's packages (kept in BUILD_DIR/service-root and
# made again when its package list changes). The packages are made with CPack from the build's
# binaries, installed with apt inside the container, and checked step by step:
#
#   server package alone, installed over a data directory that root already owns: active,
#     STATUS= naming the port, the directory handed to the service user
#   sandbox: the exposure level of systemd-analyze security on the installed unit
#   card: doorlock-client issues a card through the service
#   crash: SIGSEGV, and systemd restarts the service
#   watchdog: an encoder call that hangs, and the watchdog restarts the service
#   stop: systemctl stop with a card inside the encoder ends within TimeoutStopSec, record kept
#   purge: nothing of the package left, the service user kept
#   upgrade: from the single 1.0.0 package to both packages, data directory kept, the service
#     running the daemon; then the window package removed, the service untouched
#   Wine encoder: the server and Wine packages, doorlock-wine-encoder setup with the test DLL
#     (refused under /tmp; under umask 077 its configuration still 0644, Timeout=10), the
#     service under the packaged unit plus setup's drop-in only: a card issued through Wine and
#     the bridge, read back by doorlock-wine-encoder check through the service; the exposure
#     level of the unit before and after the drop-in; the Wine package removed, the drop-in
#     with it, no Wine process left, and purged, its configuration with it
#
#   service-tests.sh SOURCE_DIR BUILD_DIR
#
# Exit status 77: skipped, with the reason on standard output (not root, tools missing, no
# container could be made or booted here).
set -euo pipefail

SOURCE_DIR=$(cd "$1" && pwd)
BUILD_DIR=$(cd "$2" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)

PACKAGE=vardane-kx3-doorlock
WINDOW_PACKAGE=$PACKAGE-window
UNIT=$PACKAGE.service
DATA_DIR=/var/lib/$PACKAGE
LIB_DIR=/usr/lib/$PACKAGE
PORT=8886
# The last commit of the single 1.0.0 package, whose packaging the upgrade starts from.
V100_COMMIT=9543202

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    echo "SKIPPED: $*"
    exit 77
}
. "$HERE/container.sh"

TMP=
cleanup() {
    container_cleanup
    [ -z "$TMP" ] || rm -rf "$TMP"
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in mmdebstrap:mmdebstrap systemd-nspawn:systemd-container nsenter:util-linux cpack:cmake dpkg-deb:dpkg git:git; do
    command -v "${tool%%:*}" > /dev/null || skip "${tool%%:*} is not installed (Debian package ${tool#*:})"
done
TMP=$(mktemp -d "$BUILD_DIR/service-test.XXXXXX")

# One line per step, with its time.
STEP=
STEP_START=
step() {
    step_done
    STEP=$1
    STEP_START=$(date +%s.%N)
    echo "== $STEP"
}
step_done() {
    [ -z "$STEP" ] || echo "PASS $STEP ($(seconds_since "$STEP_START") s)"
    STEP=
}
seconds_since() { # start
    awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - start }'
}

unit_property() { # property
    in_container systemctl show -P "$1" "$UNIT"
}

# Waits up to SECONDS for the service to be running with READY=1 sent, and for the restart
# counter to be at least COUNT. Prints the state it saw last when it gives up.
wait_running() { # seconds [count]
    local i state restarts
    for ((i = 0; i < $1 * 5; i++)); do
        state=$(unit_property ActiveState)/$(unit_property SubState)
        restarts=$(unit_property NRestarts)
        if [ "$state" = active/running ] && [ "$restarts" -ge "${2:-0}" ]; then
            return 0
        fi
        sleep 0.2
    done
    echo "the service is $state after $restarts restarts" >&2
    return 1
}

show_journal() {
    in_container journalctl --no-pager -n 40 -u "$UNIT" >&2 || true
}

# The service's status line names the port, and it stays up without restarts for 3 s (a
# service that cannot write its data directory ends at once and is restarted).
check_serving() { # what
    wait_running 20 || { show_journal; fail "$1: the service does not run"; }
    local restarts
    restarts=$(unit_property NRestarts)
    sleep 3
    [ "$(unit_property NRestarts)" = "$restarts" ] && [ "$(unit_property SubState)" = running ] \
        || { show_journal; fail "$1: the service restarts"; }
    local status
    status=$(unit_property StatusText)
    [[ $status == "listening on port $PORT"* ]] || fail "$1: STATUS is '$status'"
    echo "active, STATUS=$status"
}

client() {
    in_container doorlock-client --port "$PORT" "$@"
}

# A stay from today to the day after tomorrow, whenever the test runs.
CHECK_IN="$(date +%F) 14:00"
CHECK_OUT="$(date -d '+2 days' +%F) 12:00"

# Issues a card for a room and checks the reply.
issue_card() { # room guest [client time-out]
    local reply
    reply=$(client --timeout "${3:-20}" issue --building 01 --floor 02 --room "$1" --guest "$2" --register-id "R$1" \
        --check-in "$CHECK_IN" --check-out "$CHECK_OUT") || fail "issue $1: $reply"
    grep -qx 'ResultCode: 200' <<< "$reply" || fail "issue $1: $reply"
}

records() {
    in_container sqlite3 "$DATA_DIR/Client.db" "select RoomNo, GuestName from T_IssueCardRecord order by RoomNo"
}

# Turns card writing and the card records on, as the README tells the hotel to, and restarts.
configure_cards() {
    in_container sed -i -e 's/^\[DoorlockOption\]\r$/&\nLockSystemCode=AB12\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r/' \
        "$DATA_DIR/Option.ini"
    in_container systemctl restart "$UNIT"
}

# A drop-in of the test's own for the service; without CONTENT it is removed. Restarts.
service_drop_in() { # [content]
    local dir=/etc/systemd/system/$UNIT.d
    if [ $# -gt 0 ]; then
        in_container mkdir -p "$dir"
        printf '[Service]\n%s\n' "$1" | in_container tee "$dir/test.conf" > /dev/null
    else
        in_container rm -f "$dir/test.conf"
    fi
    in_container systemctl daemon-reload
    in_container systemctl restart "$UNIT"
}

apt_install() {
    in_container env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" \
        > "$TMP/apt.log" 2>&1 || { cat "$TMP/apt.log" >&2; fail "apt-get install $*"; }
}

# The overall exposure level of systemd-analyze security for the unit as loaded; its whole
# output stays in security.out.
exposure_level() {
    in_container systemd-analyze security --no-pager "$UNIT" > "$TMP/security.out" 2>&1 \
        || { cat "$TMP/security.out" >&2; fail "systemd-analyze security"; }
    local level
    level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$TMP/security.out")
    [ -n "$level" ] || { cat "$TMP/security.out" >&2; fail "systemd-analyze security gave no exposure level"; }
    echo "$level"
}

# The settings that systemd-analyze security marks as open in its output FILE, sorted.
open_settings() { # file
    grep '✗' "$1" | awk '{ print $2 }' | LC_ALL=C sort -u
}

installed_version() { # package
    in_container dpkg-query -W -f='${Version}' "$1" 2> /dev/null || true
}

# ---- the packages ----------------------------------------------------------------------------

step "packages"
[ -f "$BUILD_DIR/CPackConfig.cmake" ] || fail "$BUILD_DIR has no CPackConfig.cmake"
mkdir "$TMP/debs"
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$TMP/cpack" > "$TMP/cpack.log" 2>&1 \
    || { cat "$TMP/cpack.log" >&2; fail "cpack"; }
mv "$TMP/cpack"/*.deb "$TMP/debs/"
rm -rf "$TMP/cpack"
SERVER_DEB=$(ls "$TMP/debs/${PACKAGE}"_*_amd64.deb)
WINDOW_DEB=$(ls "$TMP/debs/${WINDOW_PACKAGE}"_*_amd64.deb 2> /dev/null || true)
WINE_DEB=$(ls "$TMP/debs/${PACKAGE}-wine"_*_amd64.deb 2> /dev/null || true)
VERSION=$(dpkg-deb -f "$SERVER_DEB" Version)
# The server package runs the daemon once it has one; before that, the window program in
# service mode, whose watchdog pings from its event loop whatever the encoder does.
if dpkg-deb -c "$SERVER_DEB" | grep -c "\.$LIB_DIR/vardane-kx3-doorlockd$" > /dev/null; then
    DAEMON=$LIB_DIR/vardane-kx3-doorlockd
else
    DAEMON=$LIB_DIR/VardaneKX3Doorlock
fi
echo "$(basename "$SERVER_DEB")${WINDOW_DEB:+, $(basename "$WINDOW_DEB")}${WINE_DEB:+, $(basename "$WINE_DEB")};" \
    "the service runs $DAEMON"

# The 1.0.0 package, made from the tree's history: the files of 1.0.0's package list taken from
# this build's server and window packages, 1.0.0's unit and maintainer scripts, the
# dependencies of those two packages together. Compiling the old tree would add minutes to every cold run; what an
# upgrade meets is the package's name, files, unit and maintainer scripts, all of them 1.0.0's.
git -C "$SOURCE_DIR" cat-file -e "$V100_COMMIT^{commit}" 2> /dev/null \
    || fail "the 1.0.0 commit $V100_COMMIT is not in the history of $SOURCE_DIR (a shallow clone: git fetch --unshallow)"
v100=$TMP/v100
mkdir -p "$v100/all" "$v100/root/DEBIAN"
for deb in "$SERVER_DEB" $WINDOW_DEB; do
    dpkg-deb -x "$deb" "$v100/all"
done
# The regular files of 1.0.0's package, from its own contents test.
git -C "$SOURCE_DIR" show "$V100_COMMIT:tests/package/package-tests.sh" \
    | sed -n '/^case_contents()/,/^TABLE$/p' | awk '$1 ~ /^-/ { print substr($3, 3) }' > "$v100/files"
[ "$(wc -l < "$v100/files")" -ge 20 ] || fail "no file list of the 1.0.0 package found at $V100_COMMIT"
while read -r file; do
    [ -f "$v100/all/$file" ] || fail "the 1.0.0 package's file /$file is in none of today's packages"
    mkdir -p "$(dirname "$v100/root/$file")"
    cp -p "$v100/all/$file" "$v100/root/$file"
done < "$v100/files"
git -C "$SOURCE_DIR" show "$V100_COMMIT:packaging/$UNIT" > "$v100/root/lib/systemd/system/$UNIT"
for script in postinst prerm postrm; do
    git -C "$SOURCE_DIR" show "$V100_COMMIT:packaging/debian/$script" > "$v100/root/DEBIAN/$script"
    chmod 0755 "$v100/root/DEBIAN/$script"
done
# Depends of every package, a dependency on one of the project's packages left out.
dependencies() { # deb...
    local deb
    for deb in "$@"; do
        dpkg-deb -f "$deb" Depends | tr ',' '\n'
    done | sed 's/^ *//; s/ *$//' | grep -v "^$PACKAGE\b" | sort -u
}
{
    echo "Package: $PACKAGE"
    echo "Version: 1.0.0"
    echo "Architecture: amd64"
    echo "Maintainer: $(dpkg-deb -f "$SERVER_DEB" Maintainer)"
    echo "Section: net"
    echo "Priority: optional"
    echo "Depends: $(dependencies "$SERVER_DEB" $WINDOW_DEB | paste -sd, - | sed 's/,/, /g')"
    echo "Description: hotel door-lock interface server"
    echo " The single package of release 1.0.0, remade for the upgrade test."
} > "$v100/root/DEBIAN/control"
mkdir "$TMP/debs/1.0.0"
dpkg-deb --root-owner-group -Zxz -b "$v100/root" "$TMP/debs/1.0.0/${PACKAGE}_1.0.0_amd64.deb" > /dev/null \
    || fail "dpkg-deb of the 1.0.0 package"
rm -rf "$v100"

# systemd and dbus to boot, procps for pgrep; every dependency of the packages under test,
# first of each alternative, so that apt needs no network inside. (Other packages of the
# build, such as an encoder bridge's, are not installed here.)
mapfile -t root_packages < <(dependencies "$SERVER_DEB" $WINDOW_DEB "$TMP/debs/1.0.0/${PACKAGE}_1.0.0_amd64.deb" \
    | sed 's/ *|.*//; s/ *(.*//')
V100_DEB=/srv/debs/1.0.0/${PACKAGE}_1.0.0_amd64.deb
SERVER_DEB=/srv/debs/$(basename "$SERVER_DEB")
[ -z "$WINDOW_DEB" ] || WINDOW_DEB=/srv/debs/$(basename "$WINDOW_DEB")

# The Wine encoder: the packaged bridge is 32-bit, as the lock maker's DLL is. Where this
# machine runs 32-bit programs the root gets i386 beside amd64 and Debian's wine with wine32,
# and the step runs the packages as a hotel does, with the test DLL built 32-bit. Where the
# kernel refuses 32-bit programs (Exec format error), no 32-bit Windows code can run here at
# all: the root gets wine with wine64 only, and the step puts the build's 64-bit bridge in
# place of the packaged one and uses the 64-bit test DLL (tests/encoder/wine/ builds both for such a
# machine); Debian's wine command runs wine64 when wine32 is absent. Everything else (the
# library, the set-up command, the unit and its drop-in) is the package's own.
WINE_MODE=
WINE_SKIP=
WINE_RUN=$BUILD_DIR/tests/encoder/wine/run
mkdir "$TMP/wine"
if [ -z "$WINE_DEB" ]; then
    WINE_SKIP="the build made no Wine package (mingw-w64 is not installed)"
elif [ ! -f "$WINE_RUN/plain.dll" ]; then
    WINE_SKIP="the build has no test DLL $WINE_RUN/plain.dll"
elif /lib/ld-linux.so.2 --version > /dev/null 2>&1; then
    # The same test as tests/encoder/wine/CMakeLists.txt, which built plain.dll 32-bit then.
    WINE_MODE=32
    CONTAINER_ARCHITECTURES=amd64,i386
    wine_packages=(wine wine32:i386)
elif [ -f "$WINE_RUN/cardwr-bridge-64.exe" ]; then
    WINE_MODE=64
    wine_packages=(wine wine64)
    cp "$WINE_RUN/cardwr-bridge-64.exe" "$TMP/wine/"
else
    WINE_SKIP="this machine runs no 32-bit programs and the build has no 64-bit bridge"
fi
[ -z "$WINE_MODE" ] || cp "$WINE_RUN/plain.dll" "$TMP/wine/"
[ -z "$WINE_DEB" ] || WINE_DEB=/srv/debs/$(basename "$WINE_DEB")

# ---- the container ---------------------------------------------------------------------------

step "root tree"
container_root "$BUILD_DIR/service-root" systemd systemd-sysv dbus procps "${root_packages[@]}" \
    ${WINE_MODE:+"${wine_packages[@]}"} \
    || skip "mmdebstrap could not make a Debian $CONTAINER_SUITE root here (see above)"

step "boot"
container_boot "$BUILD_DIR/service-root/root" "$TMP/container" --bind-ro="$TMP/debs:/srv/debs" \
    --bind-ro="$TMP/wine:/srv/wine" \
    || skip "systemd-nspawn could not boot the container here (see above)"
echo "booted: $(in_container systemctl is-system-running) ($(in_container systemctl --version | head -n 1))"

# ---- the server package alone -----------------------------------------------------------------

step "install over a data directory that root owns"
in_container install -d -o root -g root -m 0755 "$DATA_DIR"
apt_install "$SERVER_DEB"
[ "$(installed_version "$PACKAGE")" = "$VERSION" ] || fail "$PACKAGE $VERSION is not installed"
[ -z "$(installed_version "$WINDOW_PACKAGE")" ] || fail "$WINDOW_PACKAGE came with the server package"
check_serving "after install"
[ "$(in_container stat -c %U:%G:%a "$DATA_DIR")" = doorlock:doorlock:750 ] \
    || fail "the data directory is $(in_container stat -c %U:%G:%a "$DATA_DIR"), expected doorlock:doorlock:750"
main_exe=$(in_container readlink "/proc/$(unit_property MainPID)/exe")
[ "$main_exe" = "$DAEMON" ] || fail "the service runs $main_exe, expected $DAEMON"
[ "$(unit_property User)" = doorlock ] || fail "the service runs as $(unit_property User)"
# The encoder's serial port is open to the group dialout, also inside the user namespace.
dialout=$(in_container getent group dialout | cut -d: -f3)
in_container grep -q "^Groups:.*\b$dialout\b" "/proc/$(unit_property MainPID)/status" \
    || fail "the service is not in the group dialout ($dialout): $(in_container grep ^Groups: "/proc/$(unit_property MainPID)/status")"

step "sandbox"
exposure=$(exposure_level)
echo "exposure level $exposure; still open:"
grep '✗' "$TMP/security.out" | sed 's/^ */  /' || true
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' || fail "exposure level $exposure above 1.5"

step "card"
configure_cards
check_serving "with cards on"
issue_card 0101 "张三"
[ "$(records)" = "01020101|张三" ] || fail "card records: $(records)"
# The encoder gets the room's own number, a new card's counter 1, the end of the stay, the
# new-card flag and the encoder's port.
in_container grep -q "^0101+1+[0-9]\{12\}+$(date -d "$CHECK_OUT" +%Y%m%d%H%M)+1+1+" "$DATA_DIR/cardwr-sim/card" \
    || fail "the card on the encoder: $(in_container cat "$DATA_DIR/cardwr-sim/card")"
echo "card issued for room 01020101, recorded"

step "crash"
pid=$(unit_property MainPID)
restarts=$(unit_property NRestarts)
start=$(date +%s.%N)
in_container systemctl kill --kill-whom=main --signal=SIGSEGV "$UNIT"
wait_running 30 $((restarts + 1)) || { show_journal; fail "not restarted after SIGSEGV"; }
echo "restarted $(seconds_since "$start") s after SIGSEGV"
[ "$(unit_property MainPID)" != "$pid" ] || fail "the same process runs after SIGSEGV"
in_container journalctl --no-pager -u "$UNIT" -o cat | grep -q 'status=11/SEGV' || fail "the journal names no SIGSEGV"
check_serving "after the crash"

SKIPPED=
step "watchdog"
if [ "$DAEMON" = "$LIB_DIR/VardaneKX3Doorlock" ]; then
    # The window program pings from its event loop while the encoder call hangs on another
    # thread: this check needs the daemon.
    SKIPPED="the watchdog check needs the daemon vardane-kx3-doorlockd in the server package"
    echo "SKIPPED: $SKIPPED"
    STEP=
else
    # A short interval keeps the test quick, long enough that a busy machine never misses a ping.
    service_drop_in $'WatchdogSec=6s\nEnvironment=CARDWR_SIM_DELAY_MS=600000'
    check_serving "with a 6 s watchdog"
    restarts=$(unit_property NRestarts)
    start=$(date +%s.%N)
    client --timeout 60 issue --room 0104 --check-in "$CHECK_IN" --check-out "$CHECK_OUT" \
        > "$TMP/hung.out" 2>&1 &
    hung=$!
    wait_running 30 $((restarts + 1)) || { show_journal; fail "the hung encoder call was not ended by the watchdog within 30 s"; }
    echo "restarted $(seconds_since "$start") s after the encoder call began"
    in_container journalctl --no-pager -u "$UNIT" -o cat | grep -q 'Watchdog timeout' || fail "the journal names no watchdog time-out"
    wait "$hung" || true
    service_drop_in
    check_serving "after the watchdog"
fi

step "stop with a card inside the encoder"
service_drop_in 'Environment=CARDWR_SIM_DELAY_MS=8000'
check_serving "with an 8 s encoder"
client --timeout 60 issue --building 01 --floor 02 --room 0102 --guest "李四" --register-id R0102 \
    --check-in "$CHECK_IN" --check-out "$CHECK_OUT" > "$TMP/inhand.out" 2>&1 &
inhand=$!
# The request reaches the encoder well within 2 s; the call then lasts 8 s.
sleep 2
limit=$(unit_property TimeoutStopUSec)
start=$(date +%s.%N)
in_container systemctl stop "$UNIT"
took=$(seconds_since "$start")
wait "$inhand" || true
echo "stopped in $took s (TimeoutStopSec $limit); the client got: $(tr '\n' ' ' < "$TMP/inhand.out")"
[ "$(unit_property Result)" = success ] || fail "stop result $(unit_property Result) (killed after the time-out?)"
[ "$(unit_property ExecMainStatus)" = 0 ] || fail "exit status $(unit_property ExecMainStatus) on stop"
awk -v t="$took" 'BEGIN { exit !(t >= 5) }' || fail "stopped in $took s: the card in the encoder was not waited for"
# The stop shuts every open connection, so the client may see no reply; the card written
# inside the encoder must be in the records all the same.
[ "$(records)" = "$(printf '01020101|张三\n01020102|李四')" ] || fail "card records after the stop: $(records)"
service_drop_in
check_serving "started again"

step "purge"
in_container env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$PACKAGE" > "$TMP/apt.log" 2>&1 \
    || { cat "$TMP/apt.log" >&2; fail "apt-get purge"; }
left=()
for path in "$DATA_DIR" "$LIB_DIR" "/usr/share/$PACKAGE" "/usr/share/doc/$PACKAGE" "/lib/systemd/system/$UNIT" \
    "/etc/systemd/system/multi-user.target.wants/$UNIT" "/etc/systemd/system/$UNIT" "/etc/systemd/system/$UNIT.d" \
    "/etc/alternatives/$PACKAGE-cardwr" "/var/lib/dpkg/alternatives/$PACKAGE-cardwr" /usr/bin/doorlock-client \
    "/var/lib/systemd/deb-systemd-helper-enabled/$UNIT.dsh-also" "/var/lib/systemd/deb-systemd-helper-masked/$UNIT"; do
    in_container test -e "$path" -o -L "$path" && left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
[ "$(unit_property LoadState)" = not-found ] || fail "the unit is still known: $(unit_property LoadState)"
! in_container pgrep -u doorlock > /dev/null || fail "processes of doorlock run after purge"
in_container getent passwd doorlock > /dev/null || fail "the user doorlock was removed (Debian keeps a package's system user)"
echo "nothing left; the user doorlock stays"

# ---- upgrade from 1.0.0 -------------------------------------------------------------------------

if dpkg --compare-versions "$VERSION" le 1.0.0; then
    step_done
    SKIPPED="${SKIPPED:+$SKIPPED; }the upgrade check needs a package newer than 1.0.0 (this build makes $VERSION)"
    skip "every other step passed; $SKIPPED"
fi

step "1.0.0 installed"
apt_install "$V100_DEB"
[ "$(installed_version "$PACKAGE")" = 1.0.0 ] || fail "1.0.0 is not installed"
configure_cards
check_serving "1.0.0"
issue_card 0103 "王五"
# name, size, checksum of the settings and of each log
kept_files() {
    in_container sh -c 'cd "$1" && for f in Option.ini *.LOG; do printf "%s %s %s\n" "$f" "$(stat -c %s "$f")" "$(sha256sum < "$f" | cut -d" " -f1)"; done' sh "$DATA_DIR"
}
kept_files > "$TMP/before.sums"
before_records=$(in_container sqlite3 "$DATA_DIR/Client.db" 'select * from T_IssueCardRecord; select * from T_Room')
[ -n "$before_records" ] || fail "1.0.0 recorded no card"
echo "1.0.0 serving, card issued; to be kept: $(awk '{ print $1 }' "$TMP/before.sums" | paste -sd' ' -)"

step "upgrade to $VERSION"
apt_install "$SERVER_DEB" ${WINDOW_DEB:+"$WINDOW_DEB"}
[ "$(installed_version "$PACKAGE")" = "$VERSION" ] || fail "$PACKAGE is $(installed_version "$PACKAGE") after the upgrade"
check_serving "after the upgrade"
main_exe=$(in_container readlink "/proc/$(unit_property MainPID)/exe")
[ "$main_exe" = "$DAEMON" ] || fail "after the upgrade the service runs $main_exe, expected $DAEMON"
# Option.ini is the same; each log holds its old bytes first (today's gets the new start).
while read -r name size sum; do
    in_container test -f "$DATA_DIR/$name" || fail "the upgrade removed $name"
    [ "$(in_container sh -c 'head -c "$2" "$1" | sha256sum | cut -d" " -f1' sh "$DATA_DIR/$name" "$size")" = "$sum" ] \
        || fail "the upgrade changed $name"
done < "$TMP/before.sums"
[ "$(in_container stat -c %s "$DATA_DIR/Option.ini")" = "$(awk '$1 == "Option.ini" { print $2 }' "$TMP/before.sums")" ] \
    || fail "the upgrade changed the size of Option.ini"
[ "$(in_container sqlite3 "$DATA_DIR/Client.db" 'select * from T_IssueCardRecord; select * from T_Room')" = "$before_records" ] \
    || fail "the upgrade changed the card database"
[ "$(in_container stat -c %U:%G:%a "$DATA_DIR")" = doorlock:doorlock:750 ] || fail "the upgrade changed the data directory"
reply=$(client --timeout 20 read) || fail "read after the upgrade: $reply"
grep -qx 'ResultCode: 200' <<< "$reply" || fail "read after the upgrade: $reply"
if [ -n "$WINDOW_DEB" ]; then
    [ "$(installed_version "$WINDOW_PACKAGE")" = "$VERSION" ] || fail "$WINDOW_PACKAGE is not installed"
    in_container test -x "$LIB_DIR/VardaneKX3Doorlock" || fail "the window program is missing after the upgrade"
fi
echo "upgraded; Option.ini, logs and Client.db kept; the card of 1.0.0 read back"

if [ -n "$WINDOW_DEB" ]; then
    step "window package removed, server kept"
    pid=$(unit_property MainPID)
    in_container env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "$WINDOW_PACKAGE" > "$TMP/apt.log" 2>&1 \
        || { cat "$TMP/apt.log" >&2; fail "apt-get remove $WINDOW_PACKAGE"; }
    ! in_container test -e "$LIB_DIR/VardaneKX3Doorlock" || fail "the window program is left"
    [ "$(unit_property MainPID)" = "$pid" ] || fail "removing the window package touched the service"
    check_serving "without the window package"
fi

step "purge after the upgrade"
# The window package, once removed, is gone from dpkg's list unless it left files to purge.
purge=("$PACKAGE")
if [ -n "$WINDOW_DEB" ] && in_container dpkg-query -W "$WINDOW_PACKAGE" > /dev/null 2>&1; then
    purge+=("$WINDOW_PACKAGE")
fi
in_container env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${purge[@]}" \
    > "$TMP/apt.log" 2>&1 || { cat "$TMP/apt.log" >&2; fail "apt-get purge"; }
for package in "$PACKAGE" "$WINDOW_PACKAGE"; do
    [ -z "$(in_container dpkg-query -W -f='${db:Status-Status}' "$package" 2> /dev/null)" ] \
        || fail "$package is still known to dpkg after purge"
done
for path in "$DATA_DIR" "$LIB_DIR" "/lib/systemd/system/$UNIT"; do
    ! in_container test -e "$path" || fail "$path left after purge"
done

# ---- the Wine encoder -----------------------------------------------------------------------

# Last, because on a machine without wine32 the Wine package is installed with that one
# dependency left out, which apt would refuse to work on afterwards.
step "Wine encoder under the unit and its drop-in"
if [ -z "$WINE_MODE" ]; then
    SKIPPED="${SKIPPED:+$SKIPPED; }the Wine encoder check: $WINE_SKIP"
    echo "SKIPPED: $WINE_SKIP"
    STEP=
else
    apt_install "$SERVER_DEB"
    configure_cards
    check_serving "before the Wine encoder"
    exposure_before=$(exposure_level)
    cp "$TMP/security.out" "$TMP/security-unit.out"
    if [ "$WINE_MODE" = 32 ]; then
        apt_install "$WINE_DEB"
    else
        # wine32 cannot run on this kernel, so the root has none: only that one dependency is
        # left out, dpkg still checks the others (this version's server package, wine).
        in_container dpkg --ignore-depends=wine32 -i "$WINE_DEB" > "$TMP/dpkg.log" 2>&1 \
            || { cat "$TMP/dpkg.log" >&2; fail "dpkg -i $WINE_DEB"; }
        # The 64-bit build of the bridge in place of the packaged 32-bit one (see the root).
        in_container install -m 0755 /srv/wine/cardwr-bridge-64.exe "$LIB_DIR/cardwr-bridge.exe"
    fi
    # The DLL anywhere the user doorlock can read, outside the package's folder.
    in_container install -D -m 0644 /srv/wine/plain.dll /opt/encoder/plain.dll
    # A DLL where the sandboxed service cannot see it is refused, and nothing is written.
    in_container install -D -m 0644 /srv/wine/plain.dll /tmp/plain.dll
    if in_container doorlock-wine-encoder setup /tmp/plain.dll > "$TMP/setup.out" 2>&1; then
        fail "setup accepted a DLL under /tmp"
    fi
    grep -q "PrivateTmp" "$TMP/setup.out" || { cat "$TMP/setup.out" >&2; fail "setup's refusal does not say why"; }
    in_container test ! -e /etc/vardane-kx3-doorlock/wine-encoder.conf || fail "a refused setup wrote its configuration"
    in_container sh -c 'umask 077; exec doorlock-wine-encoder setup /opt/encoder/plain.dll --com 1=/dev/ttyS0' \
        > "$TMP/setup.out" 2>&1 || { cat "$TMP/setup.out" >&2; fail "doorlock-wine-encoder setup"; }
    # Readable by the service whatever root's umask; a call fits the unit's watchdog.
    [ "$(in_container stat -c %a /etc/vardane-kx3-doorlock/wine-encoder.conf)" = 644 ] \
        || fail "the configuration's mode is $(in_container stat -c %a /etc/vardane-kx3-doorlock/wine-encoder.conf)"
    in_container grep -qx 'Timeout=10' /etc/vardane-kx3-doorlock/wine-encoder.conf || fail "setup's Timeout is not 10"
    # setup leaves no Wine running on the prefix it prepared.
    ! in_container pgrep -f 'wineserver|winedevice' > /dev/null || fail "setup left Wine running"
    in_container systemctl restart "$UNIT"
    check_serving "with the Wine encoder"
    # The unit exactly as packaged, with setup's drop-in and no other.
    [ "$(unit_property FragmentPath)" = "/lib/systemd/system/$UNIT" ] || fail "the unit is $(unit_property FragmentPath)"
    in_container cat "/lib/systemd/system/$UNIT" | cmp -s - "$SOURCE_DIR/packaging/$UNIT" \
        || fail "the installed unit is not packaging/$UNIT"
    [ "$(unit_property DropInPaths)" = "/etc/systemd/system/$UNIT.d/wine-encoder.conf" ] \
        || fail "the unit's drop-ins: $(unit_property DropInPaths)"
    in_container grep -q "/libCardWR-wine\.so$" "/proc/$(unit_property MainPID)/maps" \
        || fail "the service has not loaded libCardWR-wine.so"
    # What systemd-analyze finds open with the drop-in and not without: Wine's three needs.
    exposure_after=$(exposure_level)
    opened=$(LC_ALL=C comm -13 <(open_settings "$TMP/security-unit.out") <(open_settings "$TMP/security.out") | paste -sd' ' -)
    echo "exposure level $exposure_before with the unit alone, $exposure_after with the drop-in, which opens $opened"
    [ "$opened" = "MemoryDenyWriteExecute= SystemCallArchitectures= SystemCallFilter=~@cpu-emulation" ] \
        || fail "the drop-in opens more or other than Wine needs: $opened"
    # The first call starts Wine inside the sandbox: seconds, more on a busy machine.
    issue_card 0105 "赵六" 60
    [ "$(records)" = "01020105|赵六" ] || { show_journal; fail "card records: $(records)"; }
    in_container grep -q "^0105+1+[0-9]\{12\}+$(date -d "$CHECK_OUT" +%Y%m%d%H%M)+1+1+" "$DATA_DIR/cardwr-sim/card" \
        || { show_journal; fail "the card on the encoder: $(in_container cat "$DATA_DIR/cardwr-sim/card")"; }
    # The card went through the bridge that Wine runs in the service's own control group.
    bridges=0
    for pid in $(in_container pgrep -f 'cardwr-bridge\.exe'); do
        in_container grep -q ":$(unit_property ControlGroup)\$" "/proc/$pid/cgroup" && bridges=$((bridges + 1))
    done
    [ "$bridges" = 1 ] || { show_journal; fail "$bridges bridges run in the service"; }
    # The test DLL keeps the card on the encoder in the data directory's cardwr-sim/, as the
    # simulator does, relative to the caller's directory: check runs in a folder of its own.
    in_container env CARDWR_SIM_DIR="$DATA_DIR/cardwr-sim" doorlock-wine-encoder check > "$TMP/check.out" 2>&1 \
        || { cat "$TMP/check.out" >&2; fail "doorlock-wine-encoder check"; }
    grep -qx 'result: 1' "$TMP/check.out" && grep -q '^card: 0105+1+' "$TMP/check.out" \
        || { cat "$TMP/check.out" >&2; fail "doorlock-wine-encoder check read no card of room 0105"; }
    # Through the service, not with a second Wine on its prefix.
    grep -qx "through the service on port $PORT" "$TMP/check.out" \
        || { cat "$TMP/check.out" >&2; fail "doorlock-wine-encoder check did not go through the service"; }
    echo "card issued through Wine ($WINE_MODE-bit bridge) for room 01020105, recorded; check: $(tr '\n' ' ' < "$TMP/check.out")"

    # Removing the Wine package takes setup's drop-in with it: the service is restarted under
    # the whole unit, on the library the alternatives link falls back to. Purge takes setup's
    # configuration.
    in_container dpkg -r "$PACKAGE-wine" > "$TMP/dpkg.log" 2>&1 || { cat "$TMP/dpkg.log" >&2; fail "dpkg -r $PACKAGE-wine"; }
    check_serving "after the Wine package's removal"
    # The service's stop ended its bridge and the prefix's Wine server with their services.
    ! in_container pgrep -af 'wineserver|winedevice|cardwr-bridge' > "$TMP/wine-left.out" \
        || { cat "$TMP/wine-left.out" >&2; fail "Wine processes outlived the service"; }
    [ -z "$(unit_property DropInPaths)" ] || fail "drop-ins left after the removal: $(unit_property DropInPaths)"
    [ "$(unit_property MemoryDenyWriteExecute)" = yes ] || fail "MemoryDenyWriteExecute is not back after the removal"
    in_container grep -q "/libCardWR-sim\.so$" "/proc/$(unit_property MainPID)/maps" \
        || fail "the service does not run on the simulator after the removal"
    in_container test -f /etc/vardane-kx3-doorlock/wine-encoder.conf || fail "the removal took setup's configuration"
    in_container dpkg --purge "$PACKAGE-wine" > "$TMP/dpkg.log" 2>&1 || { cat "$TMP/dpkg.log" >&2; fail "dpkg --purge $PACKAGE-wine"; }
    in_container test ! -e /etc/vardane-kx3-doorlock/wine-encoder.conf || fail "the purge left setup's configuration"
    echo "the removal took the drop-in away and the service runs on the simulator; the purge took the configuration"
fi
step_done

if [ -n "$SKIPPED" ]; then
    skip "every other step passed; $SKIPPED"
fi
echo "all steps passed under systemd"
