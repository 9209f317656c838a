#!/usr/bin/env bash
# The footprint of a run without a window, beside haproxy: resident memory
# and threads at rest and with 100 sessions open and relaying, and the time
# to start (until the relay accepts a client), in a network namespace of
# its own.
#
#   bench/footprint.sh [--sessions N] [--rounds N] PROGRAM [OTHER-PROGRAM...]
#
# Each PROGRAM runs as `PROGRAM --no-window --address 127.0.0.1 --port
# 2323` (give main's build and this one to compare them); haproxy, when
# installed, forwards the same port to the same echo server.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
options=()
while [[ ${1:-} == --* ]]; do options+=("$1" "$2"); shift 2; done
[ $# -ge 1 ] || { sed -n '2,12p' "$0"; exit 2; }
if [ -z "${QUORVANE_FOOTPRINT_IN_NETNS:-}" ]; then
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  programs=()
  for program in "$@"; do programs+=("$(realpath "$program")"); done
  exec env QUORVANE_FOOTPRINT_IN_NETNS=1 unshare $flags bash "$0" "${options[@]}" "${programs[@]}"
fi
ip link set lo up
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
relays=()
for program in "$@"; do
  relays+=("$(basename "$(dirname "$program")")/$(basename "$program")=$program --no-window --address 127.0.0.1 --port 2323")
done
haproxy=$(PATH=$PATH:/usr/sbin:/sbin command -v haproxy || true)
if [ -n "$haproxy" ]; then
  cat >"$work/haproxy.cfg" <<CFG
global
    maxconn 4096
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend relay
    bind 127.0.0.1:2323
    default_backend far
backend far
    server far 127.0.0.1:7000
CFG
  relays+=("haproxy+plain=$haproxy -db -f $work/haproxy.cfg")
else
  echo "haproxy is not installed: measured without it" >&2
fi
python3 "$here/footprint.py" "${options[@]}" "${relays[@]}"
