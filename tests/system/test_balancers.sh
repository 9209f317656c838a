#!/usr/bin/env bash
# The relay behind real load balancers: haproxy (version 2 headers, health
# checks that carry one) in front of two relays, and nginx's stream proxy
# (version 1 headers) in front of a third. Clients through a balancer are
# greeted, tunnelled to an echo server, logged under their own addresses,
# spread over both relays, and refused by the client rules under their own
# addresses; the health checks leave no line in the log. A header from an
# address the relay does not trust is no header: it is the client's
# request line, answered as one.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"

for tool in haproxy nginx; do
  if ! command -v $tool >/dev/null && ! [ -x /usr/sbin/$tool ]; then
    echo "SKIPPED: $tool is not installed (tools/install-deps.sh test installs it)"
    exit 77
  fi
done
stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
if [ ! -f $stream_module ]; then
  echo "SKIPPED: nginx has no stream module (libnginx-mod-stream)"
  exit 77
fi
PATH=$PATH:/usr/sbin

enter_own_netns --mounts "$0" "$program"
ip addr add 10.7.7.5/32 dev lo          # haproxy
ip addr add 10.7.7.6/32 dev lo          # nginx
ip addr add 10.7.7.20/32 dev lo         # relay1, behind haproxy
ip addr add 10.7.7.21/32 dev lo         # relay2, behind haproxy
ip addr add 10.7.7.22/32 dev lo         # relay3, behind nginx
ip route add local 10.8.8.0/24 dev lo   # clients elsewhere
ip route add local 10.9.0.0/16 dev lo   # destinations elsewhere

work=$(mktemp -d)
cleanup() {
  kill_all_children
  umount /etc/resolv.conf 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# No name server: a name fails at once, here.
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

socat TCP-LISTEN:7001,reuseaddr,fork EXEC:cat >/dev/null 2>&1 &
wait_for_port 7001 || fail "no echo server"

# Three relays, each believing only its own balancer; 10.8.8.66 may not
# use them.
relays=(relay1 relay2 relay3)
declare -A pids
start_headless relay1 --address 10.7.7.20 --port 2323 --proxy-from 10.7.7.5 --deny-client 10.8.8.66
pids[relay1]=$relay
start_headless relay2 --address 10.7.7.21 --port 2323 --proxy-from 10.7.7.5 --deny-client 10.8.8.66
pids[relay2]=$relay
start_headless relay3 --address 10.7.7.22 --port 2323 --proxy-from 10.7.7.6 --deny-client 10.8.8.66
pids[relay3]=$relay
for name in "${relays[@]}"; do
  wait_for logged $name '-- Server initialized on port 2323 --' || fail "$name did not start" "$work/$name.err"
done

cat >"$work/haproxy.cfg" <<EOF
global
    stats socket $work/haproxy.sock level admin
defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s
frontend telnet
    bind 10.7.7.5:23
    default_backend relays
backend relays
    balance roundrobin
    source 10.7.7.5
    # A check is good when the relay greets it.
    option tcp-check
    tcp-check expect string Enter
    server relay1 10.7.7.20:2323 send-proxy-v2 check check-send-proxy inter 200ms rise 1 fall 1
    server relay2 10.7.7.21:2323 send-proxy-v2 check check-send-proxy inter 200ms rise 1 fall 1
EOF
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
load_module $stream_module;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log info;
events { worker_connections 64; }
stream {
    server {
        listen 10.7.7.6:23;
        proxy_pass 10.7.7.22:2323;
        proxy_protocol on;
        proxy_bind 10.7.7.6;
        # A client that has said all still hears the answer.
        proxy_half_close on;
    }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >"$work/nginx.log" 2>&1 &

haproxy_stat() { echo 'show stat' | socat - "UNIX-CONNECT:$work/haproxy.sock" 2>/dev/null; }
# Both servers up after a check of their own: check_status (field 37) L7OK.
both_checked() { [ "$(haproxy_stat | awk -F, '$1 == "relays" && $37 == "L7OK"' | wc -l)" -eq 2 ]; }
wait_for both_checked || fail "haproxy's checks did not find both relays: $(haproxy_stat | cut -d, -f1,2,18,37)" "$work/haproxy.log"
wait_for_port 23 || fail "no balancer listens on port 23" "$work/nginx/error.log"
ss -Hltn '( sport = :23 )' | grep -q 10.7.7.6:23 || fail "nginx does not listen" "$work/nginx/error.log"

# What a client gets after the prompt.
declare -A answers=(
  [tunnel]='\n\rTrying to patch you through... OK!\n\rping\n'
  [unresolved]='\n\rUnable to resolve that address!\n\r'
  [bad-name]='\n\rBad address name!\n\r'
  [refused]='-' # closed before the greeting, without a byte
  [health]='' # greeted, then closed
)
prompt='Enter <hostname> <port> :'

# Rows: client address | source port | balancer address | bytes before the
# request line (printf text; "-": none) | request line | answer | relays
# whose logs may hold the line | log line ("-": none of its own).
run_cases() {
  local src sport to before request answer where line reply rest name found
  while IFS='|' read -r src sport to before request answer where line; do
    [ -n "$src" ] || continue
    [ "$before" = - ] && before=
    # shellcheck disable=SC2059
    reply=$({ printf "$before"; [ "$request" = - ] || printf '%s\r\nping\n' "$request"; } | talk "$src" "$sport" ${to/:/ })
    if [[ $reply == *"$prompt"* ]]; then rest=${reply#*"$prompt"}; else rest="-$reply"; fi
    [ "$rest" = "${answers[$answer]}" ] ||
      fail "$src:$sport through $to: got '$rest', not $answer ('${answers[$answer]}')" "$work/relay1.out"
    found=
    if [ "$line" != - ]; then
      wait_for logged_in "$line" $where || fail "$src:$sport through $to: no line '$line' in $where" "$work/${where%% *}.out"
      for name in $where; do grep -qxF -- "$line" "$work/$name.lines" && found="$found $name"; done
    fi
    printf '  %-16s %-15s %-10s %-16s %-7s %s\n' "$src:$sport" "$to" "$answer" "'$request'" "${found# }" "$line"
  done
}
# The logs without their time stamps, as the cases read them.
refresh_lines() {
  local name
  for name in "${relays[@]}"; do cut -d' ' -f3- "$work/$name.out" >"$work/$name.lines"; done
}
# logged_in LINE NAME...: one of these logs has LINE.
logged_in() {
  local line=$1 name
  shift
  refresh_lines
  for name in "$@"; do grep -qxF -- "$line" "$work/$name.lines" && return 0; done
  return 1
}
refresh_lines

echo "1. clients through haproxy"
run_cases <<'EOF'
10.8.8.10|40001|10.7.7.5:23|-|10.9.1.1 7001|tunnel|relay1 relay2|10.8.8.10:40001 successfully tunneled to 10.9.1.1:7001
10.8.8.11|40002|10.7.7.5:23|-|10.9.1.1 7001|tunnel|relay1 relay2|10.8.8.11:40002 successfully tunneled to 10.9.1.1:7001
10.8.8.12|40003|10.7.7.5:23|-|10.9.1.1 7001|tunnel|relay1 relay2|10.8.8.12:40003 successfully tunneled to 10.9.1.1:7001
10.8.8.13|40004|10.7.7.5:23|-|10.9.1.1 7001|tunnel|relay1 relay2|10.8.8.13:40004 successfully tunneled to 10.9.1.1:7001
10.8.8.14|40005|10.7.7.5:23|-|10.9.1.1 7001|tunnel|relay1 relay2|10.8.8.14:40005 successfully tunneled to 10.9.1.1:7001
10.8.8.15|40006|10.7.7.5:23|-|10.9.1.1 7001|tunnel|relay1 relay2|10.8.8.15:40006 successfully tunneled to 10.9.1.1:7001
10.8.8.66|40007|10.7.7.5:23|-|10.9.1.1 7001|refused|relay1 relay2|Client 10.8.8.66:40007 refused: not allowed.
EOF
refresh_lines
for name in relay1 relay2; do
  n=$(grep -c ' successfully tunneled to ' "$work/$name.lines" || true)
  echo "  $name: $n of the 6 tunnels"
  [ "$n" -gt 0 ] || fail "haproxy sent no client to $name" "$work/$name.out"
done
# Every line names a client as it connected to haproxy, never haproxy.
grep -h '10\.7\.7\.5' "$work/relay1.lines" "$work/relay2.lines" && fail "a line names the balancer, not its client"

echo "2. clients through nginx"
run_cases <<'EOF'
10.8.8.20|40101|10.7.7.6:23|-|10.9.1.1 7001|tunnel|relay3|10.8.8.20:40101 successfully tunneled to 10.9.1.1:7001
10.8.8.21|40102|10.7.7.6:23|-|10.9.1.1 7001|tunnel|relay3|10.8.8.21:40102 successfully tunneled to 10.9.1.1:7001
10.8.8.66|40103|10.7.7.6:23|-|10.9.1.1 7001|refused|relay3|Client 10.8.8.66:40103 refused: not allowed.
EOF
refresh_lines
grep -h '10\.7\.7\.6' "$work/relay3.lines" && fail "a line names nginx, not its client"

echo "3. haproxy's health checks leave no line"
# Every connection accepted in this namespace while no client talks is a
# check: ten more of them, and the logs have not grown.
passive_opens() { awk '$1 == "Tcp:" && $2 ~ /^[0-9]+$/ {print $6}' /proc/net/snmp; }
lines_before=$(cat "$work/relay1.out" "$work/relay2.out" | wc -l)
opens_before=$(passive_opens)
checks_done() { [ $(($(passive_opens) - opens_before)) -ge 10 ]; }
wait_for checks_done || fail "haproxy made no checks: $(haproxy_stat | cut -d, -f1,2,18,37)"
lines_after=$(cat "$work/relay1.out" "$work/relay2.out" | wc -l)
echo "  $(($(passive_opens) - opens_before)) checks, $((lines_after - lines_before)) new lines"
[ "$lines_after" -eq "$lines_before" ] || fail "a health check left a line" "$work/relay1.out"
both_checked || fail "a relay failed haproxy's check: $(haproxy_stat | cut -d, -f1,2,18,37)"

echo "4. headers straight to the relay"
# A LOCAL or UNKNOWN header from the trusted balancer is a check: greeted
# and closed. From anyone else a header is the request line, and the
# client stays who it is.
v2_local='\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00'
run_cases <<EOF
10.7.7.5|40201|10.7.7.20:2323|PROXY UNKNOWN\r\n|-|health|relay1|-
10.7.7.5|40202|10.7.7.20:2323|$v2_local|-|health|relay1|-
10.8.8.30|40203|10.7.7.20:2323|PROXY TCP4 10.8.8.99 10.7.7.20 5555 2323\r\n|-|unresolved|relay1|10.8.8.30:40203 requests connection to: PROXY: 2323
10.8.8.31|40204|10.7.7.20:2323|PROXY TCP4 10.8.8.99 10.7.7.20 5556 2323\r\n|10.9.1.1 7001|unresolved|relay1|Unable to resolve: PROXY (name server did not answer)
10.8.8.32|40205|10.7.7.20:2323|$v2_local|10.9.1.1 7001|bad-name|relay1|10.8.8.32:40205 requests connection to: :
10.8.8.33|40206|10.7.7.21:2323|-|10.9.1.1 7001|tunnel|relay2|10.8.8.33:40206 successfully tunneled to 10.9.1.1:7001
10.7.7.5|40207|10.7.7.21:2323|PROXY TCP4 10.8.8.40 10.7.7.21 40207 2323\r\n|10.9.1.1 7001|tunnel|relay2|10.8.8.40:40207 successfully tunneled to 10.9.1.1:7001
10.7.7.5|40208|10.7.7.21:2323|-|10.9.1.1 7001|refused|relay2|Client 10.7.7.5:40208 sent no valid PROXY header (not a PROXY protocol header), closing.
EOF
refresh_lines
grep -h '10\.8\.8\.99' "$work/relay1.lines" "$work/relay2.lines" && fail "a header from elsewhere was believed"
grep -h ':4020[12] ' "$work/relay1.lines" && fail "a check by hand left a line"

for name in "${relays[@]}"; do stop_headless $name "${pids[$name]}"; done
echo "balancers: ok"
