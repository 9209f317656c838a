#!/usr/bin/env python3
"""Half-closes through the relay.
(1) The client ends its side: after the greeting it sends "127.0.0.1 9001",
    then 5 MiB, then shutdown(SHUT_WR). The destination (127.0.0.1:9001) reads
    to its end, then answers 200,008 bytes and closes. Reported: bytes the
    destination received (and SHA-256 match), bytes the client got back after
    "OK!" (and SHA-256 match). Also done with `nc -N` as a user would.
(2) The destination ends its side: 127.0.0.1:9002 sends "ready\\r\\n" and
    shutdown(SHUT_WR), then reads; the client, once it has seen that, sends
    5,200 bytes and ends its side. Reported: bytes that reached the destination.
Usage: inns.sh python3 c_halfclose.py BINARY"""
import hashlib, os, random, socket, subprocess, sys, threading, time
from common import *

binary = sys.argv[1]
relay = start_relay(binary)
UP = random.Random(1).randbytes(5 * 1024 * 1024)
DOWN = random.Random(2).randbytes(200008)
LATER = random.Random(3).randbytes(5200)
sha = lambda b: hashlib.sha256(b).hexdigest()

def listener(port):
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("127.0.0.1", port)); l.listen(8); return l

def reader_to_end(c, timeout):
    """Reads until the end or `timeout` s of silence; returns (bytes, how it ended)."""
    got = bytearray(); c.settimeout(timeout)
    try:
        while True:
            d = c.recv(65536)
            if not d: return bytes(got), "end (FIN)"
            got += d
    except socket.timeout: return bytes(got), f"nothing for {timeout} s"
    except OSError as e: return bytes(got), f"error {e.__class__.__name__}"

def replier(l, result):
    c, _ = l.accept()
    got, how = reader_to_end(c, 20)
    result.update(received=len(got), up_sha_ok=sha(got) == sha(UP), up_end=how)
    try:
        c.sendall(DOWN); result["answer_sent"] = "all"
    except OSError as e:
        result["answer_sent"] = f"failed: {e.__class__.__name__}"
    c.close()

def case1_python():
    l = listener(9001); res = {}
    t = threading.Thread(target=replier, args=(l, res)); t.start()
    s = greeted()
    def up():
        try:
            s.sendall(b"127.0.0.1 9001\r\n" + UP); s.shutdown(socket.SHUT_WR); res["client_sent"] = "all, then SHUT_WR"
        except OSError as e: res["client_sent"] = f"failed: {e.__class__.__name__}"
    u = threading.Thread(target=up); u.start()
    back, how = reader_to_end(s, 30)
    u.join(); t.join(); l.close(); s.close()
    answer = back.split(OK, 1)[1] if OK in back else b""
    res.update(client_got=len(answer), down_sha_ok=sha(answer) == sha(DOWN), client_end=how,
               client_prefix_ok=OK in back)
    return res

def case1_nc():
    l = listener(9001); res = {}
    t = threading.Thread(target=replier, args=(l, res)); t.start()
    upfile = os.path.join(work, "up.bin"); open(upfile, "wb").write(b"127.0.0.1 9001\r\n" + UP)
    # The request line and the upload go out at once, as a piped nc does.
    p = subprocess.run(f"timeout 60 nc -N 127.0.0.1 23 < {upfile}", shell=True, capture_output=True)
    t.join(); l.close()
    back = p.stdout
    answer = back.split(OK, 1)[1] if OK in back else b""
    res.update(nc_exit=p.returncode, client_got=len(answer), down_sha_ok=sha(answer) == sha(DOWN))
    return res

def case2():
    l = listener(9002); res = {}
    def dest():
        c, _ = l.accept()
        c.sendall(b"ready\r\n"); c.shutdown(socket.SHUT_WR)
        got, how = reader_to_end(c, 10)
        res.update(dest_received=len(got), dest_match=got == LATER, dest_end=how)
        c.close()
    t = threading.Thread(target=dest); t.start()
    s, rest = tunnel("127.0.0.1", 9002)
    seen, how = reader_to_end(s, 3)
    res["client_saw"] = f"{(rest + seen)!r}, then {how}"
    try:
        s.sendall(LATER); time.sleep(0.2); s.shutdown(socket.SHUT_WR); res["client_send"] = "5200 bytes, then SHUT_WR"
    except OSError as e: res["client_send"] = f"failed: {e.__class__.__name__}"
    t.join(); l.close(); s.close()
    return res

print("build:", binary)
print("(1) client half-close, python:", case1_python())
print("(1) client half-close, nc -N:  ", case1_nc())
print("(2) destination half-close:   ", case2())
