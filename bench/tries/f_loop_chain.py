#!/usr/bin/env python3
"""Through the relay back into the relay: from a client on another host
(its own namespace, joined by a veth pair), `<relay's address> 23` and then
`127.0.0.1 7001` (and ::1, localhost). A service that listens only on the
host's loopback must stay out of reach of clients elsewhere. Prints one line
for each way of asking and what came of it.
Usage (inside inns.sh): f_loop_chain.py RELAY_BINARY"""
import json, os, socket, sys, threading
from common import PROMPT, OtherHost, name_this_host, read_until, start_relay, wait_port

MARK = b"LOOPBACK-ONLY SERVICE\r\n"
HOPS = ["10.9.9.9", "relay-host", "0x0a090909"]
TARGETS = ["127.0.0.1", "::1", "localhost"]

def ask(relay, lines):
    """One client: the greeting, then each line in turn; what the last one got."""
    s = socket.create_connection((relay, 23), timeout=5)
    got = read_until(s, PROMPT, 5)
    for i, line in enumerate(lines):
        s.sendall(line.encode() + b"\r\n")
        want = PROMPT if i < len(lines) - 1 else MARK
        got = b""
        try:
            got = read_until(s, want, 3)
        except (TimeoutError, EOFError, OSError):
            s.settimeout(0.2)
            try:
                while len(got) < 200:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except OSError:
                pass
            heard = got.decode("latin-1").replace("\r", "").replace("\n", " ").strip()
            return "stopped at %r, heard %r" % (line, heard[-60:])
    return "REACHED the loopback service"

def remote():
    relay = sys.argv[2]
    rows = [("direct", t, ask(relay, [f"{t} 7001"])) for t in TARGETS]
    rows += [(h, t, ask(relay, [f"{h} 23", f"{t} 7001"])) for h in HOPS for t in TARGETS]
    print(json.dumps(rows))

def serve(family, address):
    l = socket.socket(family, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((address, 7001))
    l.listen(64)
    def loop():
        while True:
            c, _ = l.accept()
            c.sendall(MARK)
    threading.Thread(target=loop, daemon=True).start()

def main():
    other = OtherHost()
    name_this_host("relay-host", other.here)
    serve(socket.AF_INET, "127.0.0.1")
    serve(socket.AF_INET6, "::1")
    start_relay(sys.argv[1], other.here)
    out = other.run([sys.executable, os.path.abspath(__file__), "--remote", other.here])
    if out.returncode != 0:
        print(out.stdout, out.stderr)
        sys.exit(1)
    rows = json.loads(out.stdout)
    reached = 0
    for hop, target, what in rows:
        how = f"{target} 7001" if hop == "direct" else f"{hop} 23, then {target} 7001"
        print(f"client on {other.there}: {how:38} -> {what}")
        reached += what.startswith("REACHED")
    print(f"reached the loopback-only service from elsewhere: {reached} of {len(rows)} ways")

if __name__ == "__main__":
    remote() if sys.argv[1:2] == ["--remote"] else main()
