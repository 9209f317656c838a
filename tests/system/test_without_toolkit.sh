#!/usr/bin/env bash
# `quorvane --no-window` becomes the build without the toolkit in the same
# process: with a display named and a session relayed, no library of the
# toolkit, of X or of the session bus is mapped, ps sees the name it was
# started by, and SIGTERM ends it with the same lines and status as ever.
# Without that build beside it (or installed), the program says so on
# standard error and ends with status 1. It tells its resident memory and
# thread count (for the record, judged nowhere: bench/ measures).
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
enter_own_netns "$0" "$program"
require_tools socat nc

make_work_dir
logged_like() { cut -d' ' -f3- "$work/$1.out" | grep -qE -- "$2"; }
socat TCP-LISTEN:7007,bind=127.0.0.1,reuseaddr,fork EXEC:cat >/dev/null 2>&1 &
wait_for_port 7007 || fail "no echo server"

mapfile -t sanitizers < <(sanitizer_env)
# A display and a desktop named: nothing may reach for them.
env -i PATH=/usr/bin:/bin HOME="$work" DISPLAY=:77 WAYLAND_DISPLAY=wayland-77 QT_QPA_PLATFORM=xcb "${sanitizers[@]}" \
  "$program" --no-window --address 127.0.0.1 --port 2323 >"$work/run.out" 2>"$work/run.err" </dev/null &
relay=$!
wait_for logged run '-- Identd started successfully on port 113.' || fail "the run did not start" "$work/run.err"

# The same process, now the other build, known by the name it was run as.
[ "$(readlink "/proc/$relay/exe")" = "$(dirname "$program")/quorvane-service" ] ||
  fail "pid $relay runs $(readlink "/proc/$relay/exe"), not the build without the toolkit"
[ "$(cat "/proc/$relay/comm")" = quorvane ] || fail "ps sees the run as '$(cat "/proc/$relay/comm")'"

# One session, held open while the process is looked at.
mkfifo "$work/to-relay"
timeout 10 nc 127.0.0.1 2323 <"$work/to-relay" >"$work/client.out" &
exec 3>"$work/to-relay"
printf '127.0.0.1 7007\r\n' >&3
wait_for logged_like run 'successfully tunneled to 127\.0\.0\.1:7007$' || fail "the session was not tunneled" "$work/run.out"
printf 'bytes-and-back\n' >&3
wait_for grep -q 'bytes-and-back' "$work/client.out" || fail "nothing came back through the relay" "$work/client.out"

toolkit=$(grep -oE '/[^ ]*lib(Qt6|xcb|dbus)[^ /]*$' "/proc/$relay/maps" | sort -u || true)
[ -z "$toolkit" ] || fail "mapped while relaying: $(echo $toolkit)"
echo "while relaying one session: $(awk '/^Threads:/ {print $2}' "/proc/$relay/status") threads," \
  "$(awk '/^VmRSS:/ {print $2, $3}' "/proc/$relay/status") resident"

# SIGTERM with the session open: status 0, the lines a run has always
# written, nothing on standard error.
kill -TERM "$relay"
wait_for ended "$relay" || fail "SIGTERM did not end the run" "$work/run.err"
status=0
wait "$relay" || status=$?
exec 3>&-
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM" "$work/run.err"
cut -d' ' -f3- "$work/run.out" | sed -E 's/127\.0\.0\.1:[0-9]+ /CLIENT /' >"$work/lines"
diff - "$work/lines" >"$work/lines.diff" <<'EOF' || fail "the run's lines differ" "$work/lines.diff"
-- Server initialized on port 2323 --
-- Identd started successfully on port 113.
Client CLIENT connected.
CLIENT requests connection to: 127.0.0.1: 7007
CLIENT successfully tunneled to 127.0.0.1:7007
EOF
[ ! -s "$work/run.err" ] || fail "something wrote to standard error" "$work/run.err"

# Alone, the program cannot run without a window, and says why.
mkdir "$work/alone"
cp "$program" "$work/alone/quorvane"
status=0
env -i PATH=/usr/bin:/bin HOME="$work" "${sanitizers[@]}" "$work/alone/quorvane" --no-window --port 2324 \
  >"$work/alone.out" 2>"$work/alone.err" </dev/null || status=$?
[ "$status" -eq 1 ] || fail "exit status $status without the build to hand over to" "$work/alone.err"
grep -qE '^quorvane: cannot run without a window: /.*/quorvane-service: No such file or directory$' "$work/alone.err" ||
  fail "standard error does not say what is missing" "$work/alone.err"
[ ! -s "$work/alone.out" ] || fail "a run that could not start logged" "$work/alone.out"
echo "without the toolkit: ok"
