#!/usr/bin/env python3
"""Connect pressed in the window with a name whose server never answers
(silent.gui.test; glibc waits 10 s, inns.sh's resolv.conf). The program runs
on a virtual X display (Xvfb) and is driven by keys (xdotool): Disconnect,
the name typed into the address field, Connect. Meanwhile a session
tunnelled to the echo server before the Disconnect sends a byte every
100 ms and times its echo (or sees its end), and an ident query is made
every 100 ms and timed. Prints the worst and median of both over the
seconds after Connect was pressed.
Usage (inside inns.sh): i_connect_name.py RELAY_BINARY [RUN_S]"""
import os, socket, statistics, subprocess, sys, threading, time
from common import start, start_echo, start_name_server, tunnel, wait_port, work

binary = sys.argv[1]
run_s = float(sys.argv[2]) if len(sys.argv) > 2 else 12.0
display = ":%d" % (60 + os.getpid() % 30)
start(["Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"], os.path.join(work, "xvfb.log"))
env = dict(os.environ, DISPLAY=display, HOME=work, XDG_CONFIG_HOME=work, XDG_RUNTIME_DIR=work)
env.pop("QT_QPA_PLATFORM", None)
deadline = time.monotonic() + 10
while subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode != 0:
    if time.monotonic() > deadline:
        sys.exit("Xvfb did not start")
    time.sleep(0.1)
nslog = start_name_server(3000); start_echo(7)
start([binary], os.path.join(work, "relay.log"), env=env)
wait_port(23)

def xdo(*args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=20).stdout.strip()

window = xdo("search", "--sync", "--onlyvisible", "--name", "^Quorvane$").split()[0]
xdo("windowfocus", "--sync", window)
s1, _ = tunnel("127.0.0.1", 7)
xdo("key", "--window", window, "space")                      # Disconnect
deadline = time.monotonic() + 5
while "0.0.0.0:23 " in subprocess.run(["ss", "-Hltn"], capture_output=True, text=True).stdout or \
        "127.0.0.1:23 " in subprocess.run(["ss", "-Hltn"], capture_output=True, text=True).stdout:
    if time.monotonic() > deadline:
        sys.exit("Disconnect did not close the relay port")
    time.sleep(0.05)
xdo("key", "--window", window, "shift+Tab", "shift+Tab", "ctrl+a")
xdo("type", "--window", window, "silent.gui.test")

echo, ident, stop = [], [], threading.Event()
echo_end = {}
def echoes():
    s1.settimeout(15)
    while not stop.is_set():
        t = time.monotonic()
        try:
            s1.sendall(b"x")
            if not s1.recv(1):
                echo_end["at"] = time.monotonic(); return
        except OSError as e:
            echo_end["at"] = time.monotonic(); echo_end["why"] = repr(e); return
        echo.append((t, time.monotonic() - t))
        time.sleep(0.1)
def idents():
    while not stop.is_set():
        t = time.monotonic()
        try:
            q = socket.create_connection(("127.0.0.1", 113), timeout=15)
            q.sendall(b"1 , 1\r\n")
            while q.recv(4096):
                pass
            q.close()
            ident.append((t, time.monotonic() - t))
        except OSError:
            ident.append((t, float("inf")))
        time.sleep(0.1)
threads = [threading.Thread(target=echoes), threading.Thread(target=idents)]
for th in threads: th.start()
time.sleep(1.0)
pressed = time.monotonic()
xdo("key", "--window", window, "Tab", "Tab", "space")        # Connect
time.sleep(run_s)
stop.set()
for th in threads: th.join(20)

def figures(samples):
    after = [d * 1000 for t, d in samples if t >= pressed - 0.2]
    return "none" if not after else f"worst {max(after):,.1f} ms, median {statistics.median(after):.1f} ms over {len(after)}"
asked = [float(l.split()[0]) for l in open(nslog) if " recv silent.gui.test" in l]
print(f"Connect pressed; the name server was asked for silent.gui.test {len(asked)} times")
if echo_end:
    print(f"the session tunnelled before the Disconnect ended {echo_end['at'] - pressed:+.2f} s from the press"
          f" ({echo_end.get('why', 'closed')}); echoes before that: {figures(echo)}")
else:
    print(f"echo of the session tunnelled before the Disconnect: {figures(echo)}")
print(f"ident answers after the press: {figures(ident)}")
