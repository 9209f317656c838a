#!/usr/bin/env python3
"""Connect attempts: SESSIONS clients ask for dead.test, a name with 24
addresses (127.0.1.1-24, in the hosts file this script mounts) whose
listeners never answer (each one-place accept queue taken). The relay's open
descriptors are sampled every 100 ms for SECONDS; a new client is then greeted
how soon? Usage: inns.sh python3 g_dead_addresses.py BINARY [SESSIONS] [SECONDS]"""
import subprocess, sys, tempfile
from common import *

binary = sys.argv[1]
sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 20
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 7
hosts = os.path.join(work, "hosts")
with open(hosts, "w") as f:
    f.write("127.0.0.1 localhost\n" + "".join(f"127.0.1.{i} dead.test\n" for i in range(1, 25)))
subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
dead = []
for i in range(1, 25):
    l = socket.socket(); l.bind((f"127.0.1.{i}", 9)); l.listen(0)
    filler = socket.create_connection((f"127.0.1.{i}", 9))
    dead += [l, filler]
relay = start_relay(binary)
print(f"build: {binary}; relay fds at start {fd_count(relay.pid)}")
clients = []
for _ in range(sessions):
    s = greeted(); s.sendall(b"dead.test 9\r\n"); clients.append(s)
t0 = time.monotonic(); most = 0
while time.monotonic() - t0 < seconds:
    most = max(most, fd_count(relay.pid)); time.sleep(0.1)
print(f"{sessions} sessions asking for 24 dead addresses: most relay fds over {seconds:.0f} s: {most}"
      f" ({(most - 12) / sessions:.1f} per session beyond the 12 at start)")
t = time.monotonic(); s = greeted()
print(f"a new client greeted in {1000 * (time.monotonic() - t):.1f} ms")
