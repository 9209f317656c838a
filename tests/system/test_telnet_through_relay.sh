#!/usr/bin/env bash
# The whole program as a user meets it: started on the offscreen platform
# in a network namespace of its own, a real telnet client on its default
# port reaches an echo server through it and sees its text come back; the
# ident port names the relay's outgoing connection; SIGTERM ends it
# through the Quit path with exit status 0.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

source "$here/lib.sh"
enter_own_netns "$0" "$program"

work=$(mktemp -d)
cleanup() {
  tmux kill-server 2>/dev/null || true
  kill_all_children
  rm -rf "$work"
}
trap cleanup EXIT

socat TCP-LISTEN:7777,bind=127.0.0.1,reuseaddr,fork EXEC:cat >/dev/null 2>&1 &
wait_for_port 7777

QT_QPA_PLATFORM=offscreen "$program" >"$work/out.log" 2>&1 &
relay=$!
wait_for_port 23 || fail "relay port 23 not listening" "$work/out.log"
wait_for_port 113 || fail "ident port 113 not listening" "$work/out.log"
address=$(host_address)

export TMUX_TMPDIR=$work
tmux new-session -d -s user -x 120 -y 30 "telnet $address"
wait_for_screen user 'Enter <hostname> <port> :' || fail "no greeting on the telnet screen"
tmux send-keys -t user '127.0.0.1 7777' Enter
wait_for_screen user 'Trying to patch you through... OK!' || fail "no OK on the telnet screen"
tmux send-keys -t user 'hello through the relay' Enter
# The client echoes what is typed locally; the echo server sends it back.
wait_for_count user 'hello through the relay' 2 || fail "text not echoed back"

# The relay's outgoing connection, seen from the echo server's side.
pair=$(ss -Htn state established '( sport = :7777 )' | awk '{split($4, p, ":"); print p[2]; exit}')
[ -n "$pair" ] || fail "no relayed connection found"
reply=$(printf '%s , 7777\r\n' "$pair" | timeout 5 nc -q 2 127.0.0.1 113 | od -An -c | tr -s ' ')
expected=$(printf '%s , 7777 : USERID : WIN32 : guest\n\r' "$pair" | od -An -c | tr -s ' ')
[ "$reply" = "$expected" ] || fail "ident reply was: $reply"

kill -TERM "$relay"
status=0
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM" "$work/out.log"
echo "telnet through relay: ok"
