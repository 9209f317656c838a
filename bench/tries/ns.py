#!/usr/bin/env python3
"""A small UDP name server on 127.0.0.1:53 for the measurements.
Names starting with "slow" (e.g. slow.test, slow07.test) are answered after
DELAY_MS (default 3000) with A 127.0.0.1 and an empty AAAA answer; names
starting with "silent" are never answered; every other name is NXDOMAIN at
once. Each query and each answer is logged, one line each:
  <monotonic s> recv|sent <name> <A|AAAA|type>
Usage: ns.py LOGFILE [DELAY_MS]"""
import heapq, select, socket, sys, time

log = open(sys.argv[1], "w", buffering=1)
delay = (int(sys.argv[2]) if len(sys.argv) > 2 else 3000) / 1000.0
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
pending = []  # (due, seq, bytes, addr, name, type)
seq = 0
TYPES = {1: "A", 28: "AAAA"}

def question(q):
    at, labels = 12, []
    while at < len(q) and q[at] != 0:
        n = q[at]
        labels.append(q[at + 1:at + 1 + n].decode("ascii", "replace").lower())
        at += 1 + n
    qtype = int.from_bytes(q[at + 1:at + 3], "big")
    return ".".join(labels), qtype, at + 5

while True:
    timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else 1.0
    r, _, _ = select.select([s], [], [], timeout)
    if r:
        q, addr = s.recvfrom(1500)
        if len(q) <= 12:
            continue
        name, qtype, end = question(q)
        tname = TYPES.get(qtype, str(qtype))
        log.write("%.6f recv %s %s\n" % (time.monotonic(), name, tname))
        if name.startswith("silent"):
            continue
        known = name.startswith("slow")
        out = bytearray(q[:2]) + (b"\x81\x80" if known else b"\x81\x83")
        records = [bytes([127, 0, 0, 1])] if known and qtype == 1 else []
        out += (1).to_bytes(2, "big") + len(records).to_bytes(2, "big") + b"\0\0\0\0" + q[12:end]
        for rec in records:
            out += b"\xc0\x0c" + qtype.to_bytes(2, "big") + b"\x00\x01" + (5).to_bytes(4, "big") + len(rec).to_bytes(2, "big") + rec
        due = time.monotonic() + (delay if known else 0)
        seq += 1
        heapq.heappush(pending, (due, seq, bytes(out), addr, name, tname))
    now = time.monotonic()
    while pending and pending[0][0] <= now:
        _, _, out, addr, name, tname = heapq.heappop(pending)
        s.sendto(out, addr)
        log.write("%.6f sent %s %s\n" % (time.monotonic(), name, tname))
