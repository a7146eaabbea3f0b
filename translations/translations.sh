#!/bin/sh
# The windows' translations against the code: every text of the windows (tr(), translate()
# and Translated() calls, QT_TRANSLATE_NOOP marks in ui/) must stand in each
# .ts file with a finished translation that holds no CJK character.
#   translations.sh check LUPDATE   reads the code into copies of the .ts files and fails on
#                                   any text without a finished translation (a test)
#   translations.sh update LUPDATE  adds new texts of the code to the .ts files themselves
set -eu
mode=$1
lupdate=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
options="-source-language zh_CN -target-language en_US -locations none -no-obsolete -tr-function-alias translate+=Translated -extensions cpp,h -silent"

if [ "$mode" = update ]; then
    # shellcheck disable=SC2086
    "$lupdate" $options "$root/ui" -ts "$here"/*.ts
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for ts in "$here"/*.ts; do
    copy="$work/$(basename "$ts")"
    cp "$ts" "$copy"
    # shellcheck disable=SC2086
    "$lupdate" $options "$root/ui" -ts "$copy" >/dev/null
    python3 - "$copy" "$(basename "$ts")" <<'PY' || status=1
import re, sys, xml.etree.ElementTree as ET
path, name = sys.argv[1], sys.argv[2]
problems = []
for context in ET.parse(path).getroot().iter("context"):
    where = context.findtext("name")
    for message in context.iter("message"):
        source = message.findtext("source")
        translation = message.find("translation")
        text = translation.text or ""
        if translation.get("type") in ("unfinished", "vanished", "obsolete") or not text:
            problems.append(f"{where}: not translated: {source!r}")
        elif re.search("[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]", text):
            problems.append(f"{where}: CJK in the translation of {source!r}: {text!r}")
for problem in problems:
    print(f"{name}: {problem}")
sys.exit(1 if problems else 0)
PY
done
exit $status
