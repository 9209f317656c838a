"""Shared pieces of the measurement scripts: start the relay, the name server
and the echo server (each a child of this script, ended by PID at exit), and
a telnet-ish client. Meant to run inside inns.sh (a namespace with only lo)."""
import atexit, os, shutil, signal, socket, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
PROMPT = b"Enter <hostname> <port> :"
OK = b"\n\rTrying to patch you through... OK!\n\r"
TRYING = b"\n\rTrying to patch you through... "
RELAY = ("127.0.0.1", 23)
children = []
work = tempfile.mkdtemp(prefix="qv-measure-")

def _end_children():
    for p in reversed(children):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 10
    for p in reversed(children):
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill(); p.wait()
    shutil.rmtree(work, ignore_errors=True)
atexit.register(_end_children)
signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))

def start(args, log, env=None):
    p = subprocess.Popen(args, stdout=open(log, "w"), stderr=subprocess.STDOUT, env=env)
    children.append(p)
    return p

def wait_port(port, host="127.0.0.1", udp=False, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = subprocess.run(["ss", "-Hln" + ("u" if udp else "t")], capture_output=True, text=True).stdout
        if any(f"{host}:{port} " in line for line in out.splitlines()):
            return True
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {host}:{port}")

def start_name_server(delay_ms=3000):
    log = os.path.join(work, "ns.log")
    start([sys.executable, os.path.join(HERE, "ns.py"), log, str(delay_ms)], os.path.join(work, "ns.out"))
    wait_port(53, udp=True)
    return log

def start_echo(port=7):
    p = start([sys.executable, os.path.join(HERE, "echo.py"), str(port)], os.path.join(work, f"echo{port}.out"))
    wait_port(port)
    return p

def start_relay(binary, address="127.0.0.1"):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=work, XDG_CONFIG_HOME=work,
               XDG_RUNTIME_DIR=work)
    p = start([binary], os.path.join(work, "relay.log"), env=env)
    wait_port(23, host=address)
    return p

def rss_kb(pid, key="VmRSS:"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])

def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))

def read_until(s, marker, timeout=10.0, buf=b""):
    """Reads until `marker` is in what was read; returns (all read, closed?)."""
    deadline = time.monotonic() + timeout
    while marker not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"waiting for {marker!r}, have {buf[-80:]!r}")
        s.settimeout(left)
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError(f"closed while waiting for {marker!r}, have {buf[-80:]!r}")
        buf += chunk
    return buf

def greeted(timeout=10.0, relay=RELAY, source=None):
    s = socket.create_connection(relay, timeout=timeout, source_address=(source, 0) if source else None)
    read_until(s, PROMPT, timeout)
    return s

def tunnel(host, port, timeout=10.0, relay=RELAY):
    s = greeted(timeout, relay)
    s.sendall(f"{host} {port}\r\n".encode())
    rest = read_until(s, OK, timeout)
    return s, rest.split(OK, 1)[1]

def name_this_host(name, address):
    """Gives this namespace (inns.sh makes a host-name namespace too) the
    host name `name`, which the hosts file maps to `address`: the relay
    listens on the host's first address."""
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost ip6-localhost\n{address} {name}\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    subprocess.run(["hostname", name], check=True)

class OtherHost:
    """A second host: a network namespace of its own, joined to this one by
    a veth pair (`here` on this side, `there` on the other). run() starts a
    command there, as a client elsewhere would."""
    def __init__(self, here="10.9.9.9", there="10.9.9.10"):
        self.here, self.there = here, there
        own = os.readlink("/proc/self/ns/net")
        self.holder = start(["unshare", "-n", "sleep", "3600"], os.path.join(work, "otherhost.out"))
        deadline = time.monotonic() + 10
        while os.readlink(f"/proc/{self.holder.pid}/ns/net") == own:
            if time.monotonic() > deadline:
                raise RuntimeError("the other host's namespace did not come up")
            time.sleep(0.01)
        pid = str(self.holder.pid)
        for cmd in (["ip", "link", "add", "qv-here", "type", "veth", "peer", "name", "qv-there"],
                    ["ip", "link", "set", "qv-there", "netns", pid],
                    ["ip", "addr", "add", here + "/24", "dev", "qv-here"],
                    ["ip", "link", "set", "qv-here", "up"]):
            subprocess.run(cmd, check=True)
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", there + "/24", "dev", "qv-there"],
                    ["ip", "link", "set", "qv-there", "up"]):
            subprocess.run(["nsenter", "-t", pid, "-n"] + cmd, check=True)

    def run(self, args, timeout=120):
        return subprocess.run(["nsenter", "-t", str(self.holder.pid), "-n"] + args, capture_output=True,
                              text=True, timeout=timeout)
