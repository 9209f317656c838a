#!/usr/bin/env bash
# Every display that cannot be opened ends the program with one line that
# names it and status 1, never the toolkit's abort: each form of X display
# name (host:N.S, unix:N, :N.S, no name at all, nonsense), an X display
# without the screen named, and Wayland displays. Displays that do open
# still start the window; when the toolkit would try a display that cannot
# be opened while another one can, it is given the one that can.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
mapfile -t sanitizers < <(sanitizer_env)
enter_own_netns "$0" "$program"
require_tools Xvfb xdpyinfo

make_work_dir
mkdir -m 700 "$work/runtime"

# A real X server with one screen, on a display number away from those
# other tests and desktops use, and one nobody holds.
free_display() {
  local d
  for ((d = $1; d < $1 + 100; d++)); do
    [ -e "/tmp/.X11-unix/X$d" ] || [ -e "/tmp/.X$d-lock" ] || { echo "$d"; return; }
  done
  fail "no free display number from $1 on"
}
n=
for ((attempt = 0; attempt < 5; attempt++)); do
  d=$(free_display $((3000 + RANDOM % 3000)))
  Xvfb ":$d" -screen 0 640x480x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  if wait_for env DISPLAY=":$d" xdpyinfo; then n=$d; break; fi
  kill "$xvfb" 2>/dev/null || true
done
[ -n "$n" ] || fail "Xvfb did not start" "$work/xvfb.log"
free=$(free_display $((n + 1)))

# A socket where a Wayland display would be, that is no compositor.
command -v socat >/dev/null || fail "socat is missing (tools/install-deps.sh test installs it)"
socat "UNIX-LISTEN:$work/runtime/wayland-mute,fork" EXEC:true >/dev/null 2>&1 &
wait_for test -S "$work/runtime/wayland-mute" || fail "no stand-in socket"

# Columns: the environment (VAR=value ..., "-" for none) | the one line.
# The program runs with nothing else of a desktop around it.
while IFS='|' read -r setting line; do
  read -ra vars <<<"$setting"
  [ "$setting" = - ] && vars=()
  code=0
  env -i PATH=/usr/bin:/bin HOME="$work" "${sanitizers[@]}" XDG_RUNTIME_DIR="$work/runtime" "${vars[@]}" \
    timeout 20 "$program" --port 2323 >"$work/out" 2>"$work/err" </dev/null || code=$?
  [ "$code" -ne 124 ] || fail "'$setting' was still running after 20 s" "$work/err"
  [ "$code" -eq 1 ] || fail "'$setting' ended with $code, not 1" "$work/err"
  [ "$(cat "$work/err")" = "quorvane: $line" ] || fail "'$setting' did not say just: quorvane: $line" "$work/err"
  [ ! -s "$work/out" ] || fail "'$setting' wrote to standard output" "$work/out"
done <<EOF_CASES
-|no display found (set DISPLAY, or run with --no-window)
DISPLAY=|no display found (set DISPLAY, or run with --no-window)
DISPLAY=:$free|cannot open display :$free
DISPLAY=:$free.0|cannot open display :$free.0
DISPLAY=localhost:77|cannot open display localhost:77
DISPLAY=unix:$free|cannot open display unix:$free
DISPLAY=nosuchhost.invalid:0|cannot open display nosuchhost.invalid:0
DISPLAY=garbage|cannot open display garbage (not an X display name)
DISPLAY=:|cannot open display : (not an X display name)
DISPLAY=:$n.3|cannot open display :$n.3 (it has no screen 3)
DISPLAY=unix:$n.1|cannot open display unix:$n.1 (it has no screen 1)
QT_QPA_PLATFORM=xcb|no display found (set DISPLAY, or run with --no-window)
QT_QPA_PLATFORM=xcb DISPLAY=:$free WAYLAND_DISPLAY=wayland-77|cannot open display :$free
WAYLAND_DISPLAY=wayland-77|cannot open Wayland display wayland-77
WAYLAND_DISPLAY=$work/none|cannot open Wayland display $work/none
QT_QPA_PLATFORM=wayland|cannot open Wayland display wayland-0
QT_QPA_PLATFORM=wayland DISPLAY=:$n WAYLAND_DISPLAY=wayland-77|cannot open Wayland display wayland-77
DISPLAY=garbage WAYLAND_DISPLAY=wayland-77|cannot open display garbage (not an X display name)
WAYLAND_DISPLAY=wayland-mute|cannot open Wayland display wayland-mute
QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-mute|cannot open Wayland display wayland-mute
DISPLAY=:$free WAYLAND_DISPLAY=wayland-mute|cannot open display :$free
EOF_CASES

# opens_and_ends "VAR=value ...": with that environment the window opens
# (the relay listens on 2323) and SIGTERM ends it with status 0.
opens_and_ends() {
  local setting=$1 vars relay status=0
  read -ra vars <<<"$setting"
  env -i PATH=/usr/bin:/bin HOME="$work" "${sanitizers[@]}" XDG_RUNTIME_DIR="$work/runtime" "${vars[@]}" \
    "$program" --port 2323 >"$work/out" 2>"$work/err" </dev/null &
  relay=$!
  wait_for_port 2323 || fail "'$setting' did not start the window" "$work/err"
  kill -TERM "$relay"
  wait_for ended "$relay" || fail "'$setting': SIGTERM did not end the program" "$work/err"
  wait "$relay" || status=$?
  [ "$status" -eq 0 ] || fail "'$setting' ended with $status after SIGTERM" "$work/err"
}

# Displays that open: the window starts (its relay listens) and SIGTERM
# ends it with status 0, with no word from the toolkit about another
# display it tried first.
for setting in "DISPLAY=:$n" "DISPLAY=:$n.0" "DISPLAY=unix:$n" \
  "DISPLAY=:$n WAYLAND_DISPLAY=wayland-77 XDG_SESSION_TYPE=wayland"; do
  opens_and_ends "$setting"
  grep -qi wayland "$work/err" && fail "'$setting': the toolkit tried the Wayland display" "$work/err"
done
# A real compositor, where there is one: its display opens.
if command -v weston >/dev/null; then
  XDG_RUNTIME_DIR="$work/runtime" weston --backend=headless-backend.so --socket=wayland-q --idle-time=0 \
    >"$work/weston.log" 2>&1 &
  wait_for test -S "$work/runtime/wayland-q" || fail "weston did not start" "$work/weston.log"
  for setting in "WAYLAND_DISPLAY=wayland-q" "DISPLAY=:$free WAYLAND_DISPLAY=wayland-q"; do
    opens_and_ends "$setting"
  done
else
  echo "the compositor's display: not tried, weston is missing"
fi
echo "displays that cannot be opened: ok"
