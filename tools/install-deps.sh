#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing
# (build-essential brings make, which a fresh machine may lack, and with
# g++ the sanitizers' runtimes, ThreadSanitizer's libtsan2 among them).
# Usage: tools/install-deps.sh [build|test|bench]
set -euo pipefail
what=${1:-build}
packages=(build-essential cmake pkg-config qt6-base-dev qt6-base-private-dev libxcb1-dev libgl-dev googletest libgtest-dev libgmock-dev)
if [ "$what" = test ] || [ "$what" = bench ]; then
  packages+=(clang libclang-rt-dev iproute2 util-linux telnet netcat-openbsd socat tmux xvfb openbox xdotool x11-utils trayer imagemagick procps libcap2-bin appstream desktop-file-utils python3 dbus-daemon libglib2.0-bin haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils weston xwayland qt6-wayland systemd groff-base haproxy nginx-core libnginx-mod-stream)
fi
if [ "$what" = bench ]; then
  packages+=(socat haproxy nginx-core libnginx-mod-stream rinetd redir microsocks dante-server tinyproxy strace libbenchmark-dev libssl-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: sudo is missing; as root, run $0 $what (it installs: ${missing[*]})" >&2; exit 1; }
  sudo=sudo
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
