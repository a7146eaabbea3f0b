#!/usr/bin/python3
"""Plays a service user who plants links: watches DIR and, as soon as a file whose name
matches PATTERN appears there (a temporary file that a package script is about to fill,
chown or chmod), replaces it with a symbolic link to TARGET. Writes "ready" to READY once it
watches, and one line per link planted to LOG. Runs until it is killed.

    plant-links.py DIR PATTERN TARGET READY LOG
"""
import ctypes
import os
import re
import struct
import sys

IN_CREATE = 0x100
IN_MOVED_TO = 0x80


def main():
    directory, pattern, target, ready, log = sys.argv[1:]
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), IN_CREATE | IN_MOVED_TO) < 0:
        sys.exit(f"inotify: {os.strerror(ctypes.get_errno())}")
    with open(ready, "w") as f:
        f.write("ready\n")
    wanted = re.compile(pattern)
    planted = set()
    header = struct.Struct("iIII")
    while True:
        data = os.read(fd, 65536)
        offset = 0
        while offset < len(data):
            _, _, _, length = header.unpack_from(data, offset)
            offset += header.size
            name = data[offset:offset + length].rstrip(b"\0").decode(errors="replace")
            offset += length
            if name in planted or not wanted.fullmatch(name):
                continue
            planted.add(name)
            path = os.path.join(directory, name)
            try:
                os.unlink(path)
            except OSError:
                pass
            try:
                os.symlink(target, path)
            except OSError as error:
                with open(log, "a") as f:
                    f.write(f"{name}: {error}\n")
                continue
            with open(log, "a") as f:
                f.write(f"{name} -> {target}\n")


if __name__ == "__main__":
    main()
