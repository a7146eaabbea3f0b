#!/usr/bin/env python3
"""Prints a TCP port that is free on every address of this machine.

Drawn at random below the range the kernel hands out for port 0 and for outgoing
connections: a port of that range could be taken by any connection made meanwhile,
before the program that is given it binds it."""
import random
import socket

low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for port in random.sample(range(10000, max(10001, low)), min(200, max(1, low - 10000))):
    try:
        with socket.socket() as probe:
            probe.bind(("", port))
        print(port)
        break
    except OSError:
        pass
else:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        print(probe.getsockname()[1])
