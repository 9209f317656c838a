#!/usr/bin/env python3
"""Slots: 100 clients connect, are greeted and never send a request line;
1 s later a 101st connects: greeted or refused? With WAIT_S (e.g. 62): what
the 100 idle ones have received after the greeting once WAIT_S seconds have
passed since the first greeting, whether they were closed, and whether a
client connecting then is greeted.
Usage: inns.sh python3 d_slots.py BINARY [WAIT_S]"""
import collections, sys, time
from common import *

binary = sys.argv[1]
wait_s = float(sys.argv[2]) if len(sys.argv) > 2 else 0
relay = start_relay(binary)

def classify(s, timeout=2.0):
    buf = b""; s.settimeout(timeout); closed = False
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            d = s.recv(4096)
            if not d: closed = True; break
            buf += d
            if PROMPT in buf: break
    except socket.timeout: pass
    except OSError as e: return f"error {e.__class__.__name__}", buf
    what = "greeted" if PROMPT in buf else ("refused" if b"Too many" in buf else "other")
    return what + (" and closed" if closed else ""), buf

t0 = time.monotonic()
idle = [greeted() for _ in range(100)]
print(f"build: {binary}\n100 clients greeted in {time.monotonic() - t0:.2f} s; relay fds {fd_count(relay.pid)}")
time.sleep(max(0, t0 + 1 - time.monotonic()))
s101 = socket.create_connection(RELAY, timeout=5)
what, buf = classify(s101)
print(f"101st at {time.monotonic() - t0:.1f} s: {what}: {buf!r}")
s101.close()
if wait_s:
    time.sleep(max(0, t0 + wait_s - time.monotonic()))
    outcomes = collections.Counter()
    for s in idle:
        s.setblocking(False); buf = b""; closed = False
        try:
            while True:
                d = s.recv(4096)
                if not d: closed = True; break
                buf += d
        except BlockingIOError: pass
        except OSError as e: buf += f"<{e.__class__.__name__}>".encode()
        outcomes[(buf, closed)] += 1
    print(f"after {time.monotonic() - t0:.1f} s, the 100 idle clients:")
    for (buf, closed), count in outcomes.items():
        print(f"  {count} received {buf!r}, {'closed' if closed else 'still open'}")
    s = socket.create_connection(RELAY, timeout=5)
    what, buf = classify(s)
    print(f"a client connecting at {time.monotonic() - t0:.1f} s: {what}")
    s.close()
for s in idle: s.close()
