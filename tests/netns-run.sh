#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, with only a
# loopback interface: tests may take any port (23 and 113 included)
# without touching the machine or each other. A mount namespace of its own
# gives it a resolv.conf that names only 127.0.0.1, where tests run their
# own name server (tests/support/name_server.h): names are answered there
# or nowhere.
#
# Listing a program's tests needs no namespace, so the build (which lists
# them) works where none can be made. QUORVANE_NO_NETNS=1 runs the tests
# in the machine's own network instead (for a container that allows no
# namespaces: ports 23, 113 and 53 on loopback must then be free, and
# taking 23 and 113 needs root).
#
# netns-run.sh --check: one line on how the tests will run; fails, saying
# what to do, when they cannot.
set -euo pipefail
flags=-nm
[ "$(id -u)" -eq 0 ] || flags=-rnm

if [ "${1:-}" = --check ]; then
  if [ -n "${QUORVANE_NO_NETNS:-}" ]; then
    echo "tests: QUORVANE_NO_NETNS is set, so they run in this machine's own network"
    exit 0
  fi
  if reason=$(unshare $flags true 2>&1); then
    echo "tests: each runs in a network namespace of its own (unshare $flags)"
    exit 0
  fi
  {
    echo "tests: cannot make a network namespace here (unshare $flags: ${reason:-failed}); each test needs one."
    if [ "$(id -u)" -ne 0 ]; then
      echo "  Run the tests as root, or allow user namespaces (sudo sysctl -w kernel.unprivileged_userns_clone=1, and"
      echo "  on Ubuntu kernel.apparmor_restrict_unprivileged_userns=0), or set QUORVANE_NO_NETNS=1 to run them in"
      echo "  this machine's own network (ports 23, 113 and 53 on loopback must be free, 23 and 113 need root)."
    else
      echo "  In a chroot the root folder must be a mount point (mount --bind DIR DIR before chroot DIR); or set"
      echo "  QUORVANE_NO_NETNS=1 to run them in this machine's own network (ports 23, 113 and 53 must be free)."
    fi
  } >&2
  exit 1
fi

if [ -n "${QUORVANE_NO_NETNS:-}" ]; then exec "$@"; fi
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
exec unshare $flags sh -c '
  ip link set lo up
  conf=$(mktemp)
  printf "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n" >"$conf"
  mount --bind "$conf" /etc/resolv.conf
  rm -f "$conf"
  exec "$@"' netns-run "$@"
