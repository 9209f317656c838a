#!/usr/bin/env bash
# The whole program on a real X desktop (Xvfb, the openbox window manager,
# the trayer notification area): minimising the window hides it and puts
# an icon in the tray; a double-click on the icon brings the window back
# and the icon goes. Screenshots of both states are kept when
# QUORVANE_SCREENSHOTS names a folder.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

source "$here/lib.sh"
enter_own_netns "$0" "$program"
for tool in Xvfb openbox trayer xdotool xwininfo import; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-deps.sh test installs it)"
done

work=$(mktemp -d)
cleanup() {
  kill_all_children
  rm -rf "$work"
}
trap cleanup EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
export DISPLAY=$display
for ((i = 0; i < 100; i++)); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
openbox >"$work/openbox.log" 2>&1 &
trayer --edge top --align right --widthtype pixel --width 120 --height 32 --transparent false >"$work/trayer.log" 2>&1 &
sleep 1

unset QT_QPA_PLATFORM
"$program" >"$work/out.log" 2>&1 &
relay=$!

# wait_for CMD...: until CMD succeeds, at most 10 s.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}
visible_window() { xdotool search --onlyvisible --name '^Quorvane$'; }
# The icon: a small window of the program docked inside trayer's panel.
tray_icon() {
  xwininfo -root -tree |
    awk '/"panel"/ {p = 1} !found && p && /\("quorvane" "quorvane"\) +[0-9]?[0-9]x[0-9]?[0-9]\+/ {print $1; found = 1}' | grep .
}
shot() { [ -n "${QUORVANE_SCREENSHOTS:-}" ] && mkdir -p "$QUORVANE_SCREENSHOTS" && import -window root "$QUORVANE_SCREENSHOTS/$1.png" || true; }

wait_for visible_window || fail "the window did not appear" "$work/out.log"
window=$(visible_window | head -1)
wait_for_port 23 || fail "relay not listening" "$work/out.log"
shot normal
tray_icon && fail "an icon is in the tray before minimising"

xdotool windowminimize "$window"
wait_for bash -c "! xdotool search --onlyvisible --name '^Quorvane$' | grep -q ." || fail "the window is still shown after minimising"
wait_for tray_icon || { xwininfo -root -tree >&2; fail "no icon appeared in the tray" "$work/out.log"; }
icon=$(tray_icon)
shot tray

eval "$(xwininfo -id "$icon" | awk '/Absolute upper-left X/ {print "x=" $4} /Absolute upper-left Y/ {print "y=" $4} /Width/ {print "w=" $2} /Height/ {print "h=" $2}')"
xdotool mousemove $((x + w / 2)) $((y + h / 2)) click --repeat 2 --delay 60 1
wait_for visible_window || fail "a double-click on the icon did not bring the window back"
wait_for bash -c "! ( $(declare -f tray_icon); tray_icon )" || fail "the icon stayed in the tray after restoring"
shot restored

kill -TERM "$relay"
status=0
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM" "$work/out.log"
echo "tray on a desktop: ok"
