#!/usr/bin/env bash
# The load and fault suite: the whole program, started on the offscreen
# platform in a network namespace of its own, driven over loopback by
# load_suite one case at a time. A program that dies during a case is
# reported and started again for the next. SIGTERM ends it at the close,
# with exit status 0 expected. The last line reads "N passed, N failed".
#
# The thousand case gets a program of its own started with --max-sessions
# 1000 (the others, one with the default table). The endings case, the
# suite's last, ends its program with SIGTERM itself; the next case, or the
# close, gets a fresh one.
#
# Usage: run_load_suite.sh PROGRAM [floods | CASE...]
# Without more, the suite's own cases run; "floods" runs the flood table,
# and names pick cases of either. Each flood case gets a program of its
# own, started under a descriptor limit of QUORVANE_LOAD_FLOOD_LIMIT (1024,
# soft and hard alike, as a desktop session's default would leave it).
# The program relays on QUORVANE_LOAD_RELAY_LOOPS loops (4 unless set; set
# but empty: the program's own choice), so sessions share the table and the
# limits across threads whatever the machine's cores.
set -uo pipefail
program=$(realpath "$1")
shift

if [ -z "${QUORVANE_LOAD_IN_NETNS:-}" ] && [ -z "${QUORVANE_NO_NETNS:-}" ]; then
  flags=-nm
  [ "$(id -u)" -eq 0 ] || flags=-rnm
  exec env QUORVANE_LOAD_IN_NETNS=1 unshare $flags bash "$0" "$program" "$@"
fi
ip link set lo up 2>/dev/null || true

driver=${QUORVANE_LOAD_DRIVER:-}
if [ -z "$driver" ]; then
  for candidate in "$(dirname "$program")/tests/load/load_suite" "$(dirname "$program")/load_suite"; do
    [ -x "$candidate" ] && { driver=$candidate; break; }
  done
fi
if [ ! -x "$driver" ]; then
  echo "load_suite driver not found (set QUORVANE_LOAD_DRIVER)"
  echo "0 passed, 1 failed"
  exit 1
fi

# A sanitizer build is several times slower, and its quarantine would hide
# what the program itself holds; keep the quarantine small there.
if grep -qa __asan_init "$program"; then
  export QUORVANE_LOAD_SLOW=${QUORVANE_LOAD_SLOW:-4}
  case "${ASAN_OPTIONS:-}" in
    *quarantine_size_mb*) ;;
    *) export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16" ;;
  esac
  export QUORVANE_LOAD_RSS_LIMIT_MB=${QUORVANE_LOAD_RSS_LIMIT_MB:-128}
  # Its allocator also takes a little more memory as sessions go by (about
  # 1 MB for every 10,000 here, where the plain build stays flat).
  export QUORVANE_LOAD_MEMORY_SLACK_MB=${QUORVANE_LOAD_MEMORY_SLACK_MB:-16}
fi

# Room for a thousand idle ident connections beside a full session table;
# the exhaustion case lowers the limit itself.
hard=$(ulimit -H -n)
if [ "$hard" = unlimited ] || [ "$hard" -ge 4096 ]; then ulimit -S -n 4096; else ulimit -S -n "$hard"; fi

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  wait 2>/dev/null
  umount /etc/hosts 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A name whose 24 addresses never answer (the case listens on each with a
# full queue), in a hosts file that is this namespace's alone.
export QUORVANE_LOAD_DEAD_NAME=${QUORVANE_LOAD_DEAD_NAME:-dead.flood.test}
mount --make-rprivate / 2>/dev/null
cp /etc/hosts "$work/hosts"
for i in $(seq 1 24); do echo "127.0.99.$i $QUORVANE_LOAD_DEAD_NAME" >>"$work/hosts"; done
mount --bind "$work/hosts" /etc/hosts || echo "note: no hosts file of its own; flood-dead-addresses cannot run"

flood_limit=${QUORVANE_LOAD_FLOOD_LIMIT:-1024}
limit=
relay_loops=${QUORVANE_LOAD_RELAY_LOOPS-4}
# Options of the program that runs now, and those a case wants.
options=
options_for() { [ "$1" = thousand ] && echo "--max-sessions 1000" || true; }

start_program() {
  echo "--- program started${relay_loops:+ on $relay_loops relay loops}${limit:+ (descriptor limit $limit)}${options:+ with $options}" >>"$work/program.log"
  (
    [ -z "$limit" ] || ulimit -n "$limit"
    QT_QPA_PLATFORM=offscreen exec "$program" ${relay_loops:+--relay-loops "$relay_loops"} $options
  ) >>"$work/program.log" 2>&1 &
  pid=$!
}

# Running, and neither a zombie nor gone. The state is read once: the shell
# may reap the program at any moment, and a status file that has gone by
# then means the program has ended, not that it still runs.
alive() {
  local state
  [ -n "$pid" ] || return 1
  state=$(awk '/^State:/ {print $2; exit}' "/proc/$pid/status" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

fd_count() { ls "/proc/$pid/fd" 2>/dev/null | wc -l; }

show_log() { tail -n 20 "$work/program.log" | sed 's/^/  program| /'; }

passed=0 failed=0
sessions=0 bytes=0 faults=0 peak=0 hwm=0
fds_start=

# Ends the program between cases; bounded, then forced.
stop_program() {
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 600; i++)); do alive || break; sleep 0.1; done
  alive && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# Starts the program and waits, bounded, until both ports answer.
start_and_probe() {
  start_program
  if ! "$driver" --pid "$pid" --probe >"$work/probe.out" 2>&1; then
    cat "$work/probe.out"
    echo "the program does not answer on both ports"
    show_log
    return 1
  fi
}

# The cases named on the command line or in QUORVANE_LOAD_CASES, else the
# suite's own.
floods=" $("$driver" --list floods | tr '\n' ' ') "
if [ "${1:-}" = floods ]; then
  cases=($floods)
elif [ $# -gt 0 ]; then
  cases=("$@")
else
  cases=(${QUORVANE_LOAD_CASES:-$("$driver" --list)})
fi
is_flood() { [[ $floods == *" $1 "* ]]; }
ends_program=false

ready=true
is_flood "${cases[0]}" && limit=$flood_limit
options=$(options_for "${cases[0]}")
start_and_probe || ready=false
for name in "${cases[@]}"; do
  if $ready && ! alive; then
    status=0; wait "$pid" 2>/dev/null || status=$?
    if $ends_program; then
      echo "the program ended with status $status; starting it again"
    else
      echo "the program is not running (status $status); starting it again"
      show_log
    fi
    start_and_probe || ready=false
  fi
  # Running out of descriptors, the memory of a long run and every flood
  # are tried on a program of their own, as a fresh start would meet them.
  # So is a case that wants other options than the program has.
  if $ready && { [ "$name" = exhaustion ] || [ "$name" = memory ] || is_flood "$name" ||
    [ "$(options_for "$name")" != "$options" ]; } && alive; then
    stop_program
    limit=
    options=$(options_for "$name")
    is_flood "$name" && limit=$flood_limit
    start_and_probe || ready=false
  fi
  ends_program=false
  { [ "$name" = sigterm-slow-readers ] || [ "$name" = endings ]; } && ends_program=true
  if ! $ready; then
    echo "case $name: FAILED (not run: the program does not answer)"
    failed=$((failed + 1))
    continue
  fi
  "$driver" --pid "$pid" --case "$name" >"$work/case.out" 2>&1
  cat "$work/case.out"
  [ -n "$fds_start" ] || fds_start=$(sed -n 's/.*descriptors before \([0-9]*\),.*/\1/p' "$work/case.out" | head -n 1)
  line=$(grep '^driver: ' "$work/case.out" | tail -n 1)
  if [[ $line =~ driver:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
  else
    echo "case $name: FAILED (the driver gave no result)"
    failed=$((failed + 1))
  fi
  totals=$(grep '^totals: ' "$work/case.out" | tail -n 1)
  if [[ $totals =~ sessions=([0-9]+)\ bytes=([0-9]+)\ faults=([0-9]+)\ peak_kb=(-?[0-9]+)\ hwm_kb=(-?[0-9]+) ]]; then
    sessions=$((sessions + BASH_REMATCH[1]))
    bytes=$((bytes + BASH_REMATCH[2]))
    faults=$((faults + BASH_REMATCH[3]))
    [ "${BASH_REMATCH[4]}" -gt "$peak" ] && peak=${BASH_REMATCH[4]}
    [ "${BASH_REMATCH[5]}" -gt "$hwm" ] && hwm=${BASH_REMATCH[5]}
  fi
  if ! alive && ! $ends_program; then
    echo "the program ended during case $name"
    show_log
  fi
done

# A last case that ends the program leaves a fresh one for the close.
if $ends_program && ! alive; then
  status=0; wait "$pid" 2>/dev/null || status=$?
  echo "the program ended with status $status; starting it again for the close"
  start_and_probe || true
fi

# The end: SIGTERM goes through the program's own quit path.
fds_end=$(fd_count)
if alive; then
  kill -TERM "$pid"
  stopping=$(date +%s.%N)
  for ((i = 0; i < 600; i++)); do alive || break; sleep 0.1; done
  took=$(echo "$(date +%s.%N) - $stopping" | bc 2>/dev/null || echo '?')
  echo "shutdown took ${took} s"
  if alive; then
    echo "shutdown: FAILED (still running 60 s after SIGTERM)"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    failed=$((failed + 1))
  else
    status=0; wait "$pid" || status=$?
    if [ "$status" -eq 0 ]; then
      echo "shutdown: ok (exit status 0 after SIGTERM)"
      passed=$((passed + 1))
    else
      echo "shutdown: FAILED (exit status $status after SIGTERM)"
      show_log
      failed=$((failed + 1))
    fi
  fi
else
  echo "shutdown: FAILED (the program was not running at the end)"
  failed=$((failed + 1))
fi
pid=

echo "figures: sessions $sessions, bytes moved and checked $bytes, faults injected $faults," \
  "peak RSS $peak kB (VmHWM $hwm kB), program descriptors at start ${fds_start:-?}, at the end $fds_end"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
