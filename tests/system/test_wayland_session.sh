#!/usr/bin/env bash
# The whole program under a headless Wayland compositor (weston, with its
# X server for X clients): on Wayland alone the window is drawn by the
# compositor and the relay runs; where both displays are there it runs on
# X, unless the user named the Wayland platform; on Wayland, minimising
# never loses the window (the console's own test run on that display). A
# screenshot is kept when QUORVANE_SCREENSHOTS names a folder.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
console_tests=$(dirname "$program")/tests/test_console

source "$here/lib.sh"
enter_own_netns "$0" "$program"
require_tools weston weston-screenshooter xdotool compare
[ -x "$console_tests" ] || fail "the console's test program is not built: $console_tests"

make_work_dir

export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY QT_QPA_PLATFORM
export WAYLAND_DISPLAY=quorvane-test
# Pixman draws, so the screen can be read back; --debug lets a client do so.
weston --backend=headless-backend.so --use-pixman --width=1024 --height=768 --idle-time=0 \
  --socket="$WAYLAND_DISPLAY" --debug --xwayland >"$work/weston.log" 2>&1 &
wait_for test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || fail "weston did not start" "$work/weston.log"
wait_for grep -q 'xserver listening on display' "$work/weston.log" || fail "weston's X server did not start" "$work/weston.log"
x_display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log" | head -1)

# screen NAME: the compositor's picture of the screen, as $work/NAME.png.
screen() {
  rm -f "$work"/wayland-screenshot-*.png
  (cd "$work" && timeout 10 weston-screenshooter) >/dev/null 2>&1 || return 1
  mv "$work"/wayland-screenshot-*.png "$work/$1.png"
}
# differs A B: the two pictures differ in more than a few hundred pixels.
differs() {
  local n
  n=$(compare -metric AE "$work/$1.png" "$work/$2.png" null: 2>&1 || true)
  [ "${n%%.*}" -gt 500 ]
}
x_window() { DISPLAY=$x_display xdotool search --onlyvisible --name '^Quorvane$'; }
start() {
  "$@" "$program" >"$work/out.log" 2>&1 &
  relay=$!
  wait_for_port 23 || fail "relay not listening" "$work/out.log"
}
stop() {
  kill -TERM "$relay"
  wait_for ended "$relay" || fail "SIGTERM did not end the program" "$work/out.log"
  local status=0
  wait "$relay" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM" "$work/out.log"
  wait_for bash -c "! ss -Hltn '( sport = :23 )' | grep -q ." || fail "port 23 still taken"
}
shown_on_screen() { screen now && differs empty now; }

wait_for screen empty || fail "no screenshot of the compositor" "$work/weston.log"

# Wayland alone: the compositor shows the window.
start env
wait_for shown_on_screen || fail "the window did not appear on the Wayland display" "$work/out.log"
[ -n "${QUORVANE_SCREENSHOTS:-}" ] && mkdir -p "$QUORVANE_SCREENSHOTS" && cp "$work/now.png" "$QUORVANE_SCREENSHOTS/wayland.png"
stop

# Both displays: the window is an X window, where its behaviours hold;
# the user's choice of the Wayland platform is kept.
start env DISPLAY="$x_display"
wait_for x_window || fail "with both displays the window is not on X" "$work/out.log"
stop
start env DISPLAY="$x_display" QT_QPA_PLATFORM=wayland
wait_for shown_on_screen || fail "the window did not appear on the Wayland display" "$work/out.log"
x_window && fail "the window went to X though the Wayland platform was asked for"
stop

# Minimising on Wayland, with a notification area and without one.
QT_QPA_PLATFORM=wayland "$console_tests" --gtest_filter='TrayModeTest.OnWayland*' >"$work/console.log" 2>&1 ||
  fail "minimising on Wayland" "$work/console.log"
grep -q '^\[  PASSED  \] 3 tests' "$work/console.log" || fail "the Wayland cases did not run" "$work/console.log"
echo "Wayland session: ok"
