#!/usr/bin/env python3
"""Connect pressed in the window with a name in the address field, the name
server answering only after DELAY_MS (default: never within the resolver's
wait). The window runs on Xvfb and is driven by xdotool: Disconnect, the name
typed into the address field, Connect. Meanwhile an ident query goes to port
113 every 50 ms and is timed (connect, query, reply, close). Reports those
times, when the relay listened (or the error box appeared), and the box.
Usage: inns.sh python3 f_connect_by_name.py BINARY [DELAY_MS] [NAME]"""
import os, socket, statistics, subprocess, sys, time
from common import *

binary = sys.argv[1]
delay = int(sys.argv[2]) if len(sys.argv) > 2 else 600000
name = sys.argv[3] if len(sys.argv) > 3 else "slow.test"
display = ":73"
start(["Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1024x768x24"], os.path.join(work, "xvfb.out"))
deadline = time.monotonic() + 10
while not os.path.exists("/tmp/.X11-unix/X73") and time.monotonic() < deadline:
    time.sleep(0.05)
nslog = start_name_server(delay)
env = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=display, HOME=work, XDG_CONFIG_HOME=work, XDG_RUNTIME_DIR=work)
relay = start([binary], os.path.join(work, "relay.log"), env=env)
wait_port(23); wait_port(113, host="0.0.0.0")

def xdo(*args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=20).stdout.strip()

def listening23():
    out = subprocess.run(["ss", "-Hlnt"], capture_output=True, text=True).stdout
    return any(":23 " in line for line in out.splitlines())

def ident_ms():
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", 113), timeout=30)
    s.sendall(b"1 , 2\r\n")
    buf = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        buf += chunk
    s.close()
    assert buf.startswith(b"1 , 2 : "), buf
    return (time.monotonic() - t) * 1000

window = xdo("search", "--sync", "--name", "^Quorvane$").split()[0]
xdo("windowfocus", "--sync", window)
xdo("key", "--window", window, "space")  # Disconnect (the button has the focus)
deadline = time.monotonic() + 10
while listening23() and time.monotonic() < deadline:
    time.sleep(0.02)
assert not listening23(), "Disconnect did not stop the relay"
xdo("key", "--window", window, "shift+Tab", "shift+Tab", "ctrl+a")
xdo("type", "--window", window, name)
xdo("key", "--window", window, "Tab", "Tab")
pressed = time.monotonic()
xdo("key", "--window", window, "space")  # Connect
times, outcome = [], None
while time.monotonic() - pressed < 30:
    times.append((time.monotonic() - pressed, ident_ms()))
    if listening23():
        outcome = f"relay listening {time.monotonic() - pressed:.2f} s after Connect"
        break
    box = xdo("search", "--name", "^Error$")
    if box:
        outcome = f"box 'Error' shown {time.monotonic() - pressed:.2f} s after Connect"
        break
    time.sleep(0.05)
during = [ms for _, ms in times]
print(f"build: {binary}")
print(f"name {name}, name server answers after {delay} ms; {outcome or 'nothing after 30 s'}")
print(f"ident queries meanwhile: {len(during)}, worst {max(during):.1f} ms, median {statistics.median(during):.1f} ms")
print("ident ms in order:", " ".join(f"{ms:.1f}" for ms in during))
if outcome and outcome.startswith("box"):
    xdo("key", "--window", xdo("search", "--name", "^Error$").split()[0], "Return")
    time.sleep(0.3)
print("standard error of the program:", open(os.path.join(work, "relay.log")).read().strip() or "(nothing)")
