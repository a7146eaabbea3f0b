#!/usr/bin/env bash
# Tests of the two Debian packages, made by CPack from the binaries of a build directory: the
# server (the daemon, the encoder library, the tools, the unit) and the window program.
#
#   package-tests.sh CASE BUILD_DIR DEB_DIR
#
# build        makes both packages into DEB_DIR (the other cases use them) and checks their control data
# contents     each package's files, directories and modes are exactly the planned ones; the commands run
# lintian      lintian reports no error and no warning that the overrides do not explain, on each package
# unit         systemd-analyze verify accepts the unit with the server package alone; the unit holds the service's contract
# desktop      the menu entry is valid and its command starts the window program on a data directory
# service      the daemon from the server package, and the window program in service mode, as an
#              unprivileged user: ready, a card, stop
# install      the server alone, then the window beside it: install, run as the service user, upgrade,
#              remove and purge on this machine; then an install on a data directory where the
#              service user planted links to root's files, which stay untouched
#
# Exit status 77: skipped, with the reason on standard output.
set -euo pipefail

CASE=$1
BUILD_DIR=$(cd "$2" && pwd)
DEB_DIR=$3
HERE=$(cd "$(dirname "$0")" && pwd)

PACKAGE=vardane-kx3-doorlock
WINDOW_PACKAGE=vardane-kx3-doorlock-window
LIB_DIR=/usr/lib/$PACKAGE
DAEMON=$LIB_DIR/vardane-kx3-doorlockd
WINDOW_PROGRAM=$LIB_DIR/VardaneKX3Doorlock
DATA_DIR=/var/lib/$PACKAGE
UNIT=$PACKAGE.service
# The package that held every file up to this version; the window package takes its files over.
SINGLE_PACKAGE_BEFORE=1.1.0

TMP=$(mktemp -d)
CLEANUPS=()
cleanup() {
    local i
    for ((i = ${#CLEANUPS[@]} - 1; i >= 0; i--)); do
        eval "${CLEANUPS[i]}" || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    echo "SKIPPED: $*"
    exit 77
}
need_tool() {
    command -v "$1" > /dev/null || skip "$1 is not installed (Debian package $2)"
}

# The one package named NAME in DIR.
deb_in() { # dir name
    local debs=("$1"/${2}_*_amd64.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single $2 package in $1"
    echo "${debs[0]}"
}

# A package made by the build case: the server (PACKAGE) or the window (WINDOW_PACKAGE).
the_deb() { # name
    [ -d "$DEB_DIR" ] || fail "no $DEB_DIR (the build case makes the packages)"
    deb_in "$DEB_DIR" "$1"
}

# Makes the packages from BUILD_DIR into DIR and prints their paths, one a line. Extra
# arguments go to cpack.
make_debs() {
    local dir=$1
    shift
    local log="$TMP/cpack.log"
    mkdir -p "$dir"
    if ! cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$dir" "$@" > "$log" 2>&1; then
        cat "$log" >&2
        fail "cpack failed"
    fi
    rm -rf "$dir/_CPack_Packages"
    sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log"
}

control_field() { # deb field
    dpkg-deb -f "$1" "$2"
}

# The entries of a relationship field, one a line, as written ("name (op version)").
relation_entries() { # deb field
    control_field "$1" "$2" | tr ',' '\n' | sed 's/^ *//; s/ *$//' | sed '/^$/d'
}

# Checks that the files and directories, with their owners
# and modes, are exactly those of the table on standard input (mode owner path).
check_listing() { # deb name
    local expected="$TMP/expected-$2" actual="$TMP/actual-$2"
    sort -k3 > "$expected"
    dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }' | sort -k3 > "$actual"
    diff -u "$expected" "$actual" || fail "the files of $2 differ from the plan (- planned, + packaged)"
    echo "$2 holds exactly the $(wc -l < "$expected") planned entries"
}
case_build() {
    need_tool cpack cmake
    need_tool dpkg-shlibdeps dpkg-dev
    need_tool file file
    need_tool apt-cache apt
    [ -f "$BUILD_DIR/CPackConfig.cmake" ] || fail "$BUILD_DIR has no CPackConfig.cmake (packaging/ not configured)"
    rm -rf "$DEB_DIR"
    local generated
    generated=$(make_debs "$DEB_DIR")
    # The Wine encoder's package has tests of its own.
    generated=$(grep -v "/${PACKAGE}-wine_[^/]*\.deb$" <<< "$generated")
    [ "$(wc -l <<< "$generated")" -eq 2 ] || fail "cpack made other than the two packages: $generated"
    local server window
    server=$(the_deb "$PACKAGE")
    window=$(the_deb "$WINDOW_PACKAGE")
    local version
    version=$(control_field "$server" Version)
    [ "$(basename "$server")" = "${PACKAGE}_${version}_amd64.deb" ] || fail "server package file name $(basename "$server")"
    [ "$(basename "$window")" = "${WINDOW_PACKAGE}_${version}_amd64.deb" ] || fail "window package file name $(basename "$window")"
    [ "$(control_field "$window" Version)" = "$version" ] || fail "the window's version $(control_field "$window" Version) is not the server's $version"
    [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "version '$version' is not x.y.z"
    # Below it, the window package would break the server package it depends on.
    dpkg --compare-versions "$version" ge "$SINGLE_PACKAGE_BEFORE" || fail "version $version is below $SINGLE_PACKAGE_BEFORE"

    # deb | field | value
    local which field expected deb
    while IFS='|' read -r which field expected; do
        case $which in
            server) deb=$server ;;
            window) deb=$window ;;
        esac
        [ "$(control_field "$deb" "$field")" = "$expected" ] || fail "$which: $field is '$(control_field "$deb" "$field")', expected '$expected'"
    done <<TABLE
server|Package|$PACKAGE
server|Architecture|amd64
server|Section|net
server|Priority|optional
server|Breaks|
server|Replaces|
server|Conflicts|
window|Package|$WINDOW_PACKAGE
window|Architecture|amd64
window|Section|x11
window|Priority|optional
window|Breaks|$PACKAGE (<< $SINGLE_PACKAGE_BEFORE)
window|Replaces|$PACKAGE (<< $SINGLE_PACKAGE_BEFORE)
window|Conflicts|
TABLE

    # The server's dependencies: the maintainer scripts' tools, and those computed from the
    # binaries; no Qt, X or OpenGL library, not even through another package.
    local depends names
    depends=$(control_field "$server" Depends)
    names=$(relation_entries "$server" Depends | sed 's/ .*//')
    for expected in adduser sqlite3 libc6 libpq5 libsodium23 libsqlite3-0 libstdc++6 libsystemd0; do
        grep -qxF "$expected" <<< "$names" || fail "the server's Depends lacks $expected: $depends"
    done
    local graphic='^(libqt|libx|libgl)'
    ! grep -E "$graphic" <<< "$names" || fail "the server depends on a Qt, X or OpenGL library: $depends"
    local closure
    # shellcheck disable=SC2086
    closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
        --no-enhances $names | sed -n 's/^<\{0,1\}\([^ <>:][^ <>:]*\).*$/\1/p' | sort -u) || fail "apt-cache depends"
    grep -qxF libpq5 <<< "$closure" || fail "apt-cache does not know the server's dependencies"
    ! grep -E "$graphic" <<< "$closure" || fail "the server's dependencies bring in a Qt, X or OpenGL library"

    # The window's: Qt, and the server of exactly this version, whose files it uses.
    local window_depends window_entries
    window_depends=$(control_field "$window" Depends)
    window_entries=$(relation_entries "$window" Depends)
    for expected in libqt6core6 libqt6widgets6; do
        sed 's/ .*//' <<< "$window_entries" | grep -qxF "$expected" || fail "the window's Depends lacks $expected: $window_depends"
    done
    grep -qxF "$PACKAGE (= $version)" <<< "$window_entries" || fail "the window does not depend on $PACKAGE (= $version): $window_depends"

    # The project's own maintainer scripts, executable, valid shell, in the server package
    # only: the window's removal must not remove the user, the data or the encoder link.
    mkdir "$TMP/control" "$TMP/window-control"
    dpkg-deb -e "$server" "$TMP/control"
    dpkg-deb -e "$window" "$TMP/window-control"
    local script
    for script in postinst prerm postrm; do
        [ "$(stat -c %a "$TMP/control/$script")" = 755 ] || fail "$script mode $(stat -c %a "$TMP/control/$script")"
        cmp -s "$TMP/control/$script" "$HERE/../../packaging/debian/$script" || fail "$script is not packaging/debian/$script"
        sh -n "$TMP/control/$script" || fail "$script: shell syntax"
    done
    for script in preinst postinst prerm postrm; do
        [ ! -e "$TMP/window-control/$script" ] || fail "the window package has a $script"
    done
    echo "built $server ($version), Depends: $depends"
    echo "built $window, Depends: $window_depends"
}

case_contents() {
    local server window
    server=$(the_deb "$PACKAGE")
    window=$(the_deb "$WINDOW_PACKAGE")
    local version
    version=$(control_field "$server" Version)
    # mode owner path, directories ending with /
    check_listing "$server" "$PACKAGE" <<'TABLE'
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/vardane-kx3-doorlock.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/doorlock-client
-rwxr-xr-x root/root ./usr/bin/doorlock-db-import
-rwxr-xr-x root/root ./usr/bin/doorlock-keyapi
-rwxr-xr-x root/root ./usr/bin/doorlock-records
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/vardane-kx3-doorlock/
-rw-r--r-- root/root ./usr/lib/vardane-kx3-doorlock/libCardWR-sim.so
-rwxr-xr-x root/root ./usr/lib/vardane-kx3-doorlock/vardane-kx3-doorlockd
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/vardane-kx3-doorlock/
-rw-r--r-- root/root ./usr/share/doc/vardane-kx3-doorlock/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vardane-kx3-doorlock/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/vardane-kx3-doorlock
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/doorlock-client.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/doorlock-db-import.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/doorlock-keyapi.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/doorlock-records.1.gz
drwxr-xr-x root/root ./usr/share/vardane-kx3-doorlock/
-rw-r--r-- root/root ./usr/share/vardane-kx3-doorlock/Client.postgresql.sql
-rw-r--r-- root/root ./usr/share/vardane-kx3-doorlock/Client.sql
TABLE
    check_listing "$window" "$WINDOW_PACKAGE" <<'TABLE'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/vardane-kx3-doorlock/
-rwxr-xr-x root/root ./usr/lib/vardane-kx3-doorlock/VardaneKX3Doorlock
drwxr-xr-x root/root ./usr/lib/vardane-kx3-doorlock/translations/
-rw-r--r-- root/root ./usr/lib/vardane-kx3-doorlock/translations/doorlock_en.qm
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/vardane-kx3-doorlock.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/vardane-kx3-doorlock-window/
-rw-r--r-- root/root ./usr/share/doc/vardane-kx3-doorlock-window/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vardane-kx3-doorlock-window/copyright
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/vardane-kx3-doorlock.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/16x16/
drwxr-xr-x root/root ./usr/share/icons/hicolor/16x16/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/16x16/apps/vardane-kx3-doorlock.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/256x256/
drwxr-xr-x root/root ./usr/share/icons/hicolor/256x256/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/vardane-kx3-doorlock.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/32x32/
drwxr-xr-x root/root ./usr/share/icons/hicolor/32x32/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/vardane-kx3-doorlock.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/48x48/
drwxr-xr-x root/root ./usr/share/icons/hicolor/48x48/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/vardane-kx3-doorlock.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/64x64/
drwxr-xr-x root/root ./usr/share/icons/hicolor/64x64/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/64x64/apps/vardane-kx3-doorlock.png
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/vardane-kx3-doorlock-window
TABLE

    # What the files must be, beyond their names: both packages in one root, as installed.
    local root="$TMP/root"
    dpkg-deb -x "$server" "$root"
    dpkg-deb -x "$window" "$root"
    # libCardWR.so is the alternatives link, made by postinst, never a file of a package.
    [ ! -e "$root$LIB_DIR/libCardWR.so" ] || fail "libCardWR.so is in a package"
    local program
    for program in "$DAEMON" "$WINDOW_PROGRAM"; do
        readelf -d "$root$program" | grep -q 'Library r\(un\)\?path: \[\$ORIGIN\]' \
            || fail "the run path of $program is not \$ORIGIN"
        readelf -d "$root$program" | grep -q 'Shared library: \[libCardWR.so\]' \
            || fail "$program does not load libCardWR.so"
    done
    # The daemon runs where no display library is installed.
    ! readelf -d "$root$DAEMON" | grep 'Shared library: \[\(libQt\|libX\|libxcb\|libGL\|libEGL\|libOpenGL\)' \
        || fail "the daemon loads a Qt, X or OpenGL library"
    readelf -d "$root$LIB_DIR/libCardWR-sim.so" | grep -q 'Library soname: \[libCardWR.so\]' \
        || fail "the simulated encoder's soname is not libCardWR.so"
    local symbols
    symbols=$(nm -D --defined-only "$root$LIB_DIR/libCardWR-sim.so" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
    [ "$symbols" = "L03_Card R03_Card W03_Card " ] || fail "the simulated encoder exports: $symbols"
    local binary
    for binary in "$root$DAEMON" "$root$WINDOW_PROGRAM" "$root$LIB_DIR/libCardWR-sim.so" "$root/usr/bin/doorlock-client" \
        "$root/usr/bin/doorlock-db-import" "$root/usr/bin/doorlock-keyapi" "$root/usr/bin/doorlock-records"; do
        ! readelf -S "$binary" | grep -q '\.debug_info\|\.symtab' || fail "$binary is not stripped"
    done
    local schema
    for schema in Client.sql Client.postgresql.sql; do
        cmp -s "$root/usr/share/$PACKAGE/$schema" "$HERE/../../storage/$schema" || fail "$schema is not the project's schema"
    done
    # The commands run from the packages' files (their libraries found, nothing of the build
    # needed) and are the ones of this project.
    local usage status
    usage=$("$root/usr/bin/doorlock-records" --help) || fail "doorlock-records --help: exit status $?"
    grep -q '^usage: doorlock-records \[--data-dir DIR\]' <<< "$usage" || fail "doorlock-records --help printed: $usage"
    status=0
    usage=$("$root/usr/bin/doorlock-db-import" 2>&1) || status=$?
    [ "$status" -eq 1 ] && [ "$usage" = "usage: doorlock-db-import SQLITE_FILE [CONNINFO | -]
       doorlock-db-import --upgrade [CONNINFO | -]" ] \
        || fail "doorlock-db-import without arguments: exit status $status, printed: $usage"
    # The programs find the encoder library through the link that postinst makes.
    ln -s libCardWR-sim.so "$root$LIB_DIR/libCardWR.so"
    local out
    out=$("$root$DAEMON" --version) || fail "the daemon's --version: exit status $?"
    [ "$out" = "vardane-kx3-doorlockd $version" ] || fail "the daemon's --version printed: $out"
    out=$("$root$DAEMON" --help) || fail "the daemon's --help: exit status $?"
    grep -q '^Usage: vardane-kx3-doorlockd \[--data-dir DIR\]$' <<< "$out" || fail "the daemon's --help printed: $out"
    out=$("$root$WINDOW_PROGRAM" --version) || fail "the window program's --version: exit status $?"
    [ "$out" = "VardaneKX3Doorlock $version" ] || fail "the window program's --version printed: $out"
    # A wrong command line: exit status 2, one line on standard error, nothing written.
    local -a wrong
    local name wrong_args
    mkdir "$TMP/cwd"
    while IFS='|' read -r name wrong_args; do
        read -r -a wrong <<< "$wrong_args"
        status=0
        (cd "$TMP/cwd" && exec env -u DOORLOCK_DATA_DIR "$root$DAEMON" "${wrong[@]}") > "$TMP/out" 2> "$TMP/err" || status=$?
        [ "$status" -eq 2 ] || fail "daemon, $name: exit status $status, expected 2"
        [ ! -s "$TMP/out" ] || fail "daemon, $name: printed on standard output: $(cat "$TMP/out")"
        [ "$(wc -l < "$TMP/err")" -eq 1 ] || fail "daemon, $name: standard error is not one line: $(cat "$TMP/err")"
        [ -z "$(ls -A "$TMP/cwd")" ] && [ ! -e "$TMP/missing" ] || fail "daemon, $name: files written"
    done <<TABLE
a bad option|--bogus
--service, the window program's option|--service --data-dir $TMP/cwd
a missing data directory|--data-dir $TMP/missing
TABLE
    local size
    for size in 16 32 48 64 128 256; do
        file "$root/usr/share/icons/hicolor/${size}x${size}/apps/$PACKAGE.png" | grep -q "PNG image data, $size x $size" \
            || fail "the ${size}x${size} icon is not a $size-pixel PNG"
    done
    # Each package's copyright, changelog and lintian overrides under its own name.
    for name in "$PACKAGE" "$WINDOW_PACKAGE"; do
        cmp -s "$root/usr/share/doc/$name/copyright" "$HERE/../../packaging/debian/copyright" \
            || fail "$name: the copyright is not packaging/debian/copyright"
        cmp -s "$root/usr/share/lintian/overrides/$name" "$HERE/../../packaging/debian/lintian-overrides" \
            || fail "$name: the lintian overrides are not packaging/debian/lintian-overrides"
        zcat "$root/usr/share/doc/$name/changelog.gz" | head -n 1 | grep -q "^$name ($version)" \
            || fail "$name: the changelog's first entry is not this version"
    done
    echo "the daemon and the window program run from the packages' files"
}

case_lintian() {
    need_tool lintian lintian
    local server window
    server=$(the_deb "$PACKAGE")
    window=$(the_deb "$WINDOW_PACKAGE")
    # Every override has its reason on the comment line just above it.
    local overrides="$HERE/../../packaging/debian/lintian-overrides" previous="" line
    while IFS= read -r line; do
        if [ -n "$line" ] && [ "${line#\#}" = "$line" ]; then
            [ "${previous#\# }" != "$previous" ] || fail "lintian override without a reason above it: $line"
        fi
        previous=$line
    done < "$overrides"
    local deb out status
    for deb in "$server" "$window"; do
        out="$TMP/lintian-$(basename "$deb").out"
        status=0
        lintian --fail-on error,warning --display-info --show-overrides "$deb" > "$out" 2>&1 || status=$?
        cat "$out"
        [ "$status" -eq 0 ] || fail "lintian on $(basename "$deb"): exit status $status"
        ! grep -q '^[EW]: ' "$out" || fail "lintian reported errors or warnings on $(basename "$deb")"
    done
}

case_unit() {
    need_tool systemd-analyze systemd
    [ -d /lib/systemd/system ] && [ -f /lib/systemd/system/multi-user.target ] \
        || skip "no systemd unit files on this machine (Debian package systemd)"
    local deb
    deb=$(the_deb "$PACKAGE")
    # The server package's files in a root of their own, with the system's units beside them
    # for the targets the unit names; verify then also finds the program that ExecStart names,
    # so the server package alone holds it.
    local root="$TMP/root"
    dpkg-deb -x "$deb" "$root"
    cp "$root/lib/systemd/system/$UNIT" "$TMP/$UNIT"
    cp -a /lib/systemd/system/. "$root/lib/systemd/system/"
    cp "$TMP/$UNIT" "$root/lib/systemd/system/$UNIT"
    # ExecReload's kill comes with the base system (procps), which the root has not.
    install -D -m 0755 /bin/kill "$root/bin/kill"
    local out="$TMP/verify.out" status=0
    systemd-analyze verify --root="$root" "$UNIT" > "$out" 2>&1 || status=$?
    cat "$out"
    [ "$status" -eq 0 ] || fail "systemd-analyze verify exit status $status"
    [ ! -s "$out" ] || fail "systemd-analyze verify printed messages (an unknown key or bad value is only a message)"
    [ -f "$root$DAEMON" ] && [ -x "$root$DAEMON" ] || fail "the server package lacks the daemon $DAEMON"

    # The service's contract: key, then the value it must have.
    local key value actual
    while IFS='|' read -r key value; do
        actual=$(sed -n "s/^$key=//p" "$TMP/$UNIT")
        [ "$actual" = "$value" ] || fail "$key is '$actual', expected '$value'"
    done <<'TABLE'
Type|notify
ExecStart|/usr/lib/vardane-kx3-doorlock/vardane-kx3-doorlockd --data-dir /var/lib/vardane-kx3-doorlock
ExecReload|/bin/kill -HUP $MAINPID
WorkingDirectory|/var/lib/vardane-kx3-doorlock
User|doorlock
Group|doorlock
Restart|on-failure
ProtectSystem|strict
ReadWritePaths|/var/lib/vardane-kx3-doorlock
ProtectHome|yes
PrivateTmp|yes
NoNewPrivileges|yes
WantedBy|multi-user.target
TABLE
    # The watchdog is on, and the stop waits longer than the program's own stop: 5 s for the
    # listener and 30 s of grace for a card inside the encoder.
    local watchdog stop
    watchdog=$(sed -n 's/^WatchdogSec=\([0-9]*\)s$/\1/p' "$TMP/$UNIT")
    [ -n "$watchdog" ] && [ "$watchdog" -ge 10 ] || fail "WatchdogSec missing or below 10 s"
    stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$TMP/$UNIT")
    [ -n "$stop" ] && [ "$stop" -gt 35 ] || fail "TimeoutStopSec missing or not above 35 s"

    # The sandbox as systemd rates it (0 fully sandboxed, 10 not at all).
    local exposure
    exposure=$(systemd-analyze security --offline=true --no-pager "$TMP/$UNIT" 2>/dev/null \
        | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
    echo "exposure level $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "exposure level $exposure above 3.0"
}

case_desktop() {
    need_tool desktop-file-validate desktop-file-utils
    need_tool sqlite3 sqlite3
    local server window
    server=$(the_deb "$PACKAGE")
    window=$(the_deb "$WINDOW_PACKAGE")
    # The window package holds the entry and the program it starts; the schema it uses comes
    # with the server package, which the window depends on.
    dpkg-deb -c "$window" | awk '{ print $6 }' | grep -xF ".$WINDOW_PROGRAM" > /dev/null || fail "the window package lacks $WINDOW_PROGRAM"
    dpkg-deb -c "$server" | awk '{ print $6 }' | grep -xF "./usr/share/$PACKAGE/Client.sql" > /dev/null || fail "the server package lacks Client.sql"
    local root="$TMP/root"
    dpkg-deb -x "$server" "$root"
    dpkg-deb -x "$window" "$root"
    local entry="$root/usr/share/applications/$PACKAGE.desktop"
    desktop-file-validate "$entry" || fail "desktop-file-validate"
    local key value
    while IFS='|' read -r key value; do
        grep -qxF "$key=$value" "$entry" || fail "the menu entry lacks $key=$value"
    done <<'TABLE'
Type|Application
Name|TavoroInnvara Door Lock Interface
Name[zh_CN]|TavoroInnvara门锁接口
Icon|vardane-kx3-doorlock
Terminal|false
TABLE

    # The command as a desktop decodes it, with the program and the schema taken from the
    # extracted packages; the program is replaced by a stand-in that shows how it was started.
    local -a args
    mapfile -d '' args < <(python3 "$HERE/desktop-exec.py" "$entry")
    [ "${args[0]}" = sh ] && [ "${args[1]}" = -c ] && [ ${#args[@]} -eq 3 ] || fail "Exec is not sh -c SCRIPT: ${args[*]}"
    local script=${args[2]}
    grep -qF "exec $WINDOW_PROGRAM --data-dir " <<< "$script" || fail "Exec does not start $WINDOW_PROGRAM --data-dir"
    cat > "$TMP/program" <<'EOF'
#!/bin/sh
printf '%s\n' "$PWD" "$@" > "$STARTED"
EOF
    chmod +x "$TMP/program"
    script=${script//"$WINDOW_PROGRAM"/"$TMP/program"}
    script=${script//"/usr/share/$PACKAGE/Client.sql"/"$root/usr/share/$PACKAGE/Client.sql"}

    # name | HOME | XDG_DATA_HOME | the data directory expected
    local name home xdg dir
    while IFS='|' read -r name home xdg dir; do
        home=$TMP/$home
        [ -z "$xdg" ] || xdg=$TMP/$xdg
        dir=$TMP/$dir
        mkdir -p "$home"
        rm -f "$TMP/started"
        local -a environment=(PATH="$PATH" HOME="$home" STARTED="$TMP/started")
        [ -z "$xdg" ] || environment+=(XDG_DATA_HOME="$xdg")
        env -i "${environment[@]}" sh -c "$script" || fail "$name: the command failed"
        printf '%s\n' "$dir" --data-dir "$dir" | cmp -s - "$TMP/started" \
            || fail "$name: started as $(tr '\n' ' ' < "$TMP/started"), expected in and on $dir"
        [ "$(sqlite3 "$dir/Client.db" "select count(*) from sqlite_master where name in ('T_Room','T_IssueCardRecord')")" = 2 ] \
            || fail "$name: no Client.db with the schema in $dir"
        # A second start keeps the card database it finds.
        sqlite3 "$dir/Client.db" "insert into T_Room values ('0101', '2026-01-01 12:00:00.000')"
        env -i "${environment[@]}" sh -c "$script" || fail "$name: the second start failed"
        [ "$(sqlite3 "$dir/Client.db" "select count(*) from T_Room")" = 1 ] || fail "$name: Client.db replaced on the second start"
    done <<'TABLE'
home only|home||home/.local/share/vardane-kx3-doorlock
XDG_DATA_HOME set|home2|xdg data|xdg data/vardane-kx3-doorlock
blank in the home's name|front desk||front desk/.local/share/vardane-kx3-doorlock
TABLE
    echo "the menu entry starts the window program on the user's own data directory"
}

# ---- install cycle -------------------------------------------------------------------------

package_state() { # [name], the server's by default
    dpkg-query -W -f='${db:Status-Status}' "${1:-$PACKAGE}" 2>/dev/null || echo not-installed
}

free_port() {
    python3 "$HERE/../../scripts/free-port.py"
}

# Sets KEY=VALUE in SECTION of an Option.ini in place, keeping its CR LF line ends, owner and mode.
set_option() { # file section key value
    python3 - "$@" <<'EOF'
import re, sys
path, section, key, value = sys.argv[1:]
lines = open(path, "rb").read().decode("ascii").split("\r\n")
if lines and lines[-1] == "":
    lines.pop()
out, current, done = [], None, False
for line in lines:
    m = re.match(r"\[(.*)\]$", line)
    if m:
        if current and current.lower() == section.lower() and not done:
            out.append(f"{key}={value}")
            done = True
        current = m.group(1)
    elif current and current.lower() == section.lower() and line.split("=")[0].strip().lower() == key.lower():
        if not done:
            out.append(f"{key}={value}")
            done = True
        continue
    out.append(line)
if not done:
    if not (current and current.lower() == section.lower()):
        out.append(f"[{section}]")
    out.append(f"{key}={value}")
with open(path, "r+b") as f:
    f.write(("\r\n".join(out) + "\r\n").encode("ascii"))
    f.truncate()
EOF
}

SERVICE_PID=
LISTENER_PID=
stop_service() {
    if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2> /dev/null; then
        kill -KILL "$SERVICE_PID" 2> /dev/null || true
        wait "$SERVICE_PID" 2> /dev/null || true
    fi
    SERVICE_PID=
    if [ -n "$LISTENER_PID" ]; then
        kill "$LISTENER_PID" 2> /dev/null || true
        wait "$LISTENER_PID" 2> /dev/null || true
    fi
    LISTENER_PID=
}

wait_for_line() { # file line seconds
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -qxF "$2" "$1" 2> /dev/null && return 0
        sleep 0.1
    done
    return 1
}

# READY=1 within 20 s, while the program runs.
wait_for_ready() { # messages
    local i
    for ((i = 0; i < 200; i++)); do
        grep -qxF READY=1 "$1" && return 0
        kill -0 "$SERVICE_PID" 2> /dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Where launch_service binds its notify sockets; outside /tmp when SANDBOX is on.
NOTIFY_BASE=$TMP
# 1: launch_service runs the program in a mount namespace shaped as the unit's sandbox: every
# file system read-only but the data directory (ProtectSystem=strict, ReadWritePaths=), an
# empty /tmp (PrivateTmp=), no home directories (ProtectHome=).
SANDBOX=0

# Starts a server command as systemd would: in its data directory, in a clean environment, as
# USER (empty: as this user), with a notify socket bound here that checks the port when
# READY=1 arrives, and a 2 s watchdog. Sets SERVICE_PID; SERVICE_READY 0 when the program
# ended without READY=1.
launch_service() { # name data_dir user port program [argument...]
    local name=$1 data=$2 user=$3 port=$4
    shift 4
    local notify="$NOTIFY_BASE/notify-$name"
    mkdir -m 0755 "$notify"
    : > "$notify/messages"
    python3 "$HERE/notify-listener.py" "$notify/socket" "$notify/messages" 120 "$port" &
    LISTENER_PID=$!
    local i=0
    while [ ! -S "$notify/socket" ] && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    [ -S "$notify/socket" ] || fail "$name: the notify socket was not bound"
    local -a sandbox=(sh -c 'cd "$1" && shift && exec "$@"' sh "$data") as_user=()
    if [ "$SANDBOX" = 1 ]; then
        sandbox=(unshare --mount --propagation private sh -c '
            mount --bind "$1" "$1" && mount -o remount,bind,ro / && mount -t tmpfs -o mode=1777 tmpfs /tmp &&
            mount -t tmpfs tmpfs /root && { [ ! -d /home ] || mount -t tmpfs tmpfs /home; } &&
            cd "$1" && shift && exec "$@"' sh "$data")
    fi
    if [ -n "$user" ]; then
        as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --no-new-privs --bounding-set=-all --)
    fi
    (
        exec "${sandbox[@]}" "${as_user[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$data" \
            USER="${user:-$(id -un)}" LOGNAME="${user:-$(id -un)}" LANG=C.UTF-8 \
            NOTIFY_SOCKET="$notify/socket" WATCHDOG_USEC=2000000 \
            sh -c 'export WATCHDOG_PID=$$; exec "$0" "$@"' "$@"
    ) > "$notify/output" 2>&1 &
    SERVICE_PID=$!
    NOTIFY_MESSAGES="$notify/messages"
    SERVICE_OUTPUT="$notify/output"
    SERVICE_READY=0
    wait_for_ready "$NOTIFY_MESSAGES" && SERVICE_READY=1
    return 0
}

# As launch_service, and the program must become ready with its port already accepting.
start_service() { # name data_dir user port program [argument...]
    launch_service "$@"
    if [ "$SERVICE_READY" != 1 ]; then
        cat "$SERVICE_OUTPUT" "$NOTIFY_MESSAGES" >&2
        fail "$1: no READY=1 (the program ended, or 20 s passed)"
    fi
    grep -qxF PORT_AT_READY=accepted "$NOTIFY_MESSAGES" || fail "$1: READY=1 came before the port accepted"
    grep -qE "^STATUS=listening on port $4(; .*)?\$" "$NOTIFY_MESSAGES" || fail "$1: no STATUS=listening on port $4"
}

# SIGTERM: the orderly stop, announced with STOPPING=1, ends with exit status 0.
stop_service_orderly() { # name
    kill -TERM "$SERVICE_PID"
    local status=0
    wait "$SERVICE_PID" || status=$?
    SERVICE_PID=
    [ "$status" -eq 0 ] || { cat "$SERVICE_OUTPUT" >&2; fail "$1: exit status $status after SIGTERM"; }
    grep -qxF STOPPING=1 "$NOTIFY_MESSAGES" || fail "$1: no STOPPING=1"
    kill "$LISTENER_PID" 2> /dev/null || true
    wait "$LISTENER_PID" 2> /dev/null || true
    LISTENER_PID=
}

CLIENT=/usr/bin/doorlock-client
client() {
    "$CLIENT" --port "$PORT" --timeout 10 "$@"
}

# Paths that only these packages create; none may be left after the purge.
owned_paths() { # deb...
    echo "$DATA_DIR"
    echo "$LIB_DIR"
    echo "/usr/share/$PACKAGE"
    echo "/usr/share/doc/$PACKAGE"
    echo "/usr/share/doc/$WINDOW_PACKAGE"
    echo "/etc/alternatives/$PACKAGE-cardwr"
    echo "/var/lib/dpkg/alternatives/$PACKAGE-cardwr"
    echo "/etc/systemd/system/multi-user.target.wants/$UNIT"
    echo "/etc/systemd/system/$UNIT"
    echo "/var/lib/systemd/deb-systemd-helper-enabled/$UNIT.dsh-also"
    echo "/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/$UNIT"
    echo "/var/lib/systemd/deb-systemd-helper-masked/$UNIT"
    local deb
    for deb; do
        dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }'
    done
}

case_install() {
    [ "$(id -u)" -eq 0 ] || skip "the install cycle needs root (dpkg -i)"
    need_tool dpkg dpkg
    need_tool setpriv util-linux
    need_tool sqlite3 sqlite3
    need_tool apt-get apt
    local state name
    for name in "$PACKAGE" "$WINDOW_PACKAGE"; do
        state=$(package_state "$name")
        [ "$state" = not-installed ] || skip "$name is already on this machine ($state); the test leaves it alone"
    done
    [ ! -e "$DATA_DIR" ] || skip "$DATA_DIR exists; the test leaves it alone"
    [ ! -e "$LIB_DIR" ] || skip "$LIB_DIR exists; the test leaves it alone"
    local deb window
    deb=$(the_deb "$PACKAGE")
    window=$(the_deb "$WINDOW_PACKAGE")
    local version
    version=$(control_field "$deb" Version)

    # Whatever happens, the machine is left as it was: no package, no data, no user the test made.
    local user_existed=0
    getent passwd doorlock > /dev/null && user_existed=1
    # (run in the reverse order)
    if [ $user_existed -eq 0 ]; then
        CLEANUPS+=("getent passwd doorlock > /dev/null && userdel doorlock; getent group doorlock > /dev/null && groupdel doorlock")
    fi
    CLEANUPS+=("rm -rf $DATA_DIR")
    CLEANUPS+=("dpkg --purge $WINDOW_PACKAGE $PACKAGE > /dev/null 2>&1")
    CLEANUPS+=("stop_service")

    echo "== install the server alone: $(basename "$deb")"
    dpkg -i "$deb" || fail "dpkg -i"
    [ "$(package_state)" = installed ] || fail "state after install: $(package_state)"
    [ "$(package_state "$WINDOW_PACKAGE")" = not-installed ] || fail "the window package came with the server"
    [ ! -e "$WINDOW_PROGRAM" ] && [ ! -e "/usr/share/applications/$PACKAGE.desktop" ] \
        || fail "files of the window package installed with the server"
    # The installed daemon finds all its libraries, none of them Qt, X or OpenGL.
    local libraries
    libraries=$(ldd "$DAEMON") || fail "ldd $DAEMON"
    ! grep 'not found' <<< "$libraries" || fail "the installed daemon lacks a library"
    ! grep -i 'libQt\|libX11\|libxcb\|libGL\|libEGL' <<< "$libraries" || fail "the installed daemon loads a Qt, X or OpenGL library"

    # The service user: a system account with no login, at home in the data directory.
    local uid shell home
    IFS=: read -r _ _ uid _ _ home shell < <(getent passwd doorlock)
    [ "$uid" -lt 1000 ] || fail "doorlock is not a system user (uid $uid)"
    [ "$home" = "$DATA_DIR" ] || fail "doorlock's home is $home"
    [ "$shell" = /usr/sbin/nologin ] || fail "doorlock's shell is $shell"
    [ "$(id -gn doorlock)" = doorlock ] || fail "doorlock's group is $(id -gn doorlock)"

    # path | type | owner:group | mode
    local path type owner mode
    while IFS='|' read -r path type owner mode; do
        case $type in
            dir) [ -d "$path" ] && [ ! -L "$path" ] ;;
            file) [ -f "$path" ] && [ ! -L "$path" ] ;;
        esac || fail "$path is not a $type"
        [ "$(stat -c %U:%G "$path")" = "$owner" ] || fail "$path owner $(stat -c %U:%G "$path")"
        [ "$(stat -c %a "$path")" = "$mode" ] || fail "$path mode $(stat -c %a "$path")"
    done <<'TABLE'
/var/lib/vardane-kx3-doorlock|dir|doorlock:doorlock|750
/var/lib/vardane-kx3-doorlock/Option.ini|file|doorlock:doorlock|640
/var/lib/vardane-kx3-doorlock/Client.db|file|doorlock:doorlock|640
TABLE
    # The new Option.ini: CR LF, no LockSystemCode, idle connections closed after 300 s.
    printf '[DoorlockOption]\r\nPortName=COM1\r\n\r\n[SysOption]\r\nDoorlockPortNo=8886\r\nAllowedClients=127.0.0.1\r\nIdleTimeoutSeconds=300\r\n' \
        | cmp -s - "$DATA_DIR/Option.ini" || { od -c "$DATA_DIR/Option.ini" >&2; fail "the new Option.ini"; }
    [ "$(sqlite3 "$DATA_DIR/Client.db" "select group_concat(name, ',') from (select name from sqlite_master where type = 'table' order by name)")" = T_IssueCardRecord,T_Room ] \
        || fail "Client.db lacks the schema"
    [ "$(sqlite3 "$DATA_DIR/Client.db" 'pragma journal_mode')" = wal ] || fail "Client.db is not in WAL mode"
    [ -z "$(find "$DATA_DIR" -name '.*')" ] || fail "temporary files left in $DATA_DIR: $(find "$DATA_DIR" -name '.*')"

    # The encoder library: the alternatives link beside the program, the simulator at 10.
    [ "$(readlink "$LIB_DIR/libCardWR.so")" = "/etc/alternatives/$PACKAGE-cardwr" ] || fail "libCardWR.so is not the alternatives link"
    [ "$(readlink -f "$LIB_DIR/libCardWR.so")" = "$LIB_DIR/libCardWR-sim.so" ] || fail "libCardWR.so does not lead to the simulator"
    update-alternatives --query "$PACKAGE-cardwr" | grep -qx 'Priority: 10' || fail "the simulator's priority is not 10"
    # Enabled for the next boot even though systemd does not run here.
    [ -L "/etc/systemd/system/multi-user.target.wants/$UNIT" ] || fail "the service is not enabled"

    echo "== the installed daemon as the service user, in the unit's sandbox, without the window package"
    NOTIFY_BASE=$(mktemp -d /run/doorlock-package-test.XXXXXX)
    chmod 0755 "$NOTIFY_BASE"
    CLEANUPS+=("rm -rf $NOTIFY_BASE")
    SANDBOX=1
    PORT=$(free_port)
    set_option "$DATA_DIR/Option.ini" SysOption DoorlockPortNo "$PORT"
    set_option "$DATA_DIR/Option.ini" DoorlockOption LockSystemCode AB12
    set_option "$DATA_DIR/Option.ini" DoorlockOption UseNativeDoorlockDb 1
    set_option "$DATA_DIR/Option.ini" DoorlockOption SaveDoorlockRecord 1
    start_service first "$DATA_DIR" doorlock "$PORT" "$DAEMON" --data-dir "$DATA_DIR"
    wait_for_line "$NOTIFY_MESSAGES" WATCHDOG=1 5 || fail "no WATCHDOG=1 within 5 s of a 2 s watchdog"
    local reply
    reply=$(client issue --building 01 --floor 02 --room 0101 --guest "张三" --register-id R1001 \
        --check-in "2026-12-16 14:00" --check-out "2026-12-18 12:00") || fail "issue: $reply"
    grep -qx 'ResultCode: 200' <<< "$reply" || fail "issue: $reply"
    reply=$(client read) || fail "read: $reply"
    grep -qx 'ResultCode: 200' <<< "$reply" || fail "read: $reply"
    stop_service_orderly first
    [ "$(sqlite3 "$DATA_DIR/Client.db" "select RoomNo, GuestName from T_IssueCardRecord")" = "01020101|张三" ] || fail "no issue record in Client.db (room key: building, floor, room)"
    # The service wrote its log into the data directory as doorlock, and nothing beside the daemon.
    ls "$DATA_DIR"/*.LOG > /dev/null 2>&1 || fail "no log in $DATA_DIR"
    [ -z "$(find "$DATA_DIR" ! -user doorlock)" ] || fail "files in $DATA_DIR not owned by doorlock: $(find "$DATA_DIR" ! -user doorlock)"
    [ "$(LC_ALL=C ls -A "$LIB_DIR")" = "$(printf 'libCardWR-sim.so\nlibCardWR.so\nvardane-kx3-doorlockd')" ] \
        || fail "files written beside the daemon: $(ls -A "$LIB_DIR")"

    echo "== install the window beside the server: $(basename "$window")"
    # What apt would do: install the window package and what it needs, and remove, replace or
    # break nothing (its Breaks names only the single package of old).
    local plan
    plan=$(apt-get install --simulate --no-install-recommends "$window" 2>&1) || { echo "$plan" >&2; fail "apt-get cannot install the window package"; }
    echo "$plan" | grep '^\(Inst\|Remv\|Conf\)' || true
    grep -q "^Inst $WINDOW_PACKAGE " <<< "$plan" || fail "apt-get would not install $WINDOW_PACKAGE"
    ! grep -q '^Remv ' <<< "$plan" || fail "installing the window package would remove packages"
    ! grep -q "^Inst $PACKAGE " <<< "$plan" || fail "installing the window package would replace $PACKAGE"
    dpkg -i "$window" || fail "dpkg -i of the window package"
    [ "$(package_state "$WINDOW_PACKAGE")" = installed ] || fail "the window's state after install: $(package_state "$WINDOW_PACKAGE")"
    [ "$(package_state)" = installed ] && [ "$(dpkg-query -W -f='${Version}' "$PACKAGE")" = "$version" ] \
        || fail "installing the window package changed the server package"
    [ -z "$(dpkg --verify "$PACKAGE")" ] || fail "installing the window changed the server's files: $(dpkg --verify "$PACKAGE")"
    [ -z "$(dpkg --audit)" ] || fail "dpkg --audit: $(dpkg --audit)"
    [ -x "$WINDOW_PROGRAM" ] && [ -f "/usr/share/applications/$PACKAGE.desktop" ] || fail "the window's files are not installed"

    echo "== the installed window program in service mode as the service user, in the unit's sandbox"
    start_service window "$DATA_DIR" doorlock "$PORT" "$WINDOW_PROGRAM" --service --data-dir "$DATA_DIR"
    reply=$(client read) || fail "read by the window program: $reply"
    grep -qx 'ResultCode: 200' <<< "$reply" || fail "read by the window program: $reply"
    stop_service_orderly window
    [ -z "$(find "$DATA_DIR" ! -user doorlock)" ] || fail "files in $DATA_DIR not owned by doorlock: $(find "$DATA_DIR" ! -user doorlock)"
    [ "$(LC_ALL=C ls -A "$LIB_DIR")" = "$(printf 'VardaneKX3Doorlock\nlibCardWR-sim.so\nlibCardWR.so\ntranslations\nvardane-kx3-doorlockd')" ] \
        || fail "files written beside the programs: $(ls -A "$LIB_DIR")"

    echo "== upgrade"
    local before_ini before_records
    before_ini=$(sha256sum < "$DATA_DIR/Option.ini")
    before_records=$(sqlite3 "$DATA_DIR/Client.db" 'select * from T_IssueCardRecord; select * from T_Room')
    # Both packages again at 99.0.0, the window depending on the server of that version.
    local window_depends
    window_depends=$(sed -n 's/^set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "\(.*\)")$/\1/p' "$BUILD_DIR/CPackConfig.cmake")
    [[ $window_depends == *"$PACKAGE (= $version)"* ]] || fail "CPackConfig.cmake: the window's Depends is '$window_depends'"
    window_depends=${window_depends//"$PACKAGE (= $version)"/"$PACKAGE (= 99.0.0)"}
    make_debs "$TMP/next" -D CPACK_PACKAGE_VERSION=99.0.0 -D "CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS=$window_depends" > /dev/null
    local next next_window
    next=$(deb_in "$TMP/next" "$PACKAGE")
    next_window=$(deb_in "$TMP/next" "$WINDOW_PACKAGE")
    [ "$(control_field "$next" Version)" = 99.0.0 ] && [ "$(control_field "$next_window" Version)" = 99.0.0 ] \
        || fail "the rebuilt packages' version"
    dpkg -i "$next" "$next_window" || fail "dpkg -i of the upgrade"
    [ "$(dpkg-query -W -f='${Version}' "$PACKAGE")" = 99.0.0 ] || fail "the server is not upgraded"
    [ "$(dpkg-query -W -f='${Version}' "$WINDOW_PACKAGE")" = 99.0.0 ] || fail "the window is not upgraded"
    [ "$(sha256sum < "$DATA_DIR/Option.ini")" = "$before_ini" ] || fail "the upgrade changed Option.ini"
    [ "$(sqlite3 "$DATA_DIR/Client.db" 'select * from T_IssueCardRecord; select * from T_Room')" = "$before_records" ] \
        || fail "the upgrade changed the card records"
    [ "$(stat -c %U:%G:%a "$DATA_DIR")" = doorlock:doorlock:750 ] || fail "the upgrade changed the data directory"
    [ "$(readlink -f "$LIB_DIR/libCardWR.so")" = "$LIB_DIR/libCardWR-sim.so" ] || fail "the upgrade lost the encoder link"
    # The upgraded program finds the card the first one wrote.
    start_service upgraded "$DATA_DIR" doorlock "$PORT" "$DAEMON" --data-dir "$DATA_DIR"
    reply=$(client read) || fail "read after the upgrade: $reply"
    grep -qx 'ResultCode: 200' <<< "$reply" || fail "read after the upgrade: $reply"
    stop_service_orderly upgraded

    echo "== remove"
    # The server cannot go while the window that needs it stays.
    ! dpkg -r "$PACKAGE" > "$TMP/refused" 2>&1 || fail "dpkg removed the server that the window package needs"
    [ "$(package_state)" = installed ] || fail "the refused removal left the server $(package_state)"
    dpkg -r "$WINDOW_PACKAGE" || fail "dpkg -r of the window package"
    [ "$(package_state "$WINDOW_PACKAGE")" != installed ] || fail "the window package is still installed"
    [ ! -e "$WINDOW_PROGRAM" ] && [ ! -e "/usr/share/applications/$PACKAGE.desktop" ] || fail "window files left after its removal"
    [ "$(package_state)" = installed ] && [ -z "$(dpkg --verify "$PACKAGE")" ] \
        || fail "removing the window package changed the server package: $(dpkg --verify "$PACKAGE")"
    [ "$(readlink -f "$LIB_DIR/libCardWR.so")" = "$LIB_DIR/libCardWR-sim.so" ] || fail "removing the window lost the encoder link"
    dpkg -r "$PACKAGE" || fail "dpkg -r"
    [ "$(package_state)" = config-files ] || fail "state after remove: $(package_state)"
    [ "$(sha256sum < "$DATA_DIR/Option.ini")" = "$before_ini" ] || fail "remove changed Option.ini"
    [ "$(sqlite3 "$DATA_DIR/Client.db" 'select * from T_IssueCardRecord; select * from T_Room')" = "$before_records" ] \
        || fail "remove changed the card records"
    ls "$DATA_DIR"/*.LOG > /dev/null 2>&1 || fail "remove deleted the log"
    [ ! -e "$LIB_DIR" ] || fail "$LIB_DIR left after remove: $(ls -A "$LIB_DIR")"
    ! update-alternatives --query "$PACKAGE-cardwr" > /dev/null 2>&1 || fail "the alternative is left after remove"

    echo "== purge"
    dpkg --purge "$WINDOW_PACKAGE" "$PACKAGE" || fail "dpkg --purge"
    [ "$(package_state)" = not-installed ] || fail "state after purge: $(package_state)"
    [ "$(package_state "$WINDOW_PACKAGE")" = not-installed ] || fail "the window's state after purge: $(package_state "$WINDOW_PACKAGE")"
    local left=()
    while read -r path; do
        [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
    done < <(owned_paths "$next" "$next_window")
    [ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"

    echo "== install on a data directory where the service user planted links to root's files"
    # The doorlock user outlives the purge; its folder is back, as a restore would bring it.
    # Option.ini is a link it made beforehand; the temporary file that postinst fills for
    # Client.db is swapped for a link the moment it appears, as a watching process would.
    install -d -o doorlock -g doorlock -m 0750 "$DATA_DIR"
    local roots="$NOTIFY_BASE/root-files" planter="$NOTIFY_BASE/planter"
    install -d -m 0755 "$roots"
    install -d -o doorlock -g doorlock -m 0755 "$planter"
    printf 'root settings\n' > "$roots/settings"
    chmod 0600 "$roots/settings"
    # Empty and readable: the case in which a card database would be written into it.
    : > "$roots/data"
    chmod 0644 "$roots/data"
    local root_files_before
    root_files_before=$(cd "$roots" && stat -c '%n %U:%G %a' settings data && sha256sum settings data)
    setpriv --reuid=doorlock --regid=doorlock --init-groups -- ln -s "$roots/settings" "$DATA_DIR/Option.ini"
    install -m 0755 "$HERE/plant-links.py" "$planter/plant-links.py"
    setpriv --reuid=doorlock --regid=doorlock --init-groups -- /usr/bin/python3 "$planter/plant-links.py" \
        "$DATA_DIR" '\.Client\.db\.[A-Za-z0-9]{6}' "$roots/data" "$planter/ready" "$planter/planted" &
    local planter_pid=$!
    CLEANUPS+=("kill $planter_pid 2> /dev/null; wait $planter_pid 2> /dev/null")
    wait_for_line "$planter/ready" ready 10 || fail "the link planter did not start"
    dpkg -i "$deb" || fail "dpkg -i on the planted data directory"
    kill "$planter_pid" 2> /dev/null || true
    wait "$planter_pid" 2> /dev/null || true
    [ "$(package_state)" = installed ] || fail "state after the install on planted links: $(package_state)"
    grep -q "^\.Client\.db\.[A-Za-z0-9]\{6\} -> $roots/data\$" "$planter/planted" 2> /dev/null \
        || fail "no link was planted in place of the temporary Client.db: $(cat "$planter/planted" 2> /dev/null)"
    [ "$(cd "$roots" && stat -c '%n %U:%G %a' settings data && sha256sum settings data)" = "$root_files_before" ] \
        || fail "root's files changed through the links: $(cd "$roots" && stat -c '%n %U:%G %a' settings data && sha256sum settings data)"
    [ "$(readlink "$DATA_DIR/Option.ini")" = "$roots/settings" ] || fail "the planted Option.ini link was replaced"
    dpkg --purge "$PACKAGE" || fail "dpkg --purge after the planted links"
    [ "$(cd "$roots" && stat -c '%n %U:%G %a' settings data && sha256sum settings data)" = "$root_files_before" ] \
        || fail "the purge changed root's files through the links"
    [ ! -e "$DATA_DIR" ] || fail "$DATA_DIR left after the purge"
    echo "the server alone, then the window beside it: install, service runs, upgrade, remove and purge passed"
}

# Runs a server command from extracted package files in ROOT as USER (empty: this user), as the
# unit runs the daemon, on a data directory of its own: ready on a listening port, the
# watchdog, a card issued and recorded, an orderly stop, a daily log, nothing written among
# the package's files; with the port in use, exit status 1 and never ready.
check_service_run() { # name root user program [argument...]; an argument DATA: the data directory
    local name=$1 root=$2 user=$3
    shift 3
    local data="$TMP/data-$name"
    local -a command=()
    local argument
    for argument; do
        if [ "$argument" = DATA ]; then
            command+=("$data")
        else
            command+=("$argument")
        fi
    done
    mkdir "$data"
    sqlite3 "$data/Client.db" < "$root/usr/share/$PACKAGE/Client.sql" > /dev/null
    PORT=$(free_port)
    printf '[DoorlockOption]\r\nLockSystemCode=AB12\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n[SysOption]\r\nDoorlockPortNo=%s\r\n' \
        "$PORT" > "$data/Option.ini"
    [ -z "$user" ] || chown -R "$user": "$data"
    local before="$TMP/files-before-$name"
    find "$root" | sort > "$before"

    start_service "$name" "$data" "$user" "$PORT" "${command[@]}"
    wait_for_line "$NOTIFY_MESSAGES" WATCHDOG=1 5 || fail "$name: no WATCHDOG=1 within 5 s of a 2 s watchdog"
    local reply
    reply=$(client issue --room 0101 --check-in "2026-12-16 14:00" --check-out "2026-12-18 12:00") || fail "$name: issue: $reply"
    grep -qx 'ResultCode: 200' <<< "$reply" || fail "$name: issue: $reply"
    stop_service_orderly "$name"
    [ "$(sqlite3 "$data/Client.db" "select RoomNo from T_IssueCardRecord")" = 0101 ] || fail "$name: no issue record in Client.db"
    ls "$data"/*.LOG > /dev/null 2>&1 || fail "$name: no log in the data directory"
    find "$root" | sort | diff -u "$before" - || fail "$name: files written among the package's files"

    # A port in use: the program ends with status 1 (so that systemd restarts it), never ready.
    python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", int(sys.argv[1]))); s.listen(1)
print("bound", flush=True); time.sleep(60)' "$PORT" > "$TMP/holder-$name.out" &
    local holder=$!
    CLEANUPS+=("kill $holder")
    wait_for_line "$TMP/holder-$name.out" bound 5 || fail "$name: could not hold port $PORT"
    launch_service "$name-port-in-use" "$data" "$user" "$PORT" "${command[@]}"
    local status=0
    wait "$SERVICE_PID" || status=$?
    SERVICE_PID=
    kill "$holder" 2> /dev/null || true
    wait "$holder" 2> /dev/null || true
    stop_service
    [ "$SERVICE_READY" = 0 ] || fail "$name: port in use: READY=1 all the same"
    [ "$status" -eq 1 ] || { cat "$SERVICE_OUTPUT" >&2; fail "$name: port in use: exit status $status, expected 1"; }
    [ -s "$SERVICE_OUTPUT" ] || fail "$name: port in use: nothing on standard error"
}

# The daemon from the server package's files alone, then the window program in service mode
# from both packages' files, each run by an unprivileged user (nobody when this runs as root)
# on a data directory of its own.
case_service() {
    need_tool sqlite3 sqlite3
    local server window
    server=$(the_deb "$PACKAGE")
    window=$(the_deb "$WINDOW_PACKAGE")
    local root="$TMP/root" user=""
    dpkg-deb -x "$server" "$root"
    # What postinst's update-alternatives makes.
    ln -s libCardWR-sim.so "$root$LIB_DIR/libCardWR.so"
    CLIENT=$root/usr/bin/doorlock-client
    if [ "$(id -u)" -eq 0 ]; then
        need_tool setpriv util-linux
        user=nobody
        chmod 0755 "$TMP"
    fi
    CLEANUPS+=("stop_service")

    check_service_run daemon "$root" "$user" "$root$DAEMON" --data-dir DATA
    echo "the daemon from the server package: ready on a listening port, card issued, orderly stop; port in use: status 1"

    dpkg-deb -x "$window" "$root"
    check_service_run window "$root" "$user" "$root$WINDOW_PROGRAM" --service --data-dir DATA
    echo "the window program with --service: ready on a listening port, card issued, orderly stop; port in use: status 1"
}

case "$CASE" in
    build) case_build ;;
    contents) case_contents ;;
    lintian) case_lintian ;;
    unit) case_unit ;;
    desktop) case_desktop ;;
    service) case_service ;;
    install) case_install ;;
    *) fail "unknown case $CASE" ;;
esac
