#!/bin/sh
# The layering check on a copy of the sources: it passes on the tree as it is, and fails, naming
# the file, on an include planted upwards (the platform including the server) and on a circle
# between two folders.
set -eu
src=$1
check="$src/scripts/check-layers.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
copy() {
    rm -rf "$tmp/tree"
    mkdir "$tmp/tree"
    (cd "$src" && git ls-files -z -- '*.h' '*.cpp' '*.c' | xargs -0 cp --parents -t "$tmp/tree")
}
fail() { echo "check-layers-test: $*" >&2; exit 1; }

copy
python3 "$check" "$tmp/tree" > "$tmp/out" 2>&1 || fail "the tree itself breaks its layers: $(cat "$tmp/out")"

printf '#include "server/DoorlockServerUnit.h"\n' >> "$tmp/tree/platform/DateTimeUnit.cpp"
if python3 "$check" "$tmp/tree" > "$tmp/out" 2>&1; then fail "an upward include passed"; fi
grep -q '^platform/DateTimeUnit.cpp: includes server/DoorlockServerUnit.h' "$tmp/out" ||
    fail "the upward include was not named: $(cat "$tmp/out")"

copy
printf '#include "tests/support/TestSupport.h"\n' >> "$tmp/tree/cards/CardDeskUnit.cpp"
if python3 "$check" "$tmp/tree" > "$tmp/out" 2>&1; then fail "test code included by the cards passed"; fi
grep -q '^cards/CardDeskUnit.cpp: includes tests/support/TestSupport.h' "$tmp/out" || fail "$(cat "$tmp/out")"

# The platform including the settings, which include the platform: a circle.
copy
printf '#include "config/OptionUnit.h"\n' >> "$tmp/tree/platform/LogFileUnit.cpp"
if python3 "$check" "$tmp/tree" > "$tmp/out" 2>&1; then fail "a circle passed"; fi
grep -q '^include circle between the folders config/, platform/' "$tmp/out" || fail "$(cat "$tmp/out")"
echo "check-layers-test: passed"
