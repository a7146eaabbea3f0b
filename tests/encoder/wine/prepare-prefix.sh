#!/bin/sh
# Makes the Wine prefix that the Wine tests share, once per build folder: a new prefix takes
# Wine many seconds, a prepared one a fraction of that.
set -eu
prefix=$1
[ -f "$prefix/system.reg" ] && exit 0
rm -rf "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine wineboot --init
# wineboot returns before Wine has written the prefix out; the server ends once it has.
wineserver --wait || true
test -f "$prefix/system.reg"
