#!/usr/bin/env bash
# Started with so few descriptors that the event loop cannot make its
# epoll sets, wake-up or timer: the program ends at once with status 1 and
# one line naming the call that failed, instead of hanging in a loop that
# can never wake.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
enter_own_netns "$0" "$program"
command -v prlimit >/dev/null || fail "prlimit is missing (util-linux)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# How many descriptors the start-up takes before the loop is made depends
# on the libraries; some limit in this range leaves none for the loop.
seen=0
for limit in 3 4 5 6 7 8; do
  status=0
  QT_QPA_PLATFORM=offscreen timeout 20 prlimit --nofile=$limit:$limit "$program" >/dev/null 2>"$work/err.log" \
    || status=$?
  grep -q "the event loop cannot run" "$work/err.log" || continue
  seen=$((seen + 1))
  [ "$status" -eq 1 ] || fail "exit status $status with $limit descriptors" "$work/err.log"
  grep -qxE "quorvane: the event loop cannot run: (epoll_create1|eventfd|timerfd_create|epoll_ctl) failed: .+" \
    "$work/err.log" || fail "no clear line with $limit descriptors" "$work/err.log"
  [ "$(grep -c "event loop" "$work/err.log")" -eq 1 ] || fail "more than one line with $limit descriptors" "$work/err.log"
done
[ "$seen" -gt 0 ] || fail "no limit made the loop fail: the range no longer fits the start-up"
echo "event loop without descriptors: $seen limits ended with one clear line"
