#!/usr/bin/env bash
# The system service as installed: `cmake --install` puts the unit under
# the prefix's lib/systemd/system (not enabled) and the manual page under
# share/man/man1; systemd-analyze accepts the unit (its program and its
# manual page included); the unit runs --no-window as a dynamic user with
# no power but binding ports below 1024; and the program run that way (an
# unknown user id, no new privileges, that one capability) takes ports 23
# and 113, logs to standard output and ends on SIGTERM with status 0.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
PATH=$PATH:/usr/sbin:/sbin
if ! command -v systemd-analyze >/dev/null; then
  echo "service unit: skipped, systemd-analyze is missing (tools/install-deps.sh test installs systemd)"
  exit 0
fi
enter_own_netns "$0" "$program"
require_tools setpriv groff

work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
  kill_all_children
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$(dirname "$program")" --prefix "$work/prefix" >"$work/install.log" 2>&1 || fail "install failed" "$work/install.log"
unit=$work/prefix/lib/systemd/system/quorvane.service
page=$work/prefix/share/man/man1/quorvane.1
[ -f "$unit" ] || fail "no unit under the prefix's lib/systemd/system" "$work/install.log"
[ -f "$page" ] || fail "no manual page under the prefix's share/man/man1" "$work/install.log"
grep -qF "$unit" "$(dirname "$program")/install_manifest.txt" || fail "the unit is not in the install manifest"
[ ! -e "$work/prefix/etc" ] || fail "the install enabled something under etc"

# The manual page renders without a warning, its footer names the
# program's version, and it is the one the unit names: by its file under a
# prefix man does not search, as man:quorvane(1) under /usr and /usr/local.
groff -man -ww -z -Tutf8 "$page" 2>"$work/groff.log" || fail "groff cannot render the manual page" "$work/groff.log"
[ ! -s "$work/groff.log" ] || fail "groff has warnings on the manual page" "$work/groff.log"
version=$("$program" --version | awk '{print $NF}')
footer=$(sed -n 's/^\.TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p' "$page")
[ "$footer" = "Quorvane $version" ] || fail "the manual page's footer says '$footer', the program $version"
grep -qxF "Documentation=file:$work/prefix/share/man/man1/quorvane.1" "$unit" || fail "the unit does not name its manual page's file" "$unit"
for prefix in /usr /usr/local; do
  DESTDIR="$work/stage" cmake --install "$(dirname "$program")" --prefix "$prefix" >"$work/stage.log" 2>&1 || fail "staged install failed" "$work/stage.log"
  grep -qxF 'Documentation=man:quorvane(1)' "$work/stage$prefix/lib/systemd/system/quorvane.service" ||
    fail "under $prefix the unit does not name man:quorvane(1)" "$work/stage$prefix/lib/systemd/system/quorvane.service"
done
# As a user runs it: no MANPATH, whatever man searches.
env -u MANPATH systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 ||
  fail "systemd-analyze rejects the unit" "$work/verify.log"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze has remarks on the unit" "$work/verify.log"

# What the service is and may do. Each line must be in the unit as it is.
while read -r line; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks: $line" "$unit"
done <<EOF_LINES
ExecStart=$work/prefix/bin/quorvane --no-window
DynamicUser=yes
AmbientCapabilities=CAP_NET_BIND_SERVICE
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
NoNewPrivileges=yes
WantedBy=multi-user.target
EOF_LINES
grep -qE '^(User|Group|StandardOutput|StandardError)=' "$unit" && fail "the unit names a user or sends its log elsewhere than the journal" "$unit"
systemd-analyze security --offline=yes "$unit" 2>/dev/null | grep 'Overall exposure level' || true

# The program as the unit runs it: a user id nobody has, no new
# privileges, and of all capabilities only net_bind_service.
# The program and, beside it, the one it becomes without a window.
cp "$program" "$(dirname "$program")/quorvane-service" "$work/"
mapfile -t sanitizers < <(sanitizer_env "$work")
chmod 755 "$work/quorvane" "$work/quorvane-service"
env -i PATH=/usr/bin:/bin "${sanitizers[@]}" setpriv --reuid=61234 --regid=61234 --clear-groups --no-new-privs \
  --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service --bounding-set=-all,+net_bind_service \
  "$work/quorvane" --no-window >"$work/out" 2>"$work/err" </dev/null &
relay=$!
wait_for_port 23 || fail "the service's relay does not take port 23" "$work/err"
wait_for_port 113 || fail "the service's ident does not take port 113" "$work/err"
[ "$(awk '/^Uid:/ {print $2}' "/proc/$relay/status")" = 61234 ] || fail "the program does not run as the user given"
[ "$(awk '/^CapEff:/ {print $2}' "/proc/$relay/status")" = 0000000000000400 ] || fail "the program holds more than net_bind_service"
wait_for grep -q ' -- Identd started successfully on port 113\.$' "$work/out" || fail "no log line on standard output" "$work/out"
kill -TERM "$relay"
wait_for ended "$relay" || fail "SIGTERM did not end the service" "$work/err"
status=0
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "the service ended with $status after SIGTERM" "$work/err"
[ ! -s "$work/err" ] || fail "the service wrote to standard error" "$work/err"
echo "service unit: ok"
