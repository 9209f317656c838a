#!/usr/bin/env python3
"""Lookups at once: N (default 20) greeted sessions ask for N different slow
names (slow01.test .. slowN.test, each answered after 3 s) at the same moment.
Counts the queries (and distinct names) the name server has received before
it sent its first answer, the most names waiting for an answer at any time,
and how long until every session has its "OK!".
Usage: inns.sh python3 b_many_lookups.py BINARY [N] [LIMIT_S]"""
import sys, threading, time
from common import *

binary = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 20
limit = float(sys.argv[3]) if len(sys.argv) > 3 else 60
relay = start_relay(binary); nslog = start_name_server(3000); start_echo(7)
clients = [greeted() for _ in range(n)]
barrier = threading.Barrier(n)
done = [None] * n
def ask(i):
    barrier.wait()
    clients[i].sendall(f"slow{i + 1:02d}.test 7\r\n".encode())
    try:
        read_until(clients[i], OK, limit)
        done[i] = time.monotonic()
    except Exception as e:
        done[i] = e
threads = [threading.Thread(target=ask, args=(i,)) for i in range(n)]
t0 = time.monotonic()
for t in threads: t.start()
for t in threads: t.join()
for c in clients: c.close()
time.sleep(0.2)
events = [l.split() for l in open(nslog)]
first_sent = next(i for i, e in enumerate(events) if e[1] == "sent")
before = [e for e in events[:first_sent] if e[1] == "recv"]
waiting, most = set(), 0
for e in events:
    key = (e[2], e[3])
    if e[1] == "recv": waiting.add(key)
    else: waiting.discard(key)
    most = max(most, len({k[0] for k in waiting}))
ok = [d for d in done if isinstance(d, float)]
print(f"build: {binary}")
print(f"{n} sessions asked at once; queries received before the first answer: {len(before)} "
      f"({len({e[2] for e in before})} distinct names; types {sorted({e[3] for e in before})})")
print(f"most names waiting for an answer at once: {most}")
print(f"queries in all: {sum(e[1] == 'recv' for e in events)}")
print(f"{len(ok)} of {n} got OK!; all done {max(ok) - t0:.3f} s after asking" if ok else "none got OK!")
errs = [d for d in done if not isinstance(d, float)]
if errs: print("failures:", errs[:3])
print("per-session seconds to OK!:", " ".join(f"{d - t0:.2f}" if isinstance(d, float) else "x" for d in done))
