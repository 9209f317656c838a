#!/usr/bin/env python3
"""Ident flood: the relay runs under a descriptor limit (default 1024, as
prlimit --nofile sets it); one live tunnel to a destination of this
script's own; then N (default 1000) connections to port 113 that never
send. Prints how many the kernel completed, the relay's descriptors before,
at most during (sampled every 100 ms) and after, how long an ident query
for the live tunnel took to be answered and what it got, and how long a new
telnet client took to be greeted.
Usage: inns.sh python3 f_ident_flood.py BINARY [N] [NOFILE]"""
import resource, sys, threading, time
from common import *

binary = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
nofile = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=work, XDG_CONFIG_HOME=work, XDG_RUNTIME_DIR=work)
relay = start(["prlimit", f"--nofile={nofile}", binary], os.path.join(work, "relay.log"), env=env)
wait_port(23)
wait_port(113, host="0.0.0.0")

# The live tunnel, to a destination of ours: its end names the leg's ports.
dest = socket.socket(); dest.bind(("127.0.0.1", 0)); dest.listen(5)
client, _ = tunnel("127.0.0.1", dest.getsockname()[1])
dest.settimeout(10)
dest_end, (_, leg_port) = dest.accept()
query = f"{leg_port} , {dest.getsockname()[1]}\r\n".encode()

def ask(timeout=120.0):
    t = time.monotonic()
    s = socket.socket(); s.settimeout(timeout)
    s.connect(("127.0.0.1", 113)); s.sendall(query)
    buf = b""
    while True:
        d = s.recv(4096)
        if not d: break
        buf += d
    s.close()
    return time.monotonic() - t, buf

print(f"build: {binary}; relay under --nofile={nofile}; {count} silent ident connections")
took, reply = ask(10)
print(f"before: relay fds {fd_count(relay.pid)}; query answered in {took * 1000:.1f} ms: {reply!r}")

peak = [0]
sampling = [True]
def sample():
    while sampling[0]:
        try: peak[0] = max(peak[0], fd_count(relay.pid))
        except OSError: pass
        time.sleep(0.1)
threading.Thread(target=sample, daemon=True).start()

t0 = time.monotonic()
# One after another, each once the kernel has completed it, so the flood
# goes no faster than the listener takes it (a burst would mostly be lost
# to its small backlog instead of reaching the program).
silent, connected, deadline = [], 0, time.monotonic() + 60
for _ in range(count):
    if time.monotonic() > deadline: break
    s = socket.socket(); s.settimeout(10)
    try:
        s.connect(("127.0.0.1", 113)); connected += 1
    except OSError:
        pass
    silent.append(s)
print(f"flood: {connected} of {count} connected in {time.monotonic() - t0:.2f} s")

# The kernel finishes the handshakes the listener's backlog had no room
# for over the next half minute: look again at points up to 40 s in.
for at in (2, 5, 10, 20, 30, 40):
    time.sleep(max(0, t0 + at - time.monotonic()))
    try:
        took, reply = ask(30)
        answer = f"ident query answered in {took * 1000:.1f} ms: {reply!r}"
    except Exception as e:
        answer = f"ident query not answered: {e!r}"
    t = time.monotonic()
    try:
        greeted(timeout=30).close()
        greeting = f"telnet client greeted in {(time.monotonic() - t) * 1000:.1f} ms"
    except Exception as e:
        greeting = f"telnet client not greeted: {e!r} after {time.monotonic() - t:.1f} s"
    print(f"{time.monotonic() - t0:5.1f} s: relay fds {fd_count(relay.pid)}; {answer}; {greeting}")
print(f"relay fds at most {peak[0]} (sampled every 100 ms)")
closed = 0
for s in silent:
    s.setblocking(False)
    try:
        if s.recv(1) == b"": closed += 1
    except BlockingIOError: pass
    except OSError: closed += 1
print(f"silent connections the relay has closed by now: {closed} of {connected}")
for s in silent: s.close()
sampling[0] = False
