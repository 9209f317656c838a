#!/usr/bin/env bash
# Started as a normal user starts it, without the right to take ports
# below 1024: standard error says, port by port, why and what to do, the
# boxes wait for the user, and SIGTERM with a box open still ends the
# program by its Quit path with exit status 0. On a desktop, the boxes
# stand over the console window, each in turn, from the first one on (shown
# before the window manager has placed the window).
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
enter_own_netns "$0" "$program"
require_tools setpriv Xvfb openbox xdotool xprop xwininfo

make_work_dir

unprivileged=(setpriv --bounding-set=-net_bind_service --inh-caps=-net_bind_service)

QT_QPA_PLATFORM=offscreen "${unprivileged[@]}" "$program" >"$work/out.log" 2>"$work/err.log" &
relay=$!
how="needs privileges: run \`sudo setcap cap_net_bind_service=+ep $program\`"
wait_for grep -qF "port 23 $how" "$work/err.log" || true
grep -qxF "quorvane: port 23 $how or pick a port above 1023" "$work/err.log" || fail "no line on why port 23 cannot be taken" "$work/err.log"
# The relay's box is open now: the program rests in its loop until the box
# is answered, and the ident line follows then. (One that ends or never
# rests is for the checks below to report.)
rests_or_ended() { resting "$1" || ended "$1"; }
wait_for rests_or_ended "$relay" || true
kill -0 "$relay" 2>/dev/null || fail "the program ended while its box was open" "$work/err.log"
ss -Hltn | grep -q . && fail "something listens although nothing could be taken"

kill -TERM "$relay"
status=0
wait_for ended "$relay" || fail "SIGTERM with a box open did not end the program" "$work/err.log"
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM" "$work/err.log"
grep -qxF "quorvane: port 113 $how" "$work/err.log" || fail "no line on why port 113 cannot be taken" "$work/err.log"

# The same start on a desktop: where each box stands.
start_x_desktop "$work"
visible_window() { xdotool search --onlyvisible --name "^$1\$" | head -1; }
unset QT_QPA_PLATFORM
"${unprivileged[@]}" "$program" >"$work/desktop.log" 2>&1 &
relay=$!
wait_for visible_window Quorvane || fail "the window did not appear" "$work/desktop.log"
console=$(visible_window Quorvane)
where() { xdotool getwindowgeometry "$1" | tr -s ' \n' ' '; }
shown() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable'; }
# box_over_console CAPTION: the box of that caption shows, over the console.
box_over_console() {
  wait_for visible_window "$1" || fail "no box \"$1\"" "$work/desktop.log"
  box=$(visible_window "$1")
  # The window manager may still move the console just after mapping it.
  wait_for centred_over "$box" "$console" ||
    fail "the box \"$1\" is not over the console (box: $(where "$box"); console: $(where "$console"))"
}
box_over_console 'Error'
xdotool windowactivate --sync "$box" key Return >/dev/null 2>&1 || true
wait_for bash -c "! ( $(declare -f shown); shown $box )" || fail "Return did not answer the relay's box" "$work/desktop.log"
box_over_console 'Error!!'
kill -TERM "$relay"
wait_for ended "$relay" || fail "SIGTERM with the ident box open did not end the program" "$work/desktop.log"
status=0
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM on the desktop" "$work/desktop.log"
echo "without the port privilege: ok"
