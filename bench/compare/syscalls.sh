#!/usr/bin/env bash
# Counts Quorvane's system calls (strace -c) per 1-byte round trip through
# one session, and per session set-up (connect, greeting, request line,
# the first byte relayed back), on loopback in a network namespace of its
# own.
#
#   bench/compare/syscalls.sh [--per-thread] [path-to-quorvane] [round-trips] [sessions]
#
# Defaults: build-bench/quorvane, 2000 round trips, 200 sessions. Prints
# each call's count divided by the round trips (then the sessions).
# --per-thread: the same for each thread of the relay (every call traced
# into a file per thread, so slower than the counting alone), a line each,
# busiest first, with the thread's name and its calls, most made first.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")
per_thread=""
positional=()
for arg in "$@"; do
  case "$arg" in
    --per-thread) per_thread=--per-thread ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) positional+=("$arg") ;;
  esac
done
program=$(realpath "${positional[0]:-$root/build-bench/quorvane}")
trips=${positional[1]:-2000}
sessions=${positional[2]:-200}

if [ -z "${QUORVANE_SYSCALLS_IN_NETNS:-}" ]; then
  command -v strace >/dev/null || "$root/tools/install-deps.sh" bench
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  exec env QUORVANE_SYSCALLS_IN_NETNS=1 PATH="$PATH:/usr/sbin:/sbin" unshare $flags bash "$0" $per_thread "$program" "$trips" "$sessions"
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
# What strace -c counted, each call over COUNT.
report_counts() { # FILE COUNT
  awk -v n="$2" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
      printf "  %-16s %8.2f\n", $NF, $4 / n; sum += $4 }
    END { printf "  %-16s %8.2f\n", "all", sum / n }' "$1"
}
# What strace -ff wrote, a file per thread (PREFIX.TID), each thread's
# calls over COUNT; NAMES has a "TID name" line for each thread.
report_threads() { # PREFIX COUNT NAMES
  printf "  %8s  %-7s %-16s %s\n" calls thread name "each call"
  awk -v n="$2" -v names="$3" '
    BEGIN { while ((getline line < names) > 0) { split(line, f, " "); name[f[1]] = substr(line, length(f[1]) + 2) } }
    match($0, /^[a-z_0-9]+\(/) {
      tid = FILENAME; sub(/.*\./, "", tid)
      call = substr($0, 1, RLENGTH - 1)
      if (!((tid, call) in count)) { calls[tid] = calls[tid] " " call }
      count[tid, call]++; total[tid]++; all++
    }
    END {
      for (tid in total) {
        k = split(substr(calls[tid], 2), list, " ")
        # Most made first: a selection sort, a thread makes few kinds of call.
        for (i = 1; i <= k; i++)
          for (j = i + 1; j <= k; j++)
            if (count[tid, list[j]] > count[tid, list[i]]) { t = list[i]; list[i] = list[j]; list[j] = t }
        line = ""
        for (i = 1; i <= k; i++) line = line sprintf("%s%s %.2f", i > 1 ? ", " : "", list[i], count[tid, list[i]] / n)
        printf "  %8.2f  %-7s %-16s %s\n", total[tid] / n, tid, tid in name ? name[tid] : "(ended)", line
      }
      printf "  %8.2f  %-7s\n", all / n, "all" > "/dev/stderr"
    }' "$1".* 2>"$1.all" | sort -k1,1 -rn
  cat "$1.all"
}
measure() { # NAME COUNT WHAT
  local line tracer
  read -r line <&"${CLIENT[0]}"
  if [ -n "$per_thread" ]; then
    strace -f -ff -qq -o "$work/$1.trace" -p "$relay" 2>/dev/null &
  else
    strace ${QUORVANE_STRACE_FLAGS:--c} -f -p "$relay" -o "$work/$1.strace" 2>/dev/null &
  fi
  tracer=$!
  sleep 0.5
  echo go >&"${CLIENT[1]}"
  read -r line <&"${CLIENT[0]}"
  [ "$line" = DONE ] || { echo "client: $line" >&2; exit 1; }
  # The names while the threads are still there.
  for task in /proc/"$relay"/task/*; do echo "${task##*/} $(cat "$task/comm" 2>/dev/null)"; done >"$work/$1.threads"
  kill -INT $tracer
  wait $tracer 2>/dev/null || true
  echo go >&"${CLIENT[1]}"
  if [ -n "$per_thread" ]; then
    echo "system calls per $3 ($2 of them), by thread of the relay:"
    report_threads "$work/$1.trace" "$2" "$work/$1.threads"
  else
    echo "system calls per $3 ($2 of them):"
    report_counts "$work/$1.strace" "$2"
  fi
}
measure trips "$trips" "round trip"
measure sessions "$sessions" "session"
[ -z "${QUORVANE_STRACE_KEEP:-}" ] || cp "$work"/*.strace "$work"/*.trace.* "$QUORVANE_STRACE_KEEP"/ 2>/dev/null || true
