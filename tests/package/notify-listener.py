#!/usr/bin/env python3
"""Stands in for the service manager's notify socket: binds SOCKET (a unix datagram socket
that any user may send to) and appends each message to LOG, one line per assignment, until
it is killed or SECONDS have passed."""
import os
import socket
import sys
import time


def main():
    path, log_path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    # The service runs as its own user: it must be able to send here.
    os.chmod(path, 0o666)
    deadline = time.monotonic() + seconds
    with open(log_path, "a", encoding="utf-8", errors="replace") as log:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            sock.settimeout(left)
            try:
                data = sock.recv(4096)
            except socket.timeout:
                return
            for line in data.decode("utf-8", "replace").splitlines():
                log.write(line + "\n")
            log.flush()


if __name__ == "__main__":
    main()
