#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing
# (build-essential brings make, which a fresh machine may lack, and with
# g++ the sanitizers' runtimes, ThreadSanitizer's libtsan2 among them).
# Usage: tools/install-deps.sh [build|test|bench]
#   build: what building and running the program needs
#   test:  that, and what every test stage needs
#   bench: that, and the peers the benchmarks measure
# Silent when nothing is missing. Otherwise it says what it installs and
# shows apt-get's progress; without root and without sudo it says, once,
# the one command that installs all of it.
set -euo pipefail
what=${1:-build}
command_name=${QUORVANE_COMMAND:-$0 $what}
packages=(build-essential cmake pkg-config qt6-base-dev qt6-base-private-dev libxcb1-dev libgl-dev googletest libgtest-dev libgmock-dev)
if [ "$what" = test ] || [ "$what" = bench ]; then
  # man-db: systemd-analyze verify reads a unit's man: pages with man.
  packages+=(clang libclang-rt-dev iproute2 util-linux telnet netcat-openbsd socat tmux xvfb openbox xdotool x11-utils trayer imagemagick procps libcap2-bin appstream desktop-file-utils python3 dbus-daemon libglib2.0-bin haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils weston xwayland qt6-wayland systemd groff-base man-db haproxy nginx-core libnginx-mod-stream)
fi
if [ "$what" = bench ]; then
  packages+=(socat haproxy nginx-core libnginx-mod-stream rinetd redir microsocks dante-server tinyproxy strace libbenchmark-dev libssl-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

apt_install="apt-get install -y --no-install-recommends ${missing[*]}"
count="${#missing[@]} packages"
[ ${#missing[@]} -ne 1 ] || count="1 package"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    {
      echo "install-deps: $command_name needs $count that $([ ${#missing[@]} -eq 1 ] && echo is || echo are) not installed, and installing needs root (sudo is not installed)."
      echo "Install $([ ${#missing[@]} -eq 1 ] && echo it || echo them all) with root's password:"
      echo
      echo "  su -c 'apt-get update && $apt_install'"
      echo
      echo "then run $command_name again."
    } >&2
    exit 1
  fi
  sudo=sudo
fi
echo "install-deps: installing $count for $command_name${sudo:+ (through sudo)}: ${missing[*]}"
start=$SECONDS
fancy=()
[ -t 1 ] && fancy=(-o Dpkg::Progress-Fancy=1)
echo "install-deps: apt-get update"
$sudo apt-get update -q
echo "install-deps: apt-get install"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${fancy[@]}" "${missing[@]}"
echo "install-deps: $count installed in $((SECONDS - start)) s"
