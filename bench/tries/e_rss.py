#!/usr/bin/env python3
"""Resident memory of the relay over many short sessions. Each session:
connect, greeting, "127.0.0.1 7", "OK!", one byte sent and echoed, close.
WORKERS processes run them in chunks of 100; after every 10,000 the loop
waits until the relay holds no more descriptors than after a warm-up of
100 sessions (bounded at 15 s), rests 1 s, and reads VmRSS (and VmHWM).
Bounded by TOTAL sessions and LIMIT_S seconds.
Usage: inns.sh python3 e_rss.py BINARY [TOTAL] [WORKERS] [LIMIT_S]"""
import multiprocessing as mp, sys, time
from common import *

STEP, CHUNK = 10000, 100

def chunk(n):
    failures = 0
    for _ in range(n):
        try:
            s = socket.create_connection(RELAY, timeout=10)
            buf = read_until(s, PROMPT)
            s.sendall(b"127.0.0.1 7\r\n")
            buf = read_until(s, OK, buf=b"")
            rest = buf.split(OK, 1)[1]
            s.sendall(b"x")
            if rest != b"x":
                read_until(s, b"x", buf=rest)
            s.close()
        except Exception:
            failures += 1
            try: s.close()
            except Exception: pass
    return failures

if __name__ == "__main__":
    binary = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    limit = float(sys.argv[4]) if len(sys.argv) > 4 else 900
    relay = start_relay(binary); start_echo(7)
    time.sleep(1)
    rss0 = rss_kb(relay.pid)
    # The toolkit opens a few eventfds of its own with the first sessions:
    # the resting count of descriptors is read after a warm-up of 100.
    warm = chunk(100); time.sleep(1)
    fds0 = fd_count(relay.pid)
    print(f"build: {binary}\nat start: VmRSS {rss0} kB; after 100 warm-up sessions ({warm} failed, not counted): "
          f"VmRSS {rss_kb(relay.pid)} kB, {fds0} descriptors; {workers} workers", flush=True)
    t0 = time.monotonic(); done = failed = 0
    with mp.Pool(workers) as pool:
        while done < total and time.monotonic() - t0 < limit:
            ts = time.monotonic()
            failed += sum(pool.imap_unordered(chunk, [CHUNK] * (STEP // CHUNK)))
            done += STEP
            rate = STEP / (time.monotonic() - ts)
            settle = time.monotonic() + 15
            while fd_count(relay.pid) > fds0 and time.monotonic() < settle:
                time.sleep(0.05)
            time.sleep(1)
            print(f"{done:7d} sessions ({failed} failed) {time.monotonic() - t0:7.1f} s, {rate:5.0f}/s: "
                  f"VmRSS {rss_kb(relay.pid)} kB, VmHWM {rss_kb(relay.pid, 'VmHWM:')} kB, "
                  f"descriptors {fd_count(relay.pid)}", flush=True)
    print(f"relay still running: {relay.poll() is None}")
