#!/usr/bin/env bash
# The whole program on a real X desktop (Xvfb, the openbox window manager,
# the trayer notification area): the window's class is the desktop
# entry's and its frame offers what its template allows; minimising it
# hides it and puts an icon in the tray; a double-click on the icon brings
# the window back where it was, and the icon goes; SIGTERM with the About
# box open ends the program with exit status 0; a right-click on the icon
# opens the tray menu, whose About opens the box and whose Exit ends the
# program with status 0. Screenshots of the states
# are kept when QUORVANE_SCREENSHOTS names a folder.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

source "$here/lib.sh"
enter_own_netns "$0" "$program"
require_tools Xvfb openbox trayer xdotool xwininfo xprop import

make_work_dir

# The desktop is ready once openbox has taken trayer's panel under its
# management, which it does at the end of its start.
panel_managed() {
  local id
  for id in $(xdotool search --onlyvisible --class '^trayer$'); do
    xprop -root _NET_CLIENT_LIST | grep -qiw "$(printf '0x%x' "$id")" && return 0
  done
  return 1
}

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
export DISPLAY=$display
wait_for xdpyinfo || fail "Xvfb did not start" "$work/xvfb.log"
openbox >"$work/openbox.log" 2>&1 &
trayer --edge top --align right --widthtype pixel --width 120 --height 32 --transparent false >"$work/trayer.log" 2>&1 &
wait_for panel_managed || fail "no desktop: openbox did not take trayer's panel" "$work/openbox.log"

unset QT_QPA_PLATFORM
"$program" >"$work/out.log" 2>&1 &
relay=$!

visible_window() { xdotool search --onlyvisible --name "^$1\$"; }
# The icon: a small window of the program docked inside trayer's panel.
tray_icon() {
  xwininfo -root -tree |
    awk '/"panel"/ {p = 1} !found && p && /\("quorvane" "quorvane"\) +[0-9]?[0-9]x[0-9]?[0-9]\+/ {print $1; found = 1}' | grep .
}
# The program's popups on the screen (its system menu, a tool tip): they
# are override-redirect, the window manager gives them no frame.
popups() {
  local id
  for id in $(xdotool search --onlyvisible --class '^quorvane$'); do
    if xwininfo -id "$id" | grep -q 'Override Redirect State: yes'; then echo "$id"; fi
  done
}
# new_popup "IDS": a popup is shown that is none of IDS (read whole, so
# no early end of the reader fails the listing).
new_popup() {
  local now
  now=$(popups)
  [ -n "$now" ] && grep -qvxF -f <(printf '%s\n' "$1" | grep .) <<<"$now"
}
shot() { [ -n "${QUORVANE_SCREENSHOTS:-}" ] && mkdir -p "$QUORVANE_SCREENSHOTS" && import -window root "$QUORVANE_SCREENSHOTS/$1.png" || true; }
position() { xdotool getwindowgeometry "$1" | awk '/Position:/ {print $2}'; }
# What the program asks of the window manager, and what it allows.
# xprop prints the hints in hex (0x2e); the shell reads that as a number on
# every release, where mawk's "%d" reads it as 0 on some.
motif_functions() {
  local field
  field=$(xprop -id "$1" _MOTIF_WM_HINTS | awk -F'[=,]' '{gsub(/[ \t]/, "", $3); print $3}')
  [[ $field =~ ^(0x[0-9a-fA-F]+|[0-9]+)$ ]] || fail "no motif hints on $1: '$field'"
  echo $((field))
}
allowed() { xprop -id "$1" _NET_WM_ALLOWED_ACTIONS; }
fixed_size() {
  xprop -id "$1" WM_NORMAL_HINTS | awk '/minimum size/ {min = $(NF-2) "x" $NF} /maximum size/ {max = $(NF-2) "x" $NF}
    END {exit !(min != "" && min == max)}'
}
# The frame of window $1 offers minimising only when $2 is "minimise".
check_frame() {
  local window=$1 minimise=$2 what=$3 functions
  functions=$(motif_functions "$window")
  fixed_size "$window" || fail "$what can be resized"
  (( functions & 16 )) && fail "$what asks for a maximise function"
  allowed "$window" | grep -q MAXIMIZE && fail "$what can be maximised: $(allowed "$window")"
  if [ "$minimise" = minimise ]; then
    (( functions & 8 )) || fail "$what asks for no minimise function"
    allowed "$window" | grep -q MINIMIZE || fail "$what cannot be minimised: $(allowed "$window")"
  else
    (( functions & 8 )) && fail "$what asks for a minimise function"
  fi
  return 0
}

wait_for visible_window Quorvane || fail "the window did not appear" "$work/out.log"
window=$(visible_window Quorvane | head -1)
wait_for_port 23 || fail "relay not listening" "$work/out.log"
shot normal
tray_icon && fail "an icon is in the tray before minimising"

# The desktop finds its entry by the window's class.
wm_class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "\([^"]*\)", "\([^"]*\)"/\2/p')
entry_class=$(sed -n 's/^StartupWMClass=//p' "$here/../../res/org.quorvane.Quorvane.desktop")
[ -n "$wm_class" ] && [ "$wm_class" = "$entry_class" ] || fail "window class '$wm_class', desktop entry '$entry_class'"
check_frame "$window" minimise "the console"

# Moved away from where the window manager put it, then to the tray and
# back. A window once came back at its frame's corner, a title bar's height
# off (moved to 120,149, back at 119,129), when the toolkit took the place
# the window manager gave the withdrawn window as its own; the program now
# asks for the place it had when hidden. The cycle is still tried a second
# time before that counts as a failure, and a first miss is reported on
# standard error, so a miss shows in the log without failing a loaded run.
tray_round_trip() {
  xdotool windowmove "$window" 119 129
  wait_for bash -c "xdotool getwindowgeometry $window | grep -q 'Position: 1[12][0-9],1[2-5][0-9]'" || fail "the window did not move"
  moved=$(position "$window")
  xdotool windowminimize "$window"
  wait_for bash -c "! xdotool search --onlyvisible --name '^Quorvane$' | grep -q ." || fail "the window is still shown after minimising"
  wait_for tray_icon || { xwininfo -root -tree >&2; fail "no icon appeared in the tray" "$work/out.log"; }
  icon=$(tray_icon)
  shot tray

  eval "$(xwininfo -id "$icon" | awk '/Absolute upper-left X/ {print "x=" $4} /Absolute upper-left Y/ {print "y=" $4} /Width/ {print "w=" $2} /Height/ {print "h=" $2}')"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click --repeat 2 --delay 60 1
  wait_for visible_window Quorvane || fail "a double-click on the icon did not bring the window back"
  wait_for bash -c "! ( $(declare -f tray_icon); tray_icon )" || fail "the icon stayed in the tray after restoring"
  wait_for bash -c "[ \"\$(xdotool getwindowgeometry $window | awk '/Position:/ {print \$2}')\" = $moved ]"
}
if ! tray_round_trip; then
  echo "first tray round trip: moved to $moved, back at $(position "$window"); trying again" >&2
  tray_round_trip || fail "moved to $moved, back at $(position "$window")"
fi
shot restored

# The About box from the system menu (Shift+F10, its last entry).
xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
shown=$(popups)
xdotool key --window "$window" shift+F10
wait_for new_popup "$shown" || fail "Shift+F10 opened no system menu" "$work/out.log"
xdotool key Up Return
wait_for visible_window 'About this program' || fail "the About box did not open" "$work/out.log"
about=$(visible_window 'About this program' | head -1)
check_frame "$about" no "the About box"
shot about

kill -TERM "$relay"
wait_for ended "$relay" || fail "SIGTERM with the About box open did not end the program" "$work/out.log"
status=0
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM" "$work/out.log"
# The icon's menu on a right-click: the program's own popup, its items
# chosen with the keyboard (Up takes the last, About; Down Down the second,
# Exit). About leaves the window in the tray; Exit ends with status 0.
"$program" >"$work/out.log" 2>&1 &
relay=$!
wait_for visible_window Quorvane || fail "the window did not appear again" "$work/out.log"
window=$(visible_window Quorvane | head -1)
xdotool windowminimize "$window"
wait_for bash -c "! xdotool search --onlyvisible --name '^Quorvane$' | grep -q ." || fail "the window is still shown after minimising"
wait_for tray_icon || fail "no icon appeared in the tray" "$work/out.log"
# Right-clicks the icon once it is shown in the panel, and chooses with KEYS.
viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
tray_menu() {
  local keys=$1 icon shown
  wait_for tray_icon || fail "no icon in the tray" "$work/out.log"
  icon=$(tray_icon)
  wait_for viewable "$icon" || fail "the icon is not shown in the panel"
  eval "$(xwininfo -id "$icon" | awk '/Absolute upper-left X/ {print "x=" $4} /Absolute upper-left Y/ {print "y=" $4} /Width/ {print "w=" $2} /Height/ {print "h=" $2}')"
  shown=$(popups)
  # A click that comes while the panel is still taking the icon in is
  # lost: it is tried again, three times at most, each given 3 s.
  local try i opened=
  for ((try = 0; try < 3 && !opened; try++)); do
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
    for ((i = 0; i < 60; i++)); do new_popup "$shown" && { opened=1; break; }; sleep 0.05; done
  done
  [ -n "$opened" ] || fail "a right-click on the icon opened no menu" "$work/out.log"
  shot tray-menu
  xdotool key $keys Return
}
tray_menu Up
wait_for visible_window 'About this program' || fail "the tray menu's About opened no box" "$work/out.log"
visible_window Quorvane && fail "About from the tray brought the window back"
xdotool windowactivate --sync "$(visible_window 'About this program' | head -1)" >/dev/null 2>&1 || true
xdotool key Return
wait_for bash -c "! xdotool search --onlyvisible --name '^About this program\$' | grep -q ." || fail "the About box did not close"
tray_menu "Down Down"
wait_for ended "$relay" || fail "the tray menu's Exit did not end the program" "$work/out.log"
status=0
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after the tray menu's Exit" "$work/out.log"
echo "tray on a desktop: ok"
