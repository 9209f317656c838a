#!/usr/bin/env bash
# The install as a user does it: `cmake --install` into a prefix of its
# own and with DESTDIR puts the program, the one it becomes without a
# window (under libexec), its desktop entry, its AppStream metainfo and its
# icons in place, and lets both files just installed take ports below
# 1024; when it cannot, one line for each says how to do it by hand.
# The desktop entry and the metainfo pass their validators, and the icons
# are what the design in res/draw_icon.py draws.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
build=$(dirname "$program")
service=$build/quorvane-service
source_dir=$(realpath "$here/../..")
PATH=$PATH:/usr/sbin:/sbin
require_tools getcap appstreamcli desktop-file-validate identify python3

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

check_tree() {
  local root=$1 share=$1/share size
  [ -x "$root/bin/quorvane" ] || fail "no program in $root/bin"
  cmp -s "$root/bin/quorvane" "$program" || fail "$root/bin/quorvane is not the program built"
  cmp -s "$root/libexec/quorvane/quorvane-service" "$service" || fail "$root/libexec/quorvane/quorvane-service is not the one built"
  [ -f "$share/applications/org.quorvane.Quorvane.desktop" ] || fail "no desktop entry under $share"
  [ -f "$share/metainfo/org.quorvane.Quorvane.metainfo.xml" ] || fail "no metainfo under $share"
  for size in 16 22 24 32 48 64 128 256; do
    local icon=$share/icons/hicolor/${size}x${size}/apps/quorvane.png
    [ -f "$icon" ] || fail "no ${size} px icon"
    [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "the ${size} px icon is $(identify -format '%wx%h' "$icon")"
  done
  python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); assert d.documentElement.tagName == "svg"' \
    "$share/icons/hicolor/scalable/apps/quorvane.svg" || fail "the scalable icon is not an SVG picture"
}

has_capability() { getcap "$1" | grep -q 'cap_net_bind_service=ep'; }
installed_programs() { echo "$1/bin/quorvane" "$1/libexec/quorvane/quorvane-service"; }

# 1. A prefix given at install time, not the one configured.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || fail "install failed" "$work/install.log"
check_tree "$work/prefix"
for installed in $(installed_programs "$work/prefix"); do
  if [ "$(id -u)" -eq 0 ]; then
    has_capability "$installed" || fail "the installed $installed may not take ports below 1024" "$work/install.log"
  else
    grep -q "Could not allow $installed to take ports below 1024 (.*); by hand: sudo setcap cap_net_bind_service=+ep $installed" \
      "$work/install.log" || fail "no line on how to allow $installed by hand" "$work/install.log"
  fi
done

# 2. A staged install: the capability goes on the staged file.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/quorvane >"$work/stage.log" 2>&1 || fail "staged install failed" "$work/stage.log"
check_tree "$work/stage/opt/quorvane"
for installed in $(installed_programs "$work/stage/opt/quorvane"); do
  [ "$(id -u)" -ne 0 ] || has_capability "$installed" || fail "the staged $installed may not take ports below 1024" "$work/stage.log"
done

# 3. An installer without the right to set it is told how, in one line.
# It installs from a copy of the install rules and of what they install,
# in a folder it can read: the build tree may sit where only its owner
# can enter (a clone in root's home folder, or in a mktemp -d folder).
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  mkdir "$work/user"
  python3 "$here/copy_install_rules.py" "$build" "$source_dir" "$work/user/tree" || fail "could not copy the install rules"
  chown -R nobody "$work/user"
  if ! "${as_nobody[@]}" test -r "$work/user/tree/build/cmake_install.cmake"; then
    echo "the unprivileged install is skipped: nobody cannot enter $work (a folder above it is closed to others)"
  else
    "${as_nobody[@]}" cmake --install "$work/user/tree/build" --prefix "$work/user/prefix" >"$work/user.log" 2>&1 || true
    [ -x "$work/user/prefix/bin/quorvane" ] || fail "the unprivileged install did not install" "$work/user.log"
    cmp -s "$work/user/prefix/bin/quorvane" "$program" || fail "the unprivileged install did not install the program built"
    [ "$(grep -c 'Could not allow' "$work/user.log")" -eq 2 ] || fail "not one line about the capability for each program" "$work/user.log"
    for installed in $(installed_programs "$work/user/prefix"); do
      grep -q "by hand: sudo setcap cap_net_bind_service=+ep $installed\$" "$work/user.log" ||
        fail "the line does not say how to do it by hand for $installed" "$work/user.log"
      has_capability "$installed" && fail "an unprivileged install reported a capability it could not set on $installed"
    done
  fi
fi

# 4. The validators accept what was installed.
appstreamcli validate --no-net "$work/prefix/share/metainfo/org.quorvane.Quorvane.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  fail "appstreamcli rejects the metainfo" "$work/appstream.log"
# Software centres show a homepage and the screenshot: the one in the tree
# (made by tools/screenshot.sh), at the size the metainfo gives.
metainfo=$work/prefix/share/metainfo/org.quorvane.Quorvane.metainfo.xml
grep -qE '<url type="homepage">https://[^<]+</url>' "$metainfo" || fail "the metainfo has no homepage" "$metainfo"
shot=$(identify -format '%wx%h' "$source_dir/res/screenshots/console.png") || fail "no res/screenshots/console.png"
grep -qE "<image type=\"source\" width=\"${shot%x*}\" height=\"${shot#*x}\">https://[^<]+/console\.png</image>" "$metainfo" ||
  fail "the metainfo's screenshot is not res/screenshots/console.png ($shot)" "$metainfo"
desktop-file-validate "$work/prefix/share/applications/org.quorvane.Quorvane.desktop" >"$work/desktop.log" 2>&1 ||
  fail "desktop-file-validate rejects the desktop entry" "$work/desktop.log"
[ ! -s "$work/desktop.log" ] || fail "desktop-file-validate has remarks" "$work/desktop.log"

# 5. The icons in the tree are the design's: drawing it again changes nothing.
python3 "$source_dir/res/draw_icon.py" "$work/drawn"
cmp -s "$work/drawn/icon.png" "$source_dir/res/icon.png" || fail "res/icon.png differs from the design"
for drawn in "$work"/drawn/icons/*; do
  cmp -s "$drawn" "$source_dir/res/icons/$(basename "$drawn")" || fail "res/icons/$(basename "$drawn") differs from the design"
done
echo "install: ok"
