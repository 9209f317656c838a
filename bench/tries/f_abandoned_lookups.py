#!/usr/bin/env python3
"""A hosts-file name while lookups nobody waits for hang on the name server.
COUNT clients ask for slowNN.test (ns.py answers them only after DELAY_MS,
longer than the resolver waits) and leave at once; then a client asks for
"localhost 7" (from /etc/hosts) and times its "OK!". Repeated ROUNDS times,
PAUSE_S apart, each round with fresh names. LEAVE is how the clients go:
"reset" (the default), "end", an orderly close, which the relay cannot
tell from a client that only ended its side and still reads the answer, or
"wait": they stay, waiting for their answer.
Usage: inns.sh python3 f_abandoned_lookups.py BINARY [COUNT] [ROUNDS] [DELAY_MS] [PAUSE_S] [LEAVE]"""
import socket, struct, sys, time
from common import *

binary = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 16
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
delay = int(sys.argv[4]) if len(sys.argv) > 4 else 600000
pause = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
leave = sys.argv[6] if len(sys.argv) > 6 else "reset"
relay = start_relay(binary); nslog = start_name_server(delay); start_echo(7)

def queries(prefix="slow"):
    return sum(1 for line in open(nslog) if f" recv {prefix}" in line)

started = time.monotonic()
staying = []
for r in range(rounds):
    if r:
        time.sleep(max(0.0, started + r * pause - time.monotonic()))
    before = queries()
    for i in range(count):
        s = greeted()
        asked = f"slow{r:02d}{i:02d}.test"
        s.sendall(f"{asked} 7\r\n".encode())
        deadline = time.monotonic() + 10  # its lookup is under way
        while queries(asked) == 0 and time.monotonic() < deadline:
            time.sleep(0.005)
        if leave == "wait":
            staying.append(s)
            continue
        if leave == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    t = time.monotonic()
    s, _ = tunnel("localhost", 7, 30)
    took = (time.monotonic() - t) * 1000
    s.close()
    print(f"round {r + 1} at +{time.monotonic() - started:.1f} s: {count} more abandoned lookups ({leave}) "
          f"({queries() - before} queries seen), "
          f"'localhost 7' answered OK! after {took:.1f} ms")
