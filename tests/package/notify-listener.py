#!/usr/bin/env python3
"""Stands in for the service manager's notify socket: binds SOCKET (a unix datagram socket
that any user may send to) and appends each message to LOG, one line per assignment, until
it is killed or SECONDS have passed. With PORT, the moment READY=1 arrives it also tries to
connect to that port on 127.0.0.1 and logs PORT_AT_READY=accepted or PORT_AT_READY=refused."""
import os
import socket
import sys
import time


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def main():
    path, log_path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    port = int(sys.argv[4]) if len(sys.argv) > 4 else None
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
            lines = data.decode("utf-8", "replace").splitlines()
            if port is not None and "READY=1" in lines:
                lines.insert(0, "PORT_AT_READY=" + ("accepted" if accepts(port) else "refused"))
            for line in lines:
                log.write(line + "\n")
            log.flush()


if __name__ == "__main__":
    main()
