#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, with only a
# loopback interface: tests may take any port (23 and 113 included)
# without touching the machine or each other.
set -euo pipefail
if [ -n "${QUORVANE_NO_NETNS:-}" ]; then exec "$@"; fi
flags=-n
[ "$(id -u)" -eq 0 ] || flags=-rn
exec unshare $flags sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
