"""SIGTERM while sessions move bytes to slow readers: does every destination
get every byte the relay took from its client, or a reset, and never an
orderly end after a loss? Also how long the program takes to end, and its
exit status.

Usage: f_sigterm.py BINARY [SESSIONS] [READ_KB_PER_100MS]

Each of SESSIONS clients (50) is tunnelled to a destination on 127.0.0.1
that reads READ_KB_PER_100MS (16) every 100 ms, and pushes bytes as fast as
it can for 1.5 s. Then the clients stop and the destinations pause, so
nothing moves; what the relay took from each client is what the client
sent less what still waits in the client's send queue (SIOCOUTQ) and in
the relay's receive queue (ss Recv-Q). SIGTERM goes to the program, the
destinations read slowly again until it has ended, then fast until each
connection ends, orderly or by reset."""
import fcntl, os, random, signal, socket, subprocess, sys, termios, threading, time
from common import PROMPT, OK, start_relay, read_until, work

binary = sys.argv[1]
SESSIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
READ_KB = int(sys.argv[3]) if len(sys.argv) > 3 else 16
DEST_PORT = 7000
BLOCK = random.Random(7).randbytes(1 << 20)  # streams are this block, repeated, from a per-session offset


def stream(index, start, length):
    out = bytearray()
    pos = (index * 7919 + start) % len(BLOCK)
    while len(out) < length:
        take = min(length - len(out), len(BLOCK) - pos)
        out += BLOCK[pos:pos + take]
        pos = 0
    return bytes(out)


class Destinations(threading.Thread):
    """Accepts SESSIONS connections; reads each at the set pace."""
    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", DEST_PORT))
        self.listener.listen(128)
        self.conns = {}  # by accept order, which is the clients' connect order
        self.mode = "slow"  # slow, paused, fast
        self.lock = threading.Lock()

    def run(self):
        while True:
            try:
                s, _ = self.listener.accept()
            except OSError:
                return
            s.setblocking(False)
            with self.lock:
                self.conns[len(self.conns)] = {"sock": s, "data": bytearray(), "end": None}

    def pump(self, stop):
        while not stop.is_set():
            with self.lock:
                items = list(self.conns.values())
            for c in items:
                if c["end"] or self.mode == "paused":
                    continue
                budget = READ_KB * 1024 if self.mode == "slow" else 1 << 22
                while budget > 0:
                    try:
                        d = c["sock"].recv(min(budget, 65536))
                    except BlockingIOError:
                        break
                    except ConnectionResetError:
                        c["end"] = "reset"
                        break
                    if not d:
                        c["end"] = "orderly"
                        break
                    c["data"] += d
                    budget -= len(d)
            time.sleep(0.1 if self.mode == "slow" else 0.01)


def recv_queues_at(port):
    """Recv-Q of the relay's accepted connections, by the client's port."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout
    queues = {}
    for line in out.splitlines():
        f = line.split()
        queues[int(f[3].rsplit(":", 1)[1])] = int(f[0])
    return queues


def main():
    dest = Destinations()
    dest.start()
    stop = threading.Event()
    threading.Thread(target=dest.pump, args=(stop,), daemon=True).start()
    relay = start_relay(binary)

    clients = []
    for i in range(SESSIONS):
        c = socket.create_connection(("127.0.0.1", 23))
        read_until(c, PROMPT)
        c.sendall(b"127.0.0.1 %d\r\n" % DEST_PORT)
        read_until(c, OK)
        c.setblocking(False)
        clients.append({"sock": c, "sent": 0, "index": i})
        # Accept order follows connect order: one session at a time.
        deadline = time.monotonic() + 5
        while len(dest.conns) <= i and time.monotonic() < deadline:
            time.sleep(0.005)
    assert len(dest.conns) == SESSIONS, "destinations accepted %d" % len(dest.conns)

    end_push = time.monotonic() + 1.5
    while time.monotonic() < end_push:
        for c in clients:
            try:
                n = c["sock"].send(stream(c["index"], c["sent"], 65536))
                c["sent"] += n
            except BlockingIOError:
                pass
        time.sleep(0.001)
    dest.mode = "paused"
    time.sleep(0.5)
    queues = recv_queues_at(23)
    for c in clients:
        outq = fcntl.ioctl(c["sock"].fileno(), termios.TIOCOUTQ, b"\0\0\0\0")
        c["taken"] = c["sent"] - int.from_bytes(outq, sys.byteorder) - queues.get(c["sock"].getsockname()[1], 0)
    for i, c in enumerate(clients):
        c["dest"] = dest.conns[i]
        c["held"] = c["taken"] - len(c["dest"]["data"])

    t0 = time.monotonic()
    relay.send_signal(signal.SIGTERM)
    dest.mode = "slow"
    status = relay.wait(30)
    took = time.monotonic() - t0
    dest.mode = "fast"
    deadline = time.monotonic() + 60
    while any(c["dest"]["end"] is None for c in clients) and time.monotonic() < deadline:
        time.sleep(0.05)
    stop.set()

    complete = resets = short_orderly = open_ = corrupt = 0
    lost = []
    for c in clients:
        d = c["dest"]
        got = bytes(d["data"])
        if got != stream(c["index"], 0, len(got)):
            corrupt += 1
        if d["end"] == "reset":
            resets += 1
            lost.append(c["taken"] - len(got))
        elif d["end"] == "orderly":
            if len(got) >= c["taken"]:
                complete += 1
            else:
                short_orderly += 1
                print(f"  session {c['index']}: orderly end after {len(got)} of {c['taken']} bytes taken")
        else:
            open_ += 1
    client_ends = {"orderly": 0, "reset": 0, "open": 0}
    for c in clients:
        c["sock"].setblocking(True)
        c["sock"].settimeout(2)
        try:
            while c["sock"].recv(65536):
                pass
            client_ends["orderly"] += 1
        except ConnectionResetError:
            client_ends["reset"] += 1
        except socket.timeout:
            client_ends["open"] += 1
    held = [c["held"] for c in clients]
    with open(os.path.join(work, "relay.log")) as f:
        said = [line.strip() for line in f if "cut" in line]
    print(f"sessions {SESSIONS}, destinations reading {READ_KB} KB per 100 ms")
    print(f"held by the relay for its destinations at SIGTERM: {sum(held)} bytes in all, most {max(held)} in one session")
    print(f"exit status {status}, {took:.2f} s after SIGTERM")
    print(f"destinations: {complete} got every byte the relay took, then an orderly end; {resets} reset "
          f"(bytes lost before the reset: most {max(lost) if lost else 0}); {short_orderly} orderly end after a loss; "
          f"{open_} still open; {corrupt} with bytes that differ from what was sent")
    print(f"program's standard error: {said if said else 'no line about cut sessions'}")
    print(f"clients: {client_ends['orderly']} orderly end, {client_ends['reset']} reset, {client_ends['open']} still open")


if __name__ == "__main__":
    main()
