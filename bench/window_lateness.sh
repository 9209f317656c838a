#!/usr/bin/env bash
# The window's loop under load (window_lateness.cpp), built in build-bench/
# and run in a network namespace of its own with only lo up.
#
#   bench/window_lateness.sh [seconds of load per run] [relay loops...]
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=${QUORVANE_BENCH_BUILD:-$root/build-bench}
if [ -z "${QUORVANE_BENCH_IN_NETNS:-}" ]; then
  mkdir -p "$build"
  { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TESTS=OFF &&
    cmake --build "$build" --target window_lateness -j"$(nproc)"; } >"$build/lateness-build.log" 2>&1 ||
    { tail -n 40 "$build/lateness-build.log" >&2; echo "build failed (see $build/lateness-build.log)" >&2; exit 1; }
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  exec env QUORVANE_BENCH_IN_NETNS=1 PATH="$PATH:/usr/sbin:/sbin" unshare $flags bash "$0" "$@"
fi
ip link set lo up
exec timeout 600 "$build/bench/window_lateness" "$@"
