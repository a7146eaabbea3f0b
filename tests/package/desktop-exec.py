#!/usr/bin/env python3
"""Prints the Exec= command line of a desktop entry as its arguments, one per line ended by
a zero byte, decoded as a desktop environment does: first the string escapes of the key
file (\\s \\n \\t \\r \\\\), then the Exec key's quoting (double quotes, in which \\", \\`,
\\$ and \\\\ stand for the character). Exits 1 on a malformed value."""
import sys


def unescape_string(value):
    out, i = [], 0
    table = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value) and value[i + 1] in table:
            out.append(table[value[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_exec(command):
    args, current, in_arg, i = [], [], False, 0
    while i < len(command):
        c = command[i]
        if c == " ":
            if in_arg:
                args.append("".join(current))
                current, in_arg = [], False
            i += 1
        elif c == '"':
            in_arg = True
            i += 1
            while True:
                if i >= len(command):
                    raise ValueError("unterminated quote")
                c = command[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\":
                    if i + 1 >= len(command) or command[i + 1] not in '"`$\\':
                        raise ValueError(f"bad escape at {i}")
                    current.append(command[i + 1])
                    i += 2
                else:
                    current.append(c)
                    i += 1
        else:
            if c in "\\\"'><~|&;$*?#()`\t\n":
                raise ValueError(f"reserved character {c!r} outside quotes")
            in_arg = True
            current.append(c)
            i += 1
    if in_arg:
        args.append("".join(current))
    return args


def main():
    exec_value = None
    group = None
    with open(sys.argv[1], encoding="utf-8") as entry:
        for line in entry:
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and line.startswith("Exec="):
                exec_value = line[len("Exec="):]
    if exec_value is None:
        sys.exit("no Exec key")
    try:
        args = split_exec(unescape_string(exec_value))
    except ValueError as error:
        sys.exit(f"Exec: {error}")
    sys.stdout.write("".join(arg + "\0" for arg in args))


if __name__ == "__main__":
    main()
