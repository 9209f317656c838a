#!/usr/bin/env bash
# The default listening address on a Debian-style host: /etc/hosts maps
# the host's name to 127.0.1.1, which nobody else can reach, while an
# interface that is up carries an address others can. The program listens
# on that address, and a client reaches it there. Runs in network, mount
# and host-name namespaces of its own, with the hosts file bind-mounted.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"

[ -z "${QUORVANE_NO_NETNS:-}" ] || skip "it changes the host's name and addresses, which needs namespaces of its own"
if [ -z "${QUORVANE_IN_NETNS:-}" ]; then
  flags=-nmu
  [ "$(id -u)" -eq 0 ] || flags=-rnmu
  exec env QUORVANE_IN_NETNS=1 unshare $flags bash "$0" "$@"
fi
ip link set lo up
ip addr add 10.9.9.9/32 dev lo
hostname quorvane-desk

work=$(mktemp -d)
cleanup() {
  kill_all_children
  umount /etc/hosts 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mount --make-rprivate /
printf '127.0.0.1 localhost\n127.0.1.1 quorvane-desk\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
[ "$(getent hosts quorvane-desk | awk '{print $1}')" = 127.0.1.1 ] || fail "the hosts file is not in place"

QT_QPA_PLATFORM=offscreen "$program" >"$work/out.log" 2>&1 &
relay=$!
wait_for_port 23 || fail "relay port 23 not listening" "$work/out.log"
listening=$(ss -Hltn '( sport = :23 )' | awk '{print $4}')
[ "$listening" = "10.9.9.9:23" ] || fail "the relay listens on '$listening', not on 10.9.9.9:23" "$work/out.log"
greeting=$(timeout 5 nc -q 1 10.9.9.9 23 </dev/null | tr -d '\r' || true)
grep -q 'Welcome to Quorvane' <<<"$greeting" || fail "no greeting from 10.9.9.9:23: $greeting"

kill -TERM "$relay"
status=0
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM" "$work/out.log"
echo "default address: ok"
