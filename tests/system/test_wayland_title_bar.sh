#!/usr/bin/env bash
# The whole program on Wayland alone, where the toolkit draws the title
# bar, clicked as a user clicks it (weston on an X screen, so the pointer
# can be driven): its maximise button neither ends the program nor leaves
# the window any larger, its minimise button with no notification area
# leaves the window on the screen, a right-click on the window's
# background opens the system menu at the pointer, and the close button
# ends the program. Screenshots are kept when QUORVANE_SCREENSHOTS names a
# folder.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

source "$here/lib.sh"
enter_own_netns "$0" "$program"
require_tools Xvfb xdpyinfo weston weston-screenshooter xdotool convert compare python3
# The clicks are placed on the title bar as Qt 6.4 draws it; other
# versions draw their own differently. The console's Wayland cases
# (test_wayland_session.sh) check maximise and minimise on every version.
qt=$(pkg-config --modversion Qt6Core 2>/dev/null || echo unknown)
case "$qt" in
  6.4.*) ;;
  *) skip "the clicks are placed on the title bar Qt 6.4 draws; Qt $qt draws its own differently" ;;
esac

make_work_dir
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
wait_for grep -q '[0-9]' "$work/display" || fail "Xvfb did not start" "$work/xvfb.log"
export DISPLAY=:$(head -1 "$work/display")
wait_for xdpyinfo || fail "Xvfb does not answer" "$work/xvfb.log"
export WAYLAND_DISPLAY=quorvane-title-bar
# Its output fills the X screen from its top left corner; --debug lets a
# client read the screen back.
weston --backend=x11-backend.so --use-pixman --width=1024 --height=768 --idle-time=0 \
  --socket="$WAYLAND_DISPLAY" --debug >"$work/weston.log" 2>&1 &
wait_for test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || fail "weston did not start" "$work/weston.log"

# screen NAME: the compositor's picture of the screen, as $work/NAME.png.
screen() {
  rm -f "$work"/wayland-screenshot-*.png
  (cd "$work" && timeout 10 weston-screenshooter) >/dev/null 2>&1 || return 1
  mv "$work"/wayland-screenshot-*.png "$work/$1.png"
}
# keep LABEL: the last picture, kept as wayland-title-bar-LABEL.png.
keep() { [ -z "${QUORVANE_SCREENSHOTS:-}" ] || { mkdir -p "$QUORVANE_SCREENSHOTS" && cp "$work/now.png" "$QUORVANE_SCREENSHOTS/wayland-title-bar-$1.png"; }; }
# frame NAME: "left top right bottom" of the window on picture NAME, its
# title bar included: the rows of the window's plain background colour
# (a run of at least 200 pixels), the widest run found.
frame() {
  python3 - "$work/$1.png" <<'EOF'
import subprocess, sys
png = sys.argv[1]
width = int(subprocess.run(["identify", "-format", "%w", png], capture_output=True, text=True, check=True).stdout)
pixels = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
background = b"\xef\xef\xef"
rows = []
for y in range(len(pixels) // (3 * width)):
    row = pixels[3 * width * y:3 * width * (y + 1)]
    x, best = 0, (0, 0)
    while x < width:
        if row[3 * x:3 * x + 3] != background:
            x += 1
            continue
        start = x
        while x < width and row[3 * x:3 * x + 3] == background:
            x += 1
        best = max(best, (start, x), key=lambda r: r[1] - r[0])
    if best[1] - best[0] >= 200:
        rows.append((y, best))
if not rows:
    sys.exit(1)
print(min(r[0] for _, r in rows), rows[0][0], max(r[1] for _, r in rows), rows[-1][0])
EOF
}
window_shown() { screen now && frame now >"$work/frame"; }
# The backend moves its pointer by the X pointer's steps and takes an X
# event once the next has come: the pointer is first pushed into the
# corner where both agree, and every action is followed by a step aside.
point_at() {
  xdotool mousemove 500 500 && xdotool mousemove 0 0 && xdotool mousemove "$1" "$2" && xdotool mousemove_relative 1 0
}
click() {
  point_at "$1" "$2"
  xdotool click "${3:-1}" && xdotool mousemove_relative -- -1 0
}
# The toolkit's title bar: 30 pixels high, buttons of 18 pixels from 8
# pixels off the right edge, 5 apart: close, maximise, minimise.
button_x() { echo $((right - 8 - 9 - $1 * 23)); }
asked() { grep -c -- "-> xdg_[a-z_]*@[0-9]*\.$1(" "$work/out.log" || true; }
alive() { kill -0 "$relay" 2>/dev/null; }

wait_for screen empty || fail "no screenshot of the compositor" "$work/weston.log"
# The requests the program makes of the compositor are its debug output.
env -u DISPLAY QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client "$program" >"$work/out.log" 2>&1 &
relay=$!
wait_for_port 23 || fail "relay not listening" "$work/out.log"
wait_for window_shown || fail "the window did not appear" "$work/out.log"
read -r left top right bottom <"$work/frame"
size=$((right - left))x$((bottom - top))
keep shown

# Maximise: asked for, taken back, and the window is as it was.
click "$(button_x 1)" $((top + 15))
wait_for test "$(asked unset_maximized)" -ge 1 || fail "the maximise button was not taken back (asked: $(asked set_maximized))" "$work/out.log"
wait_for window_shown || fail "no window after maximise" "$work/weston.log"
read -r left top right bottom <"$work/frame"
[ "$((right - left))x$((bottom - top))" = "$size" ] || fail "after maximise the window is $((right - left))x$((bottom - top)), not $size"
keep after-maximise
# The window draws and is drawn at that size: Disconnect stops the relay.
click $((left + 312)) $((top + 62))
wait_for bash -c "! ss -Hltn '( sport = :23 )' | grep -q ." || fail "Disconnect after maximise did nothing" "$work/out.log"
alive || fail "the program ended after maximise" "$work/weston.log"

# Minimise with no notification area: the window goes and comes back.
toplevels=$(asked get_toplevel)
click "$(button_x 2)" $((top + 15))
wait_for test "$(asked set_minimized)" -ge 1 || fail "the minimise button was not clicked" "$work/out.log"
wait_for test "$(asked get_toplevel)" -gt "$toplevels" || fail "the minimised window was not brought back" "$work/out.log"
wait_for window_shown || fail "after minimise the window is not on the screen" "$work/weston.log"
read -r left top right bottom <"$work/frame"
keep after-minimise
alive || fail "the program ended after minimise" "$work/weston.log"

# The system menu opens at the pointer: beside the Quit button.
x=$((left + 130)) y=$((top + 302))
screen before
click "$x" "$y" 3
# menu_shown: the screen below and right of the pointer has changed.
menu_shown() {
  local n
  screen now || return 1
  convert "$work/before.png" -crop 100x60+$((x + 4))+$((y + 4)) +repage "$work/before-there.png"
  convert "$work/now.png" -crop 100x60+$((x + 4))+$((y + 4)) +repage "$work/now-there.png"
  n=$(compare -metric AE "$work/before-there.png" "$work/now-there.png" null: 2>&1 || true)
  [ "${n%%.*}" -gt 1000 ]
}
wait_for menu_shown || fail "no menu at the pointer ($x, $y)" "$work/out.log"
keep menu
xdotool key Escape && xdotool mousemove_relative 1 0

# The close button ends the program as Quit does.
wait_for window_shown
read -r left top right bottom <"$work/frame"
click "$(button_x 0)" $((top + 15))
wait_for ended "$relay" || fail "the close button did not end the program" "$work/out.log"
status=0
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status" "$work/out.log"
grep -q 'error' "$work/weston.log" && fail "the compositor reported an error" "$work/weston.log"
echo "Wayland title bar: ok"
