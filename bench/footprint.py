"""footprint.py NAME=COMMAND... : the resident memory and threads of relays
without a window, at rest and with sessions open and relaying.

Each COMMAND (a shell line) is a relay listening on 127.0.0.1:2323 that
either speaks this program's dialogue (the greeting, then "host port") or,
with NAME ending in "+plain", forwards straight to the echo server. For
each: the time from its start until it accepts a client, then VmRSS and
Threads of its process (and its children) once it rests, then with
--sessions sessions open, each sending a line every 100 ms and reading it
back, then after they closed. Run inside a network namespace of its own
(bench/footprint.sh does).
"""
import argparse
import asyncio
import os
import shlex
import signal
import socket
import subprocess
import sys
import time

ECHO_PORT = 7000
RELAY_PORT = 2323
PROMPT = b"Enter <hostname> <port> :"


def tree(pid):
    pids = [pid]
    for child in open(f"/proc/{pid}/task/{pid}/children").read().split():
        pids += tree(int(child))
    return pids


def status(pid):
    rss = threads = 0
    for p in tree(pid):
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads += int(line.split()[1])
        except FileNotFoundError:
            pass
    return rss, threads


def mapped_toolkit(pid):
    names = set()
    for line in open(f"/proc/{pid}/maps"):
        path = line.split()[-1]
        base = os.path.basename(path)
        if base.startswith(("libQt6", "libxcb", "libdbus")):
            names.add(base)
    return sorted(names)


async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def open_session(plain):
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", RELAY_PORT), 5)
    if not plain:
        seen = b""
        while PROMPT not in seen:
            chunk = await asyncio.wait_for(reader.read(4096), 5)
            if not chunk:
                raise RuntimeError("closed before the prompt")
            seen += chunk
        writer.write(f"127.0.0.1 {ECHO_PORT}\r\n".encode())
        while b"OK!" not in seen:
            chunk = await asyncio.wait_for(reader.read(4096), 5)
            if not chunk:
                raise RuntimeError("closed before the tunnel")
            seen += chunk
    return reader, writer


async def keep_relaying(session, stop):
    reader, writer = session
    n = 0
    while not stop.is_set():
        line = f"line {n}\n".encode()
        writer.write(line)
        got = b""
        while len(got) < len(line):
            chunk = await asyncio.wait_for(reader.read(len(line) - len(got)), 5)
            if not chunk:
                raise RuntimeError("the relay closed a session")
            got += chunk
        n += 1
        await asyncio.sleep(0.1)
    return n


async def wait_for_listener(proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"the relay ended with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", RELAY_PORT), timeout=0.2):
                return
        except OSError:
            await asyncio.sleep(0.002)
    raise RuntimeError("the relay did not listen within 10 s")


async def rest(seconds=0.5):
    await asyncio.sleep(seconds)


async def measure(name, command, sessions):
    plain = name.endswith("+plain")
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": "/tmp"}
    started = time.monotonic()
    proc = subprocess.Popen(command, shell=False, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        await wait_for_listener(proc, started + 10)
        start_ms = (time.monotonic() - started) * 1000
        await rest()
        idle = status(proc.pid)
        opened = []
        for _ in range(sessions):
            opened.append(await open_session(plain))
        stop = asyncio.Event()
        tasks = [asyncio.create_task(keep_relaying(s, stop)) for s in opened]
        await rest(1.0)
        busy = status(proc.pid)
        toolkit = mapped_toolkit(proc.pid)
        stop.set()
        lines = sum(await asyncio.gather(*tasks))
        for _, writer in opened:
            writer.close()
        await rest(1.0)
        after = status(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    print(f"{name:24} start {start_ms:6.1f} ms | at rest {idle[0]:6d} kB {idle[1]:3d} threads | "
          f"{sessions} sessions {busy[0]:6d} kB {busy[1]:3d} threads ({lines} lines echoed) | "
          f"after {after[0]:6d} kB | toolkit mapped: {', '.join(toolkit) or 'none'}", flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sessions", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("relays", nargs="+", help="NAME=COMMAND")
    args = parser.parse_args()
    server = await asyncio.start_server(echo, "127.0.0.1", ECHO_PORT)
    for _ in range(args.rounds):
        for spec in args.relays:
            name, _, command = spec.partition("=")
            await measure(name, shlex.split(command), args.sessions)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
