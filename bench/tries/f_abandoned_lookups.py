#!/usr/bin/env python3
"""A hosts-file name while lookups nobody waits for hang on the name server.
COUNT clients ask for slowNN.test (ns.py answers them only after DELAY_MS,
longer than the resolver waits) and leave at once; then a client asks for
"localhost 7" (from /etc/hosts) and times its "OK!". Repeated ROUNDS times,
PAUSE_S apart, each round with fresh names. LEAVE is how the clients go:
"reset" (the default), "end", an orderly close, which the relay cannot
tell from a client that only ended its side and still reads the answer, or
"wait": they stay, waiting for their answer. FROM is how many addresses
they come from, taking turns: 0 (the default) is 127.0.0.1, the hosts-file
name's own client; N is 127.0.0.2 to 127.0.0.N+1. Clients the relay turns
away (past its sessions) are counted and ask nothing.
Usage: inns.sh python3 f_abandoned_lookups.py BINARY [COUNT] [ROUNDS] [DELAY_MS] [PAUSE_S] [LEAVE] [FROM]"""
import socket, struct, sys, time
from common import *

binary = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 16
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
delay = int(sys.argv[4]) if len(sys.argv) > 4 else 600000
pause = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
leave = sys.argv[6] if len(sys.argv) > 6 else "reset"
sources = int(sys.argv[7]) if len(sys.argv) > 7 else 0
relay = start_relay(binary); nslog = start_name_server(delay); start_echo(7)

def queries(prefix="slow"):
    return sum(1 for line in open(nslog) if f" recv {prefix}" in line)

def threads():
    with open(f"/proc/{relay.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

started = time.monotonic()
staying = []
for r in range(rounds):
    if r:
        time.sleep(max(0.0, started + r * pause - time.monotonic()))
    before = queries()
    turned = 0
    for i in range(count):
        source = f"127.0.0.{2 + i % sources}" if sources else None
        try:
            s = greeted(source=source)
        except (EOFError, TimeoutError, ConnectionError):
            turned += 1
            continue
        asked = f"slow{r:02d}{i:03d}.test"
        s.sendall(f"{asked} 7\r\n".encode())
        # Its lookup is under way, or (past the workers' places) waits in
        # the relay's queue, which the name server cannot see.
        deadline = time.monotonic() + 0.1
        while queries(asked) == 0 and time.monotonic() < deadline:
            time.sleep(0.005)
        if leave == "wait":
            staying.append(s)
            continue
        if leave == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    hung_threads = threads()
    t = time.monotonic()
    try:
        s, _ = tunnel("localhost", 7, 30)
        s.close()
        answer = f"answered OK! after {(time.monotonic() - t) * 1000:.1f} ms"
    except (EOFError, TimeoutError, ConnectionError) as e:
        answer = f"not tunnelled after {(time.monotonic() - t) * 1000:.1f} ms: {e}"
    print(f"round {r + 1} at +{time.monotonic() - started:.1f} s: {count} more abandoned lookups ({leave}, "
          f"from {sources or 'the same address'}{' addresses' if sources else ''}, {turned} turned away) "
          f"({queries() - before} queries seen), relay threads {hung_threads}, "
          f"'localhost 7' {answer}")
