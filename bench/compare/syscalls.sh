#!/usr/bin/env bash
# Counts Quorvane's system calls (strace -c) per 1-byte round trip through
# one session, and per session set-up (connect, greeting, request line,
# the first byte relayed back), on loopback in a network namespace of its
# own.
#
#   bench/compare/syscalls.sh [path-to-quorvane] [round-trips] [sessions]
#
# Defaults: build-bench/quorvane, 2000 round trips, 200 sessions. Prints
# each call's count divided by the round trips (then the sessions).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")
program=$(realpath "${1:-$root/build-bench/quorvane}")
trips=${2:-2000}
sessions=${3:-200}

if [ -z "${QUORVANE_SYSCALLS_IN_NETNS:-}" ]; then
  command -v strace >/dev/null || "$root/tools/install-deps.sh" bench
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  exec env QUORVANE_SYSCALLS_IN_NETNS=1 PATH="$PATH:/usr/sbin:/sbin" unshare $flags bash "$0" "$program" "$trips" "$sessions"
fi

ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

QT_QPA_PLATFORM=offscreen "$program" >"$work/quorvane.log" 2>&1 &
relay=$!
pids+=($relay)
for ((i = 0; i < 200; i++)); do
  ss -Hltn "( sport = :23 )" | grep -q . && break
  sleep 0.05
done
address=$(ss -Hltn "( sport = :23 )" | awk '{print $4; exit}')
address=${address%:23}

# The client: an echo server on 127.0.0.1:7000 and the sessions through the
# relay. It stops at each "PHASE" line on its standard output and waits for
# a line on its input before measuring that phase.
cat >"$work/client.py" <<'PY'
import socket, sys, threading
relay, trips, sessions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 7000)); server.listen(256)
def echo(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data: return
            conn.sendall(data)
def accept():
    while True:
        conn, _ = server.accept()
        threading.Thread(target=echo, args=(conn,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
def session():
    s = socket.create_connection((relay, 23), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    seen = b""
    while b":" not in seen: seen += s.recv(4096)
    s.sendall(b"127.0.0.1 7000\r\n")
    while b"OK!" not in seen: seen += s.recv(4096)
    s.sendall(b"x")
    while not seen.endswith(b"x"): seen += s.recv(4096)
    return s
s = session()
print("PHASE trips", flush=True); sys.stdin.readline()
for _ in range(trips):
    s.sendall(b"a")
    if s.recv(1) != b"a": sys.exit("echo differs")
print("DONE", flush=True); sys.stdin.readline()
s.close()
print("PHASE sessions", flush=True); sys.stdin.readline()
for _ in range(sessions):
    session().close()
print("DONE", flush=True); sys.stdin.readline()
PY

coproc CLIENT { python3 "$work/client.py" "$address" "$trips" "$sessions"; }
pids+=($CLIENT_PID)
measure() { # NAME COUNT
  local line tracer
  read -r line <&"${CLIENT[0]}"
  strace ${QUORVANE_STRACE_FLAGS:--c} -f -p "$relay" -o "$work/$1.strace" 2>/dev/null &
  tracer=$!
  sleep 0.5
  echo go >&"${CLIENT[1]}"
  read -r line <&"${CLIENT[0]}"
  [ "$line" = DONE ] || { echo "client: $line" >&2; exit 1; }
  kill -INT $tracer
  wait $tracer 2>/dev/null || true
  echo go >&"${CLIENT[1]}"
  echo "system calls per $3 ($2 of them):"
  awk -v n="$2" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
      printf "  %-16s %8.2f\n", $NF, $4 / n; sum += $4 }
    END { printf "  %-16s %8.2f\n", "all", sum / n }' "$work/$1.strace"
}
measure trips "$trips" "round trip"
measure sessions "$sessions" "session"
[ -z "${QUORVANE_STRACE_KEEP:-}" ] || cp "$work"/*.strace "$QUORVANE_STRACE_KEEP"/
