#!/usr/bin/env python3
"""Echo delay of one tunnelled session while another waits for a slow name.
Session 1 is tunnelled to the echo server 127.0.0.1:7 and sends one byte every
100 ms for RUN_S seconds, timing each echo (bytes are matched in order).
At 2 s, session 2 asks for slow.test 7, which ns.py answers after 3 s.
At 3 s a third client connects and times its greeting.
Reports the worst and median echo delay of the bytes sent while session 2
waited (from its request line to its "OK!"), and of all the others.
Usage: inns.sh python3 a_echo_delay.py BINARY [RUN_S]"""
import statistics, sys, threading, time
from common import *

binary = sys.argv[1]
run_s = float(sys.argv[2]) if len(sys.argv) > 2 else 14.0
relay = start_relay(binary); nslog = start_name_server(3000); start_echo(7)

s1, rest = tunnel("127.0.0.1", 7)
assert rest == b""
sent, got = [], []
def receiver():
    s1.settimeout(30)
    while len(got) < n_total:
        data = s1.recv(4096)
        if not data:
            break
        now = time.monotonic()
        got.extend([now] * len(data))
n_total = int(run_s * 10)
rt = threading.Thread(target=receiver); rt.start()

session2 = {}
def second():
    s2 = greeted()
    session2["asked"] = time.monotonic()
    s2.sendall(b"slow.test 7\r\n")
    buf = read_until(s2, TRYING, 30)
    session2["trying"] = time.monotonic()
    try:
        read_until(s2, b"OK!", 30, buf)
        session2["ok"] = time.monotonic()
    except Exception as e:
        session2["error"] = repr(e); session2["ok"] = time.monotonic()
    s2.close()

newcomer = {}
def third():
    t = time.monotonic()
    s3 = greeted(30)
    newcomer["greeting"] = time.monotonic() - t
    s3.close()

t0 = time.monotonic()
t2 = threading.Thread(target=second)
t3 = threading.Thread(target=third)
for i in range(n_total):
    due = t0 + i * 0.1
    if i == 20:
        t2.start()
    if i == 30:
        t3.start()
    time.sleep(max(0.0, due - time.monotonic()))
    sent.append(time.monotonic())
    s1.sendall(bytes([65 + i % 26]))
t2.join(); t3.join(); rt.join()
s1.close()

delays = [(g - s) * 1000 for s, g in zip(sent, got)]
a, ok = session2["asked"], session2["ok"]
inside = [d for s, d in zip(sent, delays) if a <= s <= ok]
outside = [d for s, d in zip(sent, delays) if not (a <= s <= ok)]
queries = [l.split() for l in open(nslog)]
print(f"build: {binary}")
print(f"session 2: request at {a - t0:.3f} s, 'Trying' after {session2['trying'] - a:.3f} s, "
      f"'OK!' after {ok - a:.3f} s {session2.get('error', '')}")
print(f"name server saw for slow.test: " + ", ".join(f"{q[1]} {q[3]} at +{float(q[0]) - (a - t0 + t0) :.3f}s" for q in queries if q[2] == "slow.test"))
print(f"a new client connecting 1 s into the lookup was greeted after {newcomer['greeting'] * 1000:.1f} ms")
print(f"echoes: {len(got)} of {len(sent)} bytes came back")
print(f"during session 2's lookup ({len(inside)} bytes): worst {max(inside):.1f} ms, median {statistics.median(inside):.1f} ms")
print(f"outside it ({len(outside)} bytes): worst {max(outside):.1f} ms, median {statistics.median(outside):.1f} ms")
print("delays ms in order:", " ".join(f"{d:.0f}" for d in delays))
