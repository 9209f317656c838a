#!/usr/bin/env bash
# Every way the program ends ends it with its own status and nothing
# after: on an X desktop (Xvfb, openbox) the Quit button, Escape, Enter in
# a field, SIGTERM and SIGINT with the window up, SIGTERM with the About
# box open; without a window SIGTERM and SIGINT; and a start that fails
# (without a window, a port that is taken: status 1). Each run's standard
# error holds no crash and no remark of the toolkit's at exit, and its
# status is never a signal's.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
enter_own_netns "$0" "$program"
require_tools Xvfb openbox xdotool xdpyinfo xprop

make_work_dir
start_x_desktop "$work"
unset QT_QPA_PLATFORM

visible_window() { xdotool search --onlyvisible --name "^$1\$" | head -1; }
# click_at X Y: a click at that point of the window's client area (its
# place on the screen as xwininfo tells it, frame left out).
click_at() {
  local x y
  eval "$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print "x=" $4} /Absolute upper-left Y/ {print "y=" $4}')"
  xdotool mousemove --sync $((x + $1)) $((y + $2)) click 1
}

# ends_with NAME STATUS PID: PID ends within 10 s with STATUS, and its
# standard error ($work/NAME.err) tells of no crash.
ends_with() {
  local name=$1 want=$2 pid=$3 status=0
  wait_for ended "$pid" || fail "$name: still running 10 s later" "$work/$name.err"
  wait "$pid" || status=$?
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, not $want" "$work/$name.err"
  if grep -qiE 'segmentation|aborted|core dumped|QBackingStore|QObject::|QWidget|QSocketNotifier|QTimer|Cannot be used' "$work/$name.err"; then
    fail "$name: remarks at exit" "$work/$name.err"
  fi
  return 0
}

# start_window NAME: the program with its window, once the window shows and
# the relay listens; sets pid and window.
start_window() {
  "$program" --port 2323 >"$work/$1.out" 2>"$work/$1.err" &
  pid=$!
  wait_for visible_window Quorvane || fail "$1: the window did not appear" "$work/$1.err"
  window=$(visible_window Quorvane)
  wait_for_port 2323 || fail "$1: the relay does not listen" "$work/$1.err"
}

# The Quit button: the dialog's lower left corner (template 102).
start_window quit
click_at 30 273
ends_with quit 0 "$pid"

start_window escape
xdotool windowactivate --sync "$window" key Escape
ends_with escape 0 "$pid"

# Enter in a field ends the program, as the default button does. The
# fields are greyed out while the relay runs: Disconnect frees them.
start_window enter
click_at 310 31
wait_for bash -c "! ss -Hltn '( sport = :2323 )' | grep -q ." || fail "enter: Disconnect did not stop the relay" "$work/enter.err"
click_at 230 31
xdotool key Return
ends_with enter 0 "$pid"

for signal in TERM INT; do
  start_window "window-$signal"
  kill -"$signal" "$pid"
  ends_with "window-$signal" 0 "$pid"
done

# SIGTERM with a box over the window: the system menu's About.
start_window about
xdotool windowactivate --sync "$window" key shift+F10
sleep 0.3
xdotool key Up Return
wait_for visible_window 'About this program' || fail "about: no About box" "$work/about.err"
kill -TERM "$pid"
ends_with about 0 "$pid"

for signal in TERM INT; do
  "$program" --no-window --port 2323 >"$work/headless-$signal.out" 2>"$work/headless-$signal.err" &
  pid=$!
  wait_for grep -q 'Server initialized on port 2323' "$work/headless-$signal.out" || fail "headless-$signal: the relay did not start" "$work/headless-$signal.err"
  kill -"$signal" "$pid"
  ends_with "headless-$signal" 0 "$pid"
done

# A start that fails: the relay's port is taken.
socat TCP-LISTEN:2424,bind=0.0.0.0,reuseaddr,fork EXEC:true >/dev/null 2>&1 &
wait_for_port 2424 || fail "no listener to take the port"
"$program" --no-window --port 2424 >"$work/taken.out" 2>"$work/taken.err" &
ends_with taken 1 $!
echo "exit paths: ok"
