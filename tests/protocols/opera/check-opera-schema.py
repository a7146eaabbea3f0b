#!/usr/bin/env python3
"""Checks the bodies the OPERA tests make against Oracle's Swagger document with a JSON Schema
validator (Draft 4, the definitions of the document, "#/definitions/..." references resolved).

Usage: check-opera-schema.py SWAGGER (--program PROGRAM | --samples FILE)

The samples, from PROGRAM's output or FILE, are lines "DEFINITION<TAB>valid|invalid<TAB>NAME<TAB>JSON".
An answer's date-times must be RFC 3339 with their offset; a request's format is left to the
reader (OPERA sends local times without one). Every valid answer, broken on purpose, must then
fail, so that the check is known to be able to fail. Exit 0 when every body is as marked, 1
with one line per fault otherwise.
"""
import argparse
import copy
import datetime
import json
import re
import subprocess
import sys

import jsonschema

RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")
ANSWERS = ("roomKeysOutboundDetails", "exceptionDetailType")

CHECKER = jsonschema.FormatChecker(formats=())


@CHECKER.checks("date-time")
def is_date_time(value):
    if not isinstance(value, str):
        return True
    if not RFC3339.match(value):
        return False
    try:
        datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    except ValueError:
        return False
    return True


# Ways to break an answer, each of which the schema must catch.
BREAKS = {
    "roomKeysOutboundDetails": [
        ("no keyCreationTime", lambda a: a.pop("keyCreationTime")),
        ("responseCode XX", lambda a: a.__setitem__("responseCode", "XX")),
        ("end without offset", lambda a: a.__setitem__("keyValidityEnd", "2027-01-06 12:00")),
        ("card number a number", lambda a: a.__setitem__("keyTrack", [{"keyTrack2": 5}])),
    ],
    "exceptionDetailType": [
        ("status as text", lambda a: a.__setitem__("status", str(a.get("status")))),
    ],
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("swagger")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--program")
    source.add_argument("--samples")
    args = parser.parse_args()

    with open(args.swagger, encoding="utf-8") as f:
        definitions = json.load(f)["definitions"]
    if args.program:
        text = subprocess.run([args.program], check=True, capture_output=True, text=True, encoding="utf-8").stdout
    else:
        with open(args.samples, encoding="utf-8") as f:
            text = f.read()

    validators = {}

    def validator(name):
        if name not in validators:
            schema = {"definitions": definitions, "$ref": "#/definitions/" + name}
            jsonschema.Draft4Validator.check_schema(schema)
            validators[name] = jsonschema.Draft4Validator(schema,
                                                          format_checker=CHECKER if name in ANSWERS else None)
        return validators[name]

    faults, seen = [], set()
    for number, line in enumerate(text.splitlines(), 1):
        definition, marked, name, body = line.split("\t", 3)
        if definition not in definitions:
            faults.append(f"line {number}: no definition {definition}")
            continue
        document = json.loads(body)
        errors = [e.message for e in validator(definition).iter_errors(document)]
        seen.add((definition, marked))
        if marked == "valid" and errors:
            faults.append(f"{definition} {name}: {errors[0]}")
        elif marked == "invalid" and not errors:
            faults.append(f"{definition} {name}: the schema accepts what should be refused")
        if marked == "valid" and not errors:
            for what, breaking in BREAKS.get(definition, []):
                broken = copy.deepcopy(document)
                breaking(broken)
                if validator(definition).is_valid(broken):
                    faults.append(f"{definition} {name}: broken ({what}), it still passes the check")
    for expected in [(d, "valid") for d in ANSWERS] + [("roomKeysOutbound", "valid"), ("roomKeysOutbound", "invalid")]:
        if args.program and expected not in seen:
            faults.append(f"no {expected[1]} {expected[0]} among the samples")
    for fault in faults:
        print(fault)
    print(f"{len(text.splitlines())} bodies checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
