#!/usr/bin/env bash
# Measures Quorvane beside other relays on loopback, in a network namespace
# of its own, and writes bench/results/latest.json.
#
#   bench/compare/run.sh [path-to-quorvane] [--quick] [--perf] [--strace] [--phases=LIST]
#
# --quick: smaller transfers, for trying the script. --perf: record a
# call-graph profile of Quorvane during the run (bench/results/quorvane.perf).
# --strace: count Quorvane's system calls during the run
# (bench/results/quorvane.strace). --phases=bulk,rtt,setup,concurrent,parallel,loaded: take
# only those groups of figures (the last two: 8 bulk transfers at once, and
# an interactive session's echo beside them).
#
# Without a path it builds the program in build-bench/ first. The peers:
# a direct connection (the limit), socat -b1024, socat with its default
# buffer, haproxy in TCP mode with its defaults and with a thread per CPU
# and kernel splicing, nginx's stream proxy with a worker per CPU, rinetd
# and redir, all forwarding to the benchmark's own servers on 127.0.0.1:7000.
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
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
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
    cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"; } >"$build/bench-build.log" 2>&1 ||
    { tail -n 40 "$build/bench-build.log" >&2; echo "build failed (see $build/bench-build.log)" >&2; exit 1; }
  [ -n "$program" ] || program=$build/quorvane
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  exec env QUORVANE_BENCH_IN_NETNS=1 PATH="$PATH:/usr/sbin:/sbin" \
    unshare $flags bash "$0" "$program" $quick $perf $tracer $phases
fi

ip link set lo up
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

socat -b1024 "TCP-LISTEN:7101,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$server_port" 2>"$work/socat1024.log" &
pids+=($!)
socat_1024=$!
socat "TCP-LISTEN:7102,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$server_port" 2>"$work/socat.log" &
pids+=($!)
socat_default=$!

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
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
haproxy_pid=$!
# The same with a thread for every CPU and kernel splicing where haproxy
# finds it pays.
haproxy_config 7106 "nbthread $(nproc)" "option splice-auto" >"$work/haproxy-mt.cfg"
haproxy -db -f "$work/haproxy-mt.cfg" >"$work/haproxy-mt.log" 2>&1 &
pids+=($!)
haproxy_mt_pid=$!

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
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
pids+=($!)
nginx_pid=$!

# rinetd: one process, one thread, a poll loop; redir: a process forked
# for each connection.
echo "127.0.0.1 7104 127.0.0.1 $server_port" >"$work/rinetd.conf"
rinetd -f -c "$work/rinetd.conf" >"$work/rinetd.log" 2>&1 &
pids+=($!)
rinetd_pid=$!
redir -n -l none 127.0.0.1:7105 "127.0.0.1:$server_port" >"$work/redir.log" 2>&1 &
pids+=($!)
redir_pid=$!

QT_QPA_PLATFORM=offscreen "$program" >"$work/quorvane.log" 2>&1 &
pids+=($!)
quorvane_pid=$!

for port in 7101 7102 7103 7104 7105 7106 7107; do
  wait_for_port 127.0.0.1 $port || {
    echo "peer on port $port did not start" >&2
    tail -n 5 "$work"/*.log "$work/nginx/error.log" >&2 2>/dev/null || true
    exit 1
  }
done
# Quorvane may take a moment; the client probes it and reports n/a if it
# does not answer.
wait_for_port "" 23 || echo "quorvane is not listening on port 23" >&2

socat_version=$(socat -V 2>/dev/null | awk '/socat version/ {print $3; exit}')
haproxy_version=$(haproxy -v 2>/dev/null | awk 'NR==1 {print $3}')
rinetd_version=$(dpkg-query -W -f='${Version}' rinetd 2>/dev/null || echo unknown)
redir_version=$(redir -v 2>&1 | awk '{print $NF; exit}')
nginx_version=$(nginx -v 2>&1 | sed -n 's|.*nginx/||p')
quorvane_version=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)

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
timeout 900 "$build/bench/quorvane_bench_peers" $quick ${phases:+--phases "${phases#--phases=}"} \
  --server "127.0.0.1:$server_port" --json "$root/bench/results/latest.json" \
  --peer direct "127.0.0.1:$server_port" 0 0 "direct connection to the servers" \
  --peer socat-b1024 127.0.0.1:7101 "$socat_1024" 0 "socat $socat_version -b1024, fork" \
  --peer socat 127.0.0.1:7102 "$socat_default" 0 "socat $socat_version, default buffer, fork" \
  --peer haproxy 127.0.0.1:7103 "$haproxy_pid" 0 "haproxy $haproxy_version, mode tcp" \
  --peer haproxy-mt 127.0.0.1:7106 "$haproxy_mt_pid" 0 "haproxy $haproxy_version, mode tcp, nbthread $(nproc), splice-auto" \
  --peer nginx 127.0.0.1:7107 "$nginx_pid" 0 "nginx $nginx_version stream proxy, worker_processes auto" \
  --peer rinetd 127.0.0.1:7104 "$rinetd_pid" 0 "rinetd $rinetd_version" \
  --peer redir 127.0.0.1:7105 "$redir_pid" 0 "redir $redir_version, fork" \
  --peer quorvane own:23 "$quorvane_pid" 1 "quorvane $quorvane_version ($(realpath --relative-to="$root" "$program" 2>/dev/null || basename "$program"))" || status=$?
if [ -n "$profiler" ]; then
  kill -INT "$profiler" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do kill -0 "$profiler" 2>/dev/null || break; sleep 0.1; done
  [ -n "$perf" ] && echo "profile: perf report -i $root/bench/results/quorvane.perf"
  [ -n "$tracer" ] && echo "system calls: $root/bench/results/quorvane.strace"
fi
echo "JSON: $root/bench/results/latest.json"
exit $status
