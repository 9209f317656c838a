#!/usr/bin/env bash
# Tries the README's two commands on a fresh, minimal Debian RELEASE
# (bookworm, trixie, ...), as a user would start there: a chroot made by
# debootstrap --variant=minbase from deb.debian.org (no make, no git, no
# compilers), this repository's committed HEAD cloned into root's home
# (a 0700 folder), then in it
#
#   ./quorvane.sh run --no-window ...   installs, builds the program and
#                                       starts it; once it listens, SIGTERM
#                                       must end it with status 0
#   ./quorvane.sh test [STAGES=plain]   every test stage, or only the plain one
#
# and tells each command's exit status and time and the tests per stage.
# The program of the run command listens on 127.0.0.1 only, on a port of
# its own, and its ident responder on port 113 (the chroot shares this
# machine's network, which apt-get needs); the tests make namespaces of
# their own as ever. Everything is made anew in a fresh folder and removed
# at the end, mounts first, on every way out.
#
# Usage (as root): tools/debian-chroot-test.sh RELEASE [plain|all]
#   QUORVANE_CHROOT_KEEP=1 keeps the folder (unmounted) for a look.
set -euo pipefail
release=${1:?usage: tools/debian-chroot-test.sh RELEASE [plain|all]}
scope=${2:-plain}
case $scope in plain | all) ;; *) echo "debian-chroot-test: the scope is plain or all, not $scope" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "debian-chroot-test: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mirror=http://deb.debian.org/debian
port=$((20000 + RANDOM % 20000))

if ! command -v debootstrap >/dev/null; then
  echo "debian-chroot-test: installing debootstrap"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >/dev/null
fi
command -v git >/dev/null || { echo "debian-chroot-test: git is missing on this machine" >&2; exit 1; }

work=$(mktemp -d "/var/tmp/quorvane-$release.XXXXXX")
root=$work/root
logs=$work/logs
mkdir -p "$root" "$logs"

# Every process whose root is the chroot: ours, started below.
chroot_processes() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    [ "$(readlink "$link" 2>/dev/null)" = "$root" ] && echo "$pid"
  done
  return 0
}

mounted_below() { findmnt -rn -o TARGET | grep -E "^$root(/|$)" || true; }

cleanup() {
  local status=$? pids
  trap - EXIT INT TERM HUP
  pids=$(chroot_processes)
  if [ -n "$pids" ]; then
    kill -TERM $pids 2>/dev/null || true
    sleep 1
    pids=$(chroot_processes)
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  fi
  if [ -n "$(mounted_below)" ]; then
    umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null || true
  fi
  if [ -n "$(mounted_below)" ]; then
    echo "debian-chroot-test: still mounted, $work is left in place:" >&2
    mounted_below >&2
  elif [ -n "${QUORVANE_CHROOT_KEEP:-}" ]; then
    echo "debian-chroot-test: kept $work"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

took() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# 1. The minimal system.
start=$SECONDS
echo "debian-chroot-test: debootstrap --variant=minbase $release"
debootstrap --variant=minbase "$release" "$root" "$mirror" >"$logs/debootstrap.log" 2>&1 &
wait $! || {
  tail -n 20 "$logs/debootstrap.log" >&2
  echo "debian-chroot-test: debootstrap failed" >&2
  exit 1
}
bootstrap_time=$((SECONDS - start))

# 2. What a booted system has: the root a mount point of its own (the
# tests' mount namespaces make it private), /proc, /sys, /dev; the host's
# name servers for apt-get. The mounts go no further than the chroot.
mount --bind "$root" "$root"
mount --make-private "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
echo "$release-minimal" >"$root/etc/hostname"

# 3. The clone, where a user keeps it: a folder only its owner enters.
git clone -q --no-hardlinks "$source_dir" "$root/root/quorvane"
chmod 700 "$root/root"
commit=$(git -C "$root/root/quorvane" log -1 --format='%h %s' | cut -c1-72)

# in_chroot COMMAND: a login-like environment in the clone. Called only
# in the background (a subshell it replaces), each waited for with wait,
# which a signal interrupts, so the cleanup runs at once.
in_chroot() {
  exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/quorvane && $1"
}

# 4. The run command: installs, builds, starts; ended by SIGTERM once it
# listens.
echo "debian-chroot-test: ./quorvane.sh run --no-window (on 127.0.0.1:$port)"
start=$SECONDS
: >"$logs/run.log"
in_chroot "exec ./quorvane.sh run --no-window --address 127.0.0.1 --port $port" \
  > >(tee "$logs/run.log" | sed -u "s/^/[$release run] /") 2>&1 &
runner=$!
run_status=
while kill -0 "$runner" 2>/dev/null; do
  if grep -q -- "-- Server initialized on port $port --" "$logs/run.log"; then
    sleep 1
    kill -TERM "$runner"
    break
  fi
  ((SECONDS - start < 3600)) || { kill -TERM "$runner"; echo "debian-chroot-test: the run command did not listen within an hour" >&2; break; }
  sleep 0.5
done
wait "$runner" && run_status=0 || run_status=$?
run_time=$((SECONDS - start))
listened=no
grep -q -- "-- Server initialized on port $port --" "$logs/run.log" && listened=yes
run_verdict=passed
[ "$run_status" -eq 0 ] && [ "$listened" = yes ] || run_verdict=FAILED
if [ "$run_verdict" = FAILED ]; then
  echo "debian-chroot-test: the run command failed (exit $run_status, listened: $listened):" >&2
  tail -n 30 "$logs/run.log" | sed 's/^/  | /' >&2
fi

# 5. The test command, on screen as it goes.
stages=
[ "$scope" = plain ] && stages=" STAGES=plain"
echo "debian-chroot-test: ./quorvane.sh test$stages"
start=$SECONDS
test_status=0
{ in_chroot "exec ./quorvane.sh test$stages" 2>&1 | tee "$logs/test.log" | sed -u "s/^/[$release] /"; } &
wait $! || test_status=$?
test_time=$((SECONDS - start))

# 6. The report.
echo
echo "=== Debian $release, minimal ($(sed -n 's/^VERSION=//p' "$root/etc/os-release" | tr -d '"')), clone at $commit"
printf '  %-34s %s\n' "debootstrap --variant=minbase" "$(took "$bootstrap_time")"
printf '  %-34s exit %s, %s, listened: %s, %s\n' "./quorvane.sh run --no-window" "$run_status" "$run_verdict" "$listened" "$(took "$run_time")"
test_verdict=passed
[ "$test_status" -eq 0 ] || test_verdict=FAILED
printf '  %-34s exit %s, %s, %s\n' "./quorvane.sh test$stages" "$test_status" "$test_verdict" "$(took "$test_time")"
sed -n '/^=== test stages$/,/^all stages:/p' "$logs/test.log" | sed -n 's/^  /    /p'
totals=$(sed -n 's/^all stages: \([0-9]* passed, [0-9]* failed\)$/\1/p' "$logs/test.log" | tail -1)
echo "$release: ${totals:-0 passed, 1 failed}"
[ "$run_verdict" = passed ] && [ "$test_status" -eq 0 ]
