#!/usr/bin/env bash
# Measures Quorvane beside other relays on loopback, in a network namespace
# of its own, and writes bench/results/latest.json.
#
#   bench/compare/run.sh [path-to-quorvane] [--quick] [--perf] [--strace] [--phases=LIST]
#
# --quick: smaller transfers, for trying the script. --perf: record a
# call-graph profile of Quorvane during the run (bench/results/quorvane.perf).
# --strace: count Quorvane's system calls during the run
# (bench/results/quorvane.strace). --phases=bulk,rtt,setup,concurrent,parallel,loaded,clients:
# take only those groups of figures (parallel and loaded: 8 bulk transfers
# at once, and an interactive session's echo beside them; clients: set-up
# with 1, 2, 4, 8 and 16 clients at once).
#
# Without a path it builds the program in build-bench/ first (with $JOBS
# jobs if set). The peers: a direct connection (the limit), socat -b1024,
# socat with its default buffer, haproxy in TCP mode with its defaults and
# with a thread per CPU and kernel splicing, nginx's stream proxy with a
# worker per CPU, rinetd and redir, all forwarding to the benchmark's own
# servers on 127.0.0.1:7000; and those a session names its destination to,
# as to Quorvane: microsocks and Dante (SOCKS5), tinyproxy (HTTP CONNECT).
# A peer that is not installed is skipped.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")
build=${QUORVANE_BENCH_BUILD:-$root/build-bench}
server_port=7000
nginx_stream_module=/usr/lib/nginx/modules/ngx_stream_module.so

program=""
quick=""
perf=""
tracer=""
phases=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=--quick ;;
    --perf) perf=--perf ;;
    --strace) tracer=--strace ;;
    --phases=*) phases=$arg ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) program=$(realpath "$arg") ;;
  esac
done

if [ -z "${QUORVANE_BENCH_IN_NETNS:-}" ]; then
  for tool in socat haproxy nginx rinetd redir unshare ip; do
    command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null ||
      { "$root/tools/install-deps.sh" bench; break; }
  done
  [ -e "$nginx_stream_module" ] || "$root/tools/install-deps.sh" bench
  targets=(quorvane_bench_peers)
  [ -n "$program" ] || targets+=(quorvane)
  mkdir -p "$build"
  { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TESTS=OFF &&
    cmake --build "$build" --target "${targets[@]}" -j"${JOBS:-$(nproc)}"; } >"$build/bench-build.log" 2>&1 ||
    { tail -n 40 "$build/bench-build.log" >&2; echo "build failed (see $build/bench-build.log)" >&2; exit 1; }
  [ -n "$program" ] || program=$build/quorvane
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  exec env QUORVANE_BENCH_IN_NETNS=1 PATH="$PATH:/usr/sbin:/sbin" \
    unshare $flags bash "$0" "$program" $quick $perf $tracer $phases
fi

ip link set lo up
# Dante binds each outgoing socket to port 0 of its external address before
# it connects, and a port so chosen is never one still in TIME-WAIT: the
# default range (28,000 ports) runs out within the set-up runs with 16
# clients. A wider one, above every port listened on here, in this
# namespace only.
echo "10000 65535" >/proc/sys/net/ipv4/ip_local_port_range 2>/dev/null ||
  echo "cannot widen the ephemeral port range; Dante may run out of ports" >&2
work=$(mktemp -d)
pids=()
cleanup() {
  local pid i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 40; i++)); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.05
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for_port HOST PORT: until something listens there (at most 10 s).
wait_for_port() {
  local i
  for ((i = 0; i < 200; i++)); do
    ss -Hltn "( sport = :$2 )" | grep -q "$1:$2" && return 0
    sleep 0.05
  done
  return 1
}

# The peers, one line each: start_peer NAME ADDRESS DIALOGUE DESCRIPTION
# PROGRAM ARGS... starts PROGRAM (its output to the work folder, or to
# $peer_log) and adds it to the client's list; a peer that is not installed
# is skipped with a line. DIALOGUE is how a session is opened: none, own,
# socks5 or http-connect. add_peer adds one that is not started here.
peer_args=()
peer_ports=()
add_peer() { # NAME ADDRESS PID DIALOGUE DESCRIPTION
  peer_args+=(--peer "$1" "$2" "$3" "$4" "$5")
}
start_peer() {
  local name=$1 address=$2 dialogue=$3 description=$4
  shift 4
  if ! command -v "$1" >/dev/null; then
    echo "skipping $name: $1 is not installed (tools/install-deps.sh bench installs it)" >&2
    peer_pid=""
    return 0
  fi
  "$@" >"${peer_log:-$work/$name.log}" 2>&1 &
  peer_pid=$!
  pids+=($peer_pid)
  add_peer "$name" "$address" "$peer_pid" "$dialogue" "$description"
  peer_ports+=("$address")
}
# version PROGRAM COMMAND...: what COMMAND prints of PROGRAM's version, if
# it is installed.
version() {
  command -v "$1" >/dev/null || return 0
  shift
  "$@" 2>&1 || true
}
package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo unknown; }

# haproxy_config PORT [GLOBAL-LINE] [DEFAULTS-LINE]: haproxy in TCP mode
# listening on PORT, forwarding to the servers.
haproxy_config() {
  cat <<CFG
global
    maxconn 4096
${2:+    $2
}defaults
    mode tcp
${3:+    $3
}    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend relay
    bind 127.0.0.1:$1
    default_backend far
backend far
    server far 127.0.0.1:$server_port
CFG
}
haproxy_config 7103 >"$work/haproxy.cfg"
# The same with a thread for every CPU and kernel splicing where haproxy
# finds it pays.
haproxy_config 7106 "nbthread $(nproc)" "option splice-auto" >"$work/haproxy-mt.cfg"

# nginx's stream proxy, a worker for every CPU, in the foreground as a
# process of this run: its prefix, pid file and logs all in the work folder,
# never the system's configuration or service.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CFG
load_module $nginx_stream_module;
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log notice;
events {
    worker_connections 4096;
}
stream {
    server {
        listen 127.0.0.1:7107;
        proxy_pass 127.0.0.1:$server_port;
        proxy_connect_timeout 5s;
        proxy_timeout 60s;
    }
}
CFG

echo "127.0.0.1 7104 127.0.0.1 $server_port" >"$work/rinetd.conf"

# Dante: no authentication, CONNECT to loopback only, nothing logged for a
# session (rules without "log"), no look-ups of the client's name (no
# host names in the rules, no srchost checks), its own pid file; it forks
# the processes it needs for its clients itself. As the current user
# throughout (root here, or root of the namespace's user map).
cat >"$work/danted.conf" <<CFG
logoutput: stderr
internal: 127.0.0.1 port = 7109
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: $(id -un)
user.unprivileged: $(id -un)
timeout.negotiate: 10
timeout.io: 0
client pass {
    from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    command: connect
    protocol: tcp
}
CFG

# tinyproxy: a thread per client, up to MaxClients; critical messages only,
# to the work folder, never syslog; no Via header to add to CONNECT.
cat >"$work/tinyproxy.conf" <<CFG
User $(id -un)
Group $(id -gn)
Port 7110
Listen 127.0.0.1
Timeout 60
LogFile "$work/tinyproxy.log"
LogLevel Critical
Syslog Off
PidFile "$work/tinyproxy.pid"
MaxClients 1024
Allow 127.0.0.0/8
DisableViaHeader Yes
CFG

socat_version=$(version socat socat -V | awk '/socat version/ {print $3; exit}')
haproxy_version=$(version haproxy haproxy -v | awk 'NR==1 {print $3}')
nginx_version=$(version nginx nginx -v | sed -n 's|.*nginx/||p')
redir_version=$(version redir redir -v | awk '{print $NF; exit}')
dante_version=$(version danted danted -v | sed -n 's/^Dante v\([^ ]*\)\..*/\1/p')
tinyproxy_version=$(version tinyproxy tinyproxy -v | awk '{print $2; exit}')
quorvane_version=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)

add_peer direct "127.0.0.1:$server_port" 0 none "direct connection to the servers"
start_peer socat-b1024 127.0.0.1:7101 none "socat $socat_version -b1024, fork" \
  socat -b1024 "TCP-LISTEN:7101,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$server_port"
start_peer socat 127.0.0.1:7102 none "socat $socat_version, default buffer, fork" \
  socat "TCP-LISTEN:7102,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$server_port"
start_peer haproxy 127.0.0.1:7103 none "haproxy $haproxy_version, mode tcp" \
  haproxy -db -f "$work/haproxy.cfg"
start_peer haproxy-mt 127.0.0.1:7106 none "haproxy $haproxy_version, mode tcp, nbthread $(nproc), splice-auto" \
  haproxy -db -f "$work/haproxy-mt.cfg"
start_peer nginx 127.0.0.1:7107 none "nginx $nginx_version stream proxy, worker_processes auto" \
  nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"
# rinetd: one process, one thread, a poll loop; redir: a process forked
# for each connection.
start_peer rinetd 127.0.0.1:7104 none "rinetd $(package_version rinetd)" \
  rinetd -f -c "$work/rinetd.conf"
start_peer redir 127.0.0.1:7105 none "redir $redir_version, fork" \
  redir -n -l none 127.0.0.1:7105 "127.0.0.1:$server_port"
# microsocks: a thread per client. It writes a line for every client to
# standard error and has no switch to stop it: that goes nowhere.
peer_log=/dev/null start_peer microsocks 127.0.0.1:7108 socks5 "microsocks $(package_version microsocks), SOCKS5" \
  microsocks -i 127.0.0.1 -p 7108
start_peer danted 127.0.0.1:7109 socks5 "Dante $dante_version, SOCKS5" \
  danted -f "$work/danted.conf" -p "$work/danted.pid"
start_peer tinyproxy 127.0.0.1:7110 http-connect "tinyproxy $tinyproxy_version, HTTP CONNECT" \
  tinyproxy -d -c "$work/tinyproxy.conf"
start_peer quorvane own:23 own \
  "quorvane $quorvane_version ($(realpath --relative-to="$root" "$program" 2>/dev/null || basename "$program"))" \
  env QT_QPA_PLATFORM=offscreen "$program"
quorvane_pid=$peer_pid

for address in "${peer_ports[@]}"; do
  [ "${address%%:*}" = own ] && continue
  wait_for_port "${address%%:*}" "${address##*:}" || {
    echo "peer on $address did not start" >&2
    tail -n 5 "$work"/*.log "$work/nginx/error.log" >&2 2>/dev/null || true
    exit 1
  }
done
# Quorvane may take a moment; the client probes it and reports n/a if it
# does not answer.
wait_for_port "" 23 || echo "quorvane is not listening on port 23" >&2

mkdir -p "$root/bench/results"
profiler=""
if [ -n "$perf" ] && command -v perf >/dev/null; then
  perf record -q -g -F 999 -p "$quorvane_pid" -o "$root/bench/results/quorvane.perf" 2>"$work/perf.log" &
  profiler=$!
  pids+=($profiler)
fi
if [ -n "$tracer" ] && [ -z "$profiler" ] && command -v strace >/dev/null; then
  strace -c -f -p "$quorvane_pid" -o "$root/bench/results/quorvane.strace" 2>"$work/strace.log" &
  profiler=$!
  pids+=($profiler)
  sleep 0.5
fi
status=0
timeout 1500 "$build/bench/quorvane_bench_peers" $quick ${phases:+--phases "${phases#--phases=}"} \
  --server "127.0.0.1:$server_port" --json "$root/bench/results/latest.json" "${peer_args[@]}" || status=$?
if [ -n "$profiler" ]; then
  kill -INT "$profiler" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do kill -0 "$profiler" 2>/dev/null || break; sleep 0.1; done
  [ -n "$perf" ] && echo "profile: perf report -i $root/bench/results/quorvane.perf"
  [ -n "$tracer" ] && echo "system calls: $root/bench/results/quorvane.strace"
fi
echo "JSON: $root/bench/results/latest.json"
exit $status
