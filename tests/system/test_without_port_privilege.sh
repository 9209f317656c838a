#!/usr/bin/env bash
# Started as a normal user starts it, without the right to take ports
# below 1024: standard error says, port by port, why and what to do, the
# boxes wait for the user, and SIGTERM with a box open still ends the
# program by its Quit path with exit status 0.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
enter_own_netns "$0" "$program"
command -v setpriv >/dev/null || fail "setpriv is missing (util-linux)"

work=$(mktemp -d)
cleanup() {
  kill_all_children
  rm -rf "$work"
}
trap cleanup EXIT

QT_QPA_PLATFORM=offscreen setpriv --bounding-set=-net_bind_service --inh-caps=-net_bind_service \
  "$program" >"$work/out.log" 2>"$work/err.log" &
relay=$!
how="needs privileges: run \`sudo setcap cap_net_bind_service=+ep $program\` or pick a port above 1023"
wait_for grep -qF "port 23 $how" "$work/err.log" || true
grep -qxF "quorvane: port 23 $how" "$work/err.log" || fail "no line on why port 23 cannot be taken" "$work/err.log"
# The relay's box is open now: the program rests in its loop until the box
# is answered, and the ident line follows then. (One that ends or never
# rests is for the checks below to report.)
rests_or_ended() { resting "$1" || ended "$1"; }
wait_for rests_or_ended "$relay" || true
kill -0 "$relay" 2>/dev/null || fail "the program ended while its box was open" "$work/err.log"
ss -Hltn | grep -q . && fail "something listens although nothing could be taken"

kill -TERM "$relay"
status=0
wait_for ended "$relay" || fail "SIGTERM with a box open did not end the program" "$work/err.log"
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM" "$work/err.log"
grep -qxF "quorvane: port 113 $how" "$work/err.log" || fail "no line on why port 113 cannot be taken" "$work/err.log"
echo "without the port privilege: ok"
