#!/usr/bin/env python3
"""Lookups nobody waits for any more. Each round, 16 clients ask for names
that ns.py never answers (silentNN.test) and leave as soon as they have
asked; 0.3 s later a client asks for "localhost 7", a name from the hosts
file, and times its request line to "OK!". A first round without the
silent names gives the plain figure. glibc waits 10 s for a silent name
(inns.sh's resolv.conf). Rounds follow each other every PERIOD_S seconds.
Usage: inns.sh python3 g_abandoned_lookups.py BINARY [ROUNDS] [PERIOD_S]"""
import socket, sys, time
from common import *

binary = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 4
period = float(sys.argv[3]) if len(sys.argv) > 3 else 4.0
start_relay(binary); nslog = start_name_server(3000); start_echo(7)

def hosts_name_ms():
    s = greeted()
    t = time.monotonic()
    s.sendall(b"localhost 7\r\n")
    read_until(s, b"OK!", 30)
    ms = (time.monotonic() - t) * 1000
    s.close()
    return ms

print(f"hosts-file name, nothing else asked: {hosts_name_ms():.1f} ms")
serial = 0
for r in range(1, rounds + 1):
    began = time.monotonic()
    for i in range(16):
        s = greeted()
        s.sendall(f"silent{serial:04d}.test 7\r\n".encode())
        serial += 1
        s.close()
    time.sleep(0.3)
    ms = hosts_name_ms()
    print(f"round {r}: 16 clients asked for silent names and left; then the hosts-file name took {ms:,.1f} ms")
    time.sleep(max(0.0, period - (time.monotonic() - began)))
asked = sum(1 for line in open(nslog) if " recv silent" in line)
print(f"the name server saw {asked} queries for the silent names")
