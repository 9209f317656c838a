#!/usr/bin/env python3
"""Floods under a descriptor limit: the relay runs under `prlimit --nofile=LIMIT`
(default 1024) while its open descriptors are sampled every 100 ms.
  bad N:    N clients each send an empty request line, get "Bad address name!"
            and keep their sockets open; then 3 new clients: greeted how soon?
  turned N: 100 sessions tunnelled to the echo server, then N clients turned
            away and kept open; then one session ends and a new client is
            greeted and tunnelled: how soon?
  burst N R: N clients connect at once, R rounds: how many greeted or turned
            away within 2 s, and the kernel's ListenOverflows over each round.
Usage: inns.sh python3 f_floods.py BINARY MODE N [ROUNDS] [LIMIT]"""
import resource, selectors, subprocess, sys, threading, time
from common import *

binary, mode, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
limit = int(sys.argv[5]) if len(sys.argv) > 5 else 1024
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=work, XDG_CONFIG_HOME=work, XDG_RUNTIME_DIR=work)
relay = start(["prlimit", f"--nofile={limit}", binary], os.path.join(work, "relay.log"), env=env)
wait_port(23)
most = [0]
stop = threading.Event()
def sample():
    while not stop.is_set():
        try: most[0] = max(most[0], fd_count(relay.pid))
        except OSError: pass
        time.sleep(0.1)
threading.Thread(target=sample, daemon=True).start()
print(f"build: {binary}; limit {limit}; relay fds at start {fd_count(relay.pid)}")

def answer(s, timeout=10.0):
    """'greeted' or 'refused' (or what else came), and the seconds it took."""
    t = time.monotonic(); buf = b""; s.settimeout(timeout)
    try:
        while PROMPT not in buf and b"Too many connections" not in buf:
            d = s.recv(4096)
            if not d: return f"closed after {buf!r}", time.monotonic() - t
            buf += d
    except OSError as e: return f"{e.__class__.__name__} after {buf!r}", time.monotonic() - t
    return ("greeted" if PROMPT in buf else "refused"), time.monotonic() - t

def listen_overflows():
    out = subprocess.run(["nstat", "-az", "TcpExtListenOverflows"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("TcpExtListenOverflows"): return int(line.split()[1])
    return -1

def new_clients(k=3):
    for i in range(k):
        t = time.monotonic()
        s = socket.create_connection(RELAY, timeout=10)
        what, took = answer(s)
        print(f"  new client {i + 1}: {what} in {1000 * (time.monotonic() - t):.1f} ms")
        s.close()

kept = []
if mode == "bad":
    t0 = time.monotonic()
    for i in range(n):
        try:
            s = socket.create_connection(RELAY, timeout=10); read_until(s, PROMPT)
            s.sendall(b"\r\n"); read_until(s, b"Bad address name!")
            kept.append(s)
        except (OSError, TimeoutError, EOFError) as e:
            print(f"  client {i}: {e}"); break
    print(f"{len(kept)} bad requests answered and kept open in {time.monotonic() - t0:.2f} s; relay fds {fd_count(relay.pid)}")
    new_clients()
elif mode == "turned":
    start_echo()
    sessions = [tunnel("127.0.0.1", 7)[0] for _ in range(100)]
    print(f"100 sessions tunnelled; relay fds {fd_count(relay.pid)}")
    t0 = time.monotonic(); outcomes = {}
    for i in range(n):
        s = socket.create_connection(RELAY, timeout=10)
        what, _ = answer(s)
        outcomes[what] = outcomes.get(what, 0) + 1
        kept.append(s)
    print(f"{n} more clients in {time.monotonic() - t0:.2f} s: {outcomes}; relay fds {fd_count(relay.pid)}")
    sessions.pop().close()
    time.sleep(0.2)
    t = time.monotonic()
    s, _ = tunnel("127.0.0.1", 7)
    s.sendall(b"ping"); read_until(s, b"ping")
    print(f"  after one session ended: a new client greeted, tunnelled and echoed in {1000 * (time.monotonic() - t):.1f} ms")
    s.close()
    s = sessions[0]; t = time.monotonic(); s.sendall(b"old"); read_until(s, b"old")
    print(f"  an old session still echoes: {1000 * (time.monotonic() - t):.1f} ms")
    for s in sessions: s.close()
elif mode == "burst":
    for r in range(rounds):
        before = listen_overflows()
        sel = selectors.DefaultSelector(); socks = []
        t0 = time.monotonic()
        for i in range(n):
            s = socket.socket(); s.setblocking(False)
            try: s.connect(RELAY)
            except BlockingIOError: pass
            socks.append(s); sel.register(s, selectors.EVENT_READ, [b"", None])
        done = {}
        while time.monotonic() - t0 < 2.0 and len(done) < n:
            for key, _ in sel.select(0.05):
                s = key.fileobj; data = key.data
                try: d = s.recv(4096)
                except OSError: d = b""
                data[0] += d
                if PROMPT in data[0]: done[s] = "greeted"
                elif b"Too many connections" in data[0]: done[s] = "refused"
                elif not d: done[s] = "closed"
                if s in done: sel.unregister(s)
        counts = {}
        for s in socks: counts[done.get(s, "no answer in 2 s")] = counts.get(done.get(s, "no answer in 2 s"), 0) + 1
        print(f"round {r + 1}: {n} at once: {counts}; ListenOverflows +{listen_overflows() - before}; relay fds {fd_count(relay.pid)}")
        for s in socks: s.close()
        time.sleep(1.5)
stop.set(); time.sleep(0.15)
print(f"most relay fds seen (sampled every 100 ms): {most[0]} of {limit}")
for s in kept: s.close()
