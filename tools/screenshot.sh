#!/usr/bin/env bash
# Shows the console dialog (template 102) on a private X server with a
# window manager and saves three pictures: the dialog's client area as the
# program draws it, the screen with the window manager's frame, and the
# window in its frame alone (res/screenshots/console.png is that one).
# Usage: tools/screenshot.sh [build-dir] [out-dir]
set -euo pipefail
build=${1:-build}
out=${2:-.}
tests="$build/tests/test_platform"
[ -x "$tests" ] || { echo "screenshot: build $tests first" >&2; exit 1; }
mkdir -p "$out"

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 50); do
  xdpyinfo -display "$display" >/dev/null 2>&1 && break
  sleep 0.1
done
DISPLAY=$display openbox >/dev/null 2>&1 &
wm=$!
for _ in $(seq 50); do
  DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

# While the test holds the dialog open, take the whole screen as well, and
# the window in its frame (the picture the metainfo shows).
(
  for _ in $(seq 50); do
    if window=$(DISPLAY=$display xdotool search --onlyvisible --name '^Quorvane$' 2>/dev/null | head -1) && [ -n "$window" ]; then
      sleep 0.6
      DISPLAY=$display import -window root "$out/console-screen.png"
      DISPLAY=$display import -frame -window "$window" "$out/console-window.png"
      break
    fi
    sleep 0.05
  done
) &
grabber=$!

DISPLAY=$display QT_QPA_PLATFORM=xcb QUORVANE_SCREENSHOT="$out/console.png" \
  "$tests" --gtest_filter=ScreenshotTest.* >/dev/null
wait "$grabber" || true
echo "saved $out/console.png"
for picture in console-screen console-window; do
  if [ -f "$out/$picture.png" ]; then echo "saved $out/$picture.png"; fi
done
