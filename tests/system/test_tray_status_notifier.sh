#!/usr/bin/env bash
# The whole program with a StatusNotifierItem host on a session bus (Xvfb,
# openbox, status-notifier-watcher and gtk-sni-tray-standalone): minimised,
# the window leaves the screen and the item registers; it exports the tray
# menu over the bus (Restore, Exit, a separator, About) and the host draws
# it on a right-click; About opens the box and the window stays hidden,
# Restore and the host's activate request bring the window back, Exit ends
# the program with status 0; the item's ContextMenu request is answered
# before the program's popup menu closes. Screenshots are kept when
# QUORVANE_SCREENSHOTS names a folder.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

source "$here/lib.sh"
enter_own_netns "$0" "$program"
require_tools Xvfb openbox dbus-run-session gdbus status-notifier-watcher gtk-sni-tray-standalone xdotool xwininfo import
# A session bus of its own, so the host and the item meet nobody else's.
if [ -z "${QUORVANE_OWN_BUS:-}" ]; then
  exec env QUORVANE_OWN_BUS=1 dbus-run-session -- bash "$0" "$program"
fi

make_work_dir

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
export DISPLAY=$display
wait_for xdpyinfo || fail "Xvfb did not start" "$work/xvfb.log"
openbox >"$work/openbox.log" 2>&1 &
status-notifier-watcher >"$work/watcher.log" 2>&1 &

bus() { gdbus call --session --timeout 5 "$@"; }
watcher() {
  bus --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "$1"
}
host_registered() { watcher IsStatusNotifierHostRegistered | grep -q true; }
wait_for watcher IsStatusNotifierHostRegistered || fail "the watcher did not start" "$work/watcher.log"
gtk-sni-tray-standalone --top --end --size 32 >"$work/host.log" 2>&1 &
wait_for host_registered || fail "the host did not register" "$work/host.log"

# The registered item, as "service object-path" (a bare service name means
# the usual path).
item() {
  local entry
  entry=$(watcher RegisteredStatusNotifierItems | grep -o "'[^']*'" | head -1 | tr -d "'")
  [ -n "$entry" ] || return 1
  if [[ $entry == */* ]]; then echo "${entry%%/*} /${entry#*/}"; else echo "$entry /StatusNotifierItem"; fi
}
no_item() { ! item; }
item_property() {
  local service path
  read -r service path < <(item)
  bus --dest "$service" --object-path "$path" --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
item_call() {
  local service path
  read -r service path < <(item)
  bus --dest "$service" --object-path "$path" --method "org.kde.StatusNotifierItem.$1" "${@:2}"
}
menu_path() { item_property Menu | grep -o "'/[^']*'" | tr -d "'"; }
layout() {
  local service path
  read -r service path < <(item)
  bus --dest "$service" --object-path "$(menu_path)" --method com.canonical.dbusmenu.GetLayout 0 10 "@as []"
}
# The menu's entries in order (after its root), one a line: a label, or
# "-" for a separator.
entries() {
  layout | grep -oE "\(([0-9]+), \{[^}]*\}" | tail -n +2 |
    sed -E "s/.*'type': <'separator'>.*/-/; s/.*'label': <'([^']*)'>.*/\1/"
}
# Chooses the entry labelled $1 as the host does when it is clicked.
choose() {
  local service path id
  read -r service path < <(item)
  id=$(layout | grep -oE "\(([0-9]+), \{[^}]*'label': <'$1'>" | grep -oE '^\([0-9]+' | tr -d '(')
  [ -n "$id" ] || fail "no entry '$1' in the menu: $(layout)"
  bus --dest "$service" --object-path "$(menu_path)" --method com.canonical.dbusmenu.Event "$id" clicked '<0>' 0 >/dev/null
}

visible_window() { xdotool search --onlyvisible --name "^$1\$"; }
hidden() { ! visible_window Quorvane; }
shot() { [ -n "${QUORVANE_SCREENSHOTS:-}" ] && mkdir -p "$QUORVANE_SCREENSHOTS" && import -window root "$QUORVANE_SCREENSHOTS/$1.png" || true; }
# Override-redirect windows on the screen (menus, tool tips) of a class.
popups() {
  local id
  for id in $(xdotool search --onlyvisible --class "$1"); do
    if xwininfo -id "$id" | grep -q 'Override Redirect State: yes'; then echo "$id"; fi
  done
}
# new_popup CLASS "IDS": a popup of CLASS is shown that is none of IDS.
new_popup() {
  local now
  now=$(popups "$1")
  [ -n "$now" ] && grep -qvxF -f <(printf '%s\n' "$2" | grep .) <<<"$now"
}

unset QT_QPA_PLATFORM
start() {
  "$program" >"$work/out.log" 2>&1 &
  relay=$!
  wait_for visible_window Quorvane || fail "the window did not appear" "$work/out.log"
  window=$(visible_window Quorvane | head -1)
}
to_tray() {
  xdotool windowminimize "$window"
  wait_for hidden || fail "the window is still shown after minimising"
  wait_for item || fail "no item registered" "$work/out.log"
}
ends_with_zero() {
  wait_for ended "$relay" || fail "$1 did not end the program" "$work/out.log"
  local status=0
  wait "$relay" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after $1" "$work/out.log"
}

start
wait_for_port 23 || fail "relay not listening" "$work/out.log"
item && fail "an item is registered before minimising"
to_tray

# The menu the host draws is the tray's own.
[ "$(menu_path)" != /NO_DBUSMENU ] || fail "the item exports no menu"
expected=$'_Restore\nE_xit\n-\n_About'
[ "$(entries)" = "$expected" ] || fail "the exported menu is: $(entries | tr '\n' ' ')"

# The host shows it on a right-click on the icon (at the end of its bar).
shown=$(popups gtk-sni-tray)
xdotool mousemove 1012 16 click 3
wait_for new_popup gtk-sni-tray "$shown" || fail "the host showed no menu on a right-click" "$work/host.log"
shot host-menu
xdotool key Escape
wait_for bash -c "! ( $(declare -f popups new_popup); new_popup gtk-sni-tray '$shown' )" || fail "the host's menu stayed open"

# About from the host's menu: the box opens, the window stays in the tray.
choose _About
wait_for visible_window 'About this program' || fail "About opened no box" "$work/out.log"
hidden || fail "About brought the window back"
item >/dev/null || fail "the item went with About"
shot about
about=$(visible_window 'About this program' | head -1)
xdotool windowactivate --sync "$about" >/dev/null 2>&1 || true
xdotool key Return
wait_for bash -c "! xdotool search --onlyvisible --name '^About this program\$' | grep -q ." || fail "the About box did not close"

# Restore from the menu, and the host's activate request (a left click).
choose _Restore
wait_for visible_window Quorvane || fail "Restore did not bring the window back" "$work/out.log"
wait_for no_item || fail "the item stayed after Restore"
to_tray
item_call Activate 0 0 >/dev/null || fail "the activate request was not answered"
wait_for visible_window Quorvane || fail "the activate request did not bring the window back" "$work/out.log"
wait_for no_item || fail "the item stayed after the activate request"

# Asked for its context menu over the bus, the program answers at once
# and then shows its own popup; Escape closes it.
to_tray
shown=$(popups quorvane)
item_call ContextMenu 10 10 >/dev/null || fail "the ContextMenu request was not answered while the menu is open"
wait_for new_popup quorvane "$shown" || fail "the ContextMenu request showed no menu" "$work/out.log"
xdotool key Escape
wait_for bash -c "! ( $(declare -f popups new_popup); new_popup quorvane '$shown' )" || fail "the popup menu stayed open"

# Exit from the host's menu ends the program with status 0.
choose E_xit
ends_with_zero "Exit from the tray menu"
wait_for no_item || fail "the item outlived the program"
echo "tray on a StatusNotifierItem host: ok"
