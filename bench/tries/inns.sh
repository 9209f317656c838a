#!/usr/bin/env bash
# Runs CMD... in a network, mount and host-name namespace of its own: only
# lo (127.0.0.1), a wide ephemeral port range and TIME_WAIT reuse (for the long session loops),
# and a resolv.conf that names only 127.0.0.1 (where ns.py answers), with a
# timeout long enough that glibc waits for a 3 s answer instead of retrying.
# Usage: inns.sh CMD...   (as root)
set -euo pipefail
exec unshare -nmu bash -c '
  set -e
  ip link set lo up
  sysctl -qw net.ipv4.ip_local_port_range="1024 65535" net.ipv4.tcp_tw_reuse=1
  conf=$(mktemp)
  printf "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n" >"$conf"
  mount --bind "$conf" /etc/resolv.conf
  rm -f "$conf"
  exec "$@"' inns "$@"
