#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, with only a
# loopback interface: tests may take any port (23 and 113 included)
# without touching the machine or each other. A mount namespace of its own
# gives it a resolv.conf that names only 127.0.0.1, where tests run their
# own name server (tests/support/name_server.h): names are answered there
# or nowhere.
set -euo pipefail
if [ -n "${QUORVANE_NO_NETNS:-}" ]; then exec "$@"; fi
flags=-nm
[ "$(id -u)" -eq 0 ] || flags=-rnm
exec unshare $flags sh -c '
  ip link set lo up
  conf=$(mktemp)
  printf "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n" >"$conf"
  mount --bind "$conf" /etc/resolv.conf
  rm -f "$conf"
  exec "$@"' netns-run "$@"
