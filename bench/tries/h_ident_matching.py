#!/usr/bin/env python3
"""What ident tells, and to whom. A client on this host tunnels to a
listener on 127.0.0.1; the listener sees the relay's port L and has port R.
Then ident is asked about that live tunnel: `L , R` from the destination's
host (the one answer that should name the user), the same numbers wrapped
past 2^32 (and 2^64), and `L , R` from another host (its own namespace,
joined by a veth pair) that is not the tunnel's destination. A scan from
that host over 2,000 ports around L shows how fast a tunnel is found.
Prints each query and its reply.
Usage (inside inns.sh): h_ident_matching.py RELAY_BINARY"""
import json, os, socket, sys, time
from common import OtherHost, name_this_host, start_relay, tunnel

def query(host, text, timeout=5):
    s = socket.create_connection((host, 113), timeout=timeout)
    s.sendall(text.encode() + b"\r\n")
    reply = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    s.close()
    return reply.decode("latin-1").replace("\n\r", "").strip()

def remote():
    host, first, last, r = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    one = query(host, f"{first + (last - first) // 2} , {r}")
    t = time.monotonic()
    found = None
    for port in range(first, last):
        if "USERID" in query(host, f"{port} , {r}"):
            found = (port, time.monotonic() - t)
            break
    took = time.monotonic() - t
    print(json.dumps({"one": one, "found": found, "asked": (found[0] if found else last) - first + 1, "took": took}))

def main():
    other = OtherHost()
    name_this_host("relay-host", other.here)
    start_relay(sys.argv[1], other.here)
    dest = socket.socket()
    dest.bind(("127.0.0.1", 0))
    dest.listen(4)
    r = dest.getsockname()[1]
    client, _ = tunnel("127.0.0.1", r, relay=(other.here, 23))
    leg, peer = dest.accept()
    L = peer[1]
    print(f"live tunnel: the relay's port L = {L}, the destination's R = {r} (both on 127.0.0.1)")
    for text in (f"{L} , {r}", f"{L + 2**32} , {r}", f"{L} , {r + 2**32}", f"{L + 2**33} , {r + 2**32}",
                 f"{L + 2**64} , {r}", f"{L - 2**32} , {r}", f"{L + 65536} , {r}"):
        print(f"from 127.0.0.1 (the destination's host): {text!r:36} -> {query('127.0.0.1', text)!r}")
    out = other.run([sys.executable, os.path.abspath(__file__), "--remote", other.here, str(L - 1000), str(L + 1000), str(r)])
    if out.returncode != 0:
        print(out.stdout, out.stderr)
        sys.exit(1)
    got = json.loads(out.stdout)
    print(f"from {other.there} (another host): {f'{L} , {r}'!r} -> {query_remote(other, other.here, f'{L} , {r}')!r}")
    if got["found"]:
        print(f"scan from {other.there} over {L - 1000}..{L + 999} , {r}: the tunnel found after {got['asked']} queries "
              f"in {got['found'][1]:.3f} s ({got['asked'] / max(got['took'], 1e-9):,.0f} queries/s)")
    else:
        print(f"scan from {other.there} over {L - 1000}..{L + 999} , {r}: nothing found in {got['asked']} queries, "
              f"{got['took']:.2f} s")
    client.close(); leg.close()

def query_remote(other, host, text):
    code = f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); " \
           f"from h_ident_matching import query; print(query({host!r}, {text!r}))"
    return other.run([sys.executable, "-c", code]).stdout.strip()

if __name__ == "__main__":
    remote() if sys.argv[1:2] == ["--remote"] else main()
