#!/usr/bin/env bash
# Under a small descriptor limit the relay still starts whole: with every
# relay loop running, the ident responder takes port 113 and sessions fit
# in what the limit leaves, the reserves being a share of it.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"

enter_own_netns "$0" "$program"
require_tools prlimit socat python3
work=$(mktemp -d)
trap 'kill_all_children; rm -rf "$work"' EXIT
socat TCP-LISTEN:7000,bind=127.0.0.1,reuseaddr,fork EXEC:cat >/dev/null 2>&1 &
wait_for_port 7000 || fail "no echo server"

# Sessions tunnelled at once, kept open, until one is refused (at most 100).
open_sessions() {
  python3 - <<'PY'
import socket
held = []
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", 23), timeout=5)
        seen = b""
        while b"Enter <hostname> <port> :" not in seen and b"Too many" not in seen:
            d = s.recv(4096)
            if not d: break
            seen += d
        if b"Enter" not in seen: break
        s.sendall(b"127.0.0.1 7000\r\n")
        while b"OK!" not in seen and b"!\n\r" not in seen:
            d = s.recv(4096)
            if not d: break
            seen += d
        if b"OK!" not in seen: break
        held.append(s)
    except OSError:
        break
print(len(held))
PY
}

mapfile -t sanitizers < <(sanitizer_env)
for limit in 128 192; do
  env -i PATH=/usr/bin:/bin HOME="$work" "${sanitizers[@]}" \
    prlimit --nofile=$limit:$limit "$program" --no-window --address 127.0.0.1 --relay-loops 8 \
    >"$work/$limit.out" 2>"$work/$limit.err" </dev/null &
  relay=$!
  wait_for_port 23 || fail "limit $limit: the relay does not listen" "$work/$limit.err"
  wait_for logged "$limit" "-- Identd started successfully on port 113." ||
    fail "limit $limit: the ident responder did not start" "$work/$limit.out"
  sessions=$(open_sessions)
  [ "$sessions" -ge 20 ] || fail "limit $limit: only $sessions sessions fit" "$work/$limit.out"
  echo "limit $limit: ident on port 113, $sessions sessions at once"
  stop_headless "$limit" "$relay"
done
echo "small descriptor limit: ok"
