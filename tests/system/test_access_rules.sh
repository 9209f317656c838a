#!/usr/bin/env bash
# Who may use the relay, and where it may take them, as clients elsewhere
# meet it: real clients bound to addresses routed to this namespace (IPv4
# and IPv6, and an IPv4 client an IPv6 PROXY header names), destinations
# by address, network, name (from a hosts file of this namespace's own),
# port range and port list. Each case: the bytes the client gets after the
# prompt, and the line the log gives it. The loopback rule comes before
# every rule. The same rules from a configuration file give the same
# answers; SIGHUP puts a good file's rules in place and keeps the rules in
# use when the file is wrong; a wrong rule stops the start.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"

enter_own_netns --mounts "$0" "$program"
ip addr add 10.7.7.7/32 dev lo             # the relay
ip addr add 10.7.7.8/32 dev lo             # a balancer the relay trusts
ip route add local 10.8.0.0/16 dev lo      # clients elsewhere
ip route add local 10.9.0.0/16 dev lo      # destinations elsewhere
ip -6 addr add fd00:7::7/128 dev lo nodad  # the relay, over IPv6
ip -6 route add local fd00:8::/48 dev lo   # IPv6 clients elsewhere
# IPv6 binds only to an interface's address unless told otherwise.
sysctl -qw net.ipv6.ip_nonlocal_bind=1

work=$(mktemp -d)
cleanup() {
  kill_all_children
  umount /etc/hosts /etc/resolv.conf 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cat >"$work/hosts" <<'EOF'
127.0.0.1 localhost
10.9.1.1 ok.lab.test
10.9.2.1 denied.lab.test
10.9.1.1 mixed.lab.test
10.9.2.1 mixed.lab.test
127.0.0.1 loop.lab.test
EOF
# No name server: a name the hosts file lacks fails at once, here.
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/resolv.conf" /etc/resolv.conf
[ "$(getent ahostsv4 mixed.lab.test | awk '$2 == "STREAM" {print $1}' | sort | tr '\n' ' ')" = "10.9.1.1 10.9.2.1 " ] ||
  fail "the hosts file is not in place"

# Echo destinations: every address of 10.9.0.0/16 reaches them.
for port in 7001 7002 7003 7004 7010 7011 7012; do
  socat TCP-LISTEN:$port,reuseaddr,fork EXEC:cat >/dev/null 2>&1 &
done
for port in 7001 7002 7003 7004 7010 7011 7012; do wait_for_port $port || fail "no echo server on $port"; done

# The rules, in order: option and value. The command line and the
# configuration file get the same list.
rules=(
  "deny-destination bad.lab.test"        # by name alone: no address rule comes before it
  "allow-destination 127.0.0.0/8"        # the loopback rule still comes first
  "allow-destination 10.9.1.0/24:7001-7003"
  "allow-destination 10.9.3.1:7010,7012"
  "deny-destination 10.9.2.0/24"
  "allow-destination ok.lab.test:7004"   # the name decides where no address rule did
  "deny-destination all"
  "proxy-from 10.7.7.8"
  "deny-client 10.8.8.66"
  "allow-client 10.8.8.0/24"
  "allow-client 127.0.0.0/8"
  "allow-client fd00:8::/64"
  "deny-client all"
)
rule_args=()
: >"$work/rules.conf"
for rule in "${rules[@]}"; do
  rule_args+=("--${rule%% *}" "${rule#* }")
  echo "${rule%% *} = ${rule#* }" >>"$work/rules.conf"
done
summary='5 client rules, 7 destination rules'

# What a client gets after the prompt, as the table spells it.
declare -A answers=(
  [tunnel]='\n\rTrying to patch you through... OK!\n\rping\n'
  [denied]='\n\rThat address is not allowed!\n\r'
  [refused]='' # closed before the greeting, without a byte
)
prompt='Enter <hostname> <port> :'

# run_cases NAME SOURCE-PORT-BASE: reads the table on standard input and
# runs each row against the relay NAME. Columns: client address | relay
# address port | the client a PROXY header names ("-": none; the header's
# port is the source port) | request line | answer | log line (CLIENT is
# the client as the relay names it; "-": counted in a burst, below).
run_cases() {
  local name=$1 base=$2 n=0
  local src relay_at named request answer line
  while IFS='|' read -r src relay_at named request answer line; do
    [ -n "$src" ] || continue
    n=$((n + 1))
    local sport=$((base + n)) client reply rest header=
    local who=${named:-$src}
    [ "$named" = - ] && who=$src
    if [[ $who == *:* ]]; then client="[$who]:$sport"; else client="$who:$sport"; fi
    if [ "$named" != - ]; then
      local family=TCP4
      [[ $named == *:* ]] && family=TCP6
      local dst=${relay_at% *}
      [ $family = TCP6 ] && [[ $dst != *:* ]] && dst=::ffff:$dst
      header="PROXY $family $named $dst $sport ${relay_at#* }"$'\r\n'
      [[ $named == *:* ]] && client="[$named]:$sport"
      [[ $named == ::ffff:* ]] && client="${named#::ffff:}:$sport"
    fi
    reply=$({ printf '%s' "$header"; printf '%s\r\nping\n' "$request"; } | talk "$src" "$sport" $relay_at)
    if [[ $reply == *"$prompt"* ]]; then rest=${reply#*"$prompt"}; else rest="-closed:$reply"; fi
    local want=${answers[$answer]}
    [ "$answer" = refused ] && want="-closed:"
    [ "$rest" = "$want" ] || fail "$name case $n ($src '$request'): got '$rest', not $answer ('$want')" "$work/$name.out"
    line=${line//CLIENT/$client}
    if [ "$line" != - ]; then
      wait_for logged "$name" "$line" || fail "$name case $n ($src '$request'): no line '$line'" "$work/$name.out"
    fi
    printf '  %-13s %-16s %-22s %-7s %s\n' "$src" "${named/#-/}" "'$request'" "$answer" "$line"
  done
}

# The table: every client case against one set of rules.
ipv4_cases='
10.8.8.10|10.7.7.7 23|-|10.9.1.1 7001|tunnel|CLIENT successfully tunneled to 10.9.1.1:7001
10.8.8.10|10.7.7.7 23|-|10.9.1.77 7003|tunnel|CLIENT successfully tunneled to 10.9.1.77:7003
10.8.8.10|10.7.7.7 23|-|10.9.1.1 7004|denied|CLIENT is not allowed to connect to: 10.9.1.1: 7004
10.8.8.10|10.7.7.7 23|-|10.9.3.1 7012|tunnel|CLIENT successfully tunneled to 10.9.3.1:7012
10.8.8.10|10.7.7.7 23|-|10.9.3.1 7011|denied|CLIENT is not allowed to connect to: 10.9.3.1: 7011
10.8.8.11|10.7.7.7 23|-|10.9.2.1 7001|denied|CLIENT is not allowed to connect to: 10.9.2.1: 7001
10.8.8.11|10.7.7.7 23|-|ok.lab.test 7002|tunnel|CLIENT successfully tunneled to 10.9.1.1:7002
10.8.8.11|10.7.7.7 23|-|OK.Lab.Test 7004|tunnel|CLIENT successfully tunneled to 10.9.1.1:7004
10.8.8.11|10.7.7.7 23|-|ok.lab.test 7010|denied|CLIENT is not allowed to connect to: ok.lab.test: 7010
10.8.8.11|10.7.7.7 23|-|denied.lab.test 7001|denied|CLIENT is not allowed to connect to: denied.lab.test: 7001
10.8.8.11|10.7.7.7 23|-|mixed.lab.test 7001|denied|CLIENT is not allowed to connect to: mixed.lab.test: 7001
10.8.8.12|10.7.7.7 23|-|bad.lab.test 7001|denied|CLIENT is not allowed to connect to: bad.lab.test: 7001
10.8.8.12|10.7.7.7 23|-|Bad.Lab.Test. 7002|denied|CLIENT is not allowed to connect to: Bad.Lab.Test.: 7002
10.8.8.12|10.7.7.7 23|-|127.0.0.1 7001|denied|CLIENT is not allowed to connect to: 127.0.0.1: 7001
10.8.8.12|10.7.7.7 23|-|loop.lab.test 7001|denied|CLIENT is not allowed to connect to: loop.lab.test: 7001
127.0.0.1|10.7.7.7 23|-|127.0.0.1 7001|tunnel|CLIENT successfully tunneled to 127.0.0.1:7001
10.7.7.8|10.7.7.7 23|10.8.8.13|10.9.1.1 7001|tunnel|CLIENT successfully tunneled to 10.9.1.1:7001
10.7.7.8|10.7.7.7 23|::ffff:10.8.8.14|10.9.3.1 7010|tunnel|CLIENT successfully tunneled to 10.9.3.1:7010
10.7.7.8|10.7.7.7 23|::ffff:10.8.8.14|10.9.2.9 7001|denied|CLIENT is not allowed to connect to: 10.9.2.9: 7001
10.8.8.66|10.7.7.7 23|-|10.9.1.1 7001|refused|Client CLIENT refused: not allowed.
10.8.9.1|10.7.7.7 23|-|10.9.1.1 7001|refused|-
10.7.7.8|10.7.7.7 23|::ffff:10.8.8.66|10.9.1.1 7001|refused|-
10.7.7.8|10.7.7.7 23|10.8.9.2|10.9.1.1 7001|refused|-
'
refused_after_first=3

echo "1. rules from the command line"
start_headless cli --address 10.7.7.7 "${rule_args[@]}"
wait_for logged cli '-- Server initialized on port 23 --' || fail "the relay did not start" "$work/cli.err"
cli_relay=$relay
run_cases cli 41000 <<<"$ipv4_cases"
wait_for logged cli "$refused_after_first more clients refused: not allowed." ||
  fail "the refusals after the first are not counted" "$work/cli.out"
# The same rules over IPv6 (a relay of its own, which finds port 113 taken).
start_headless ipv6 --address fd00:7::7 --port 2323 "${rule_args[@]}"
wait_for logged ipv6 '-- Server initialized on port 2323 --' || fail "the IPv6 relay did not start" "$work/ipv6.err"
run_cases ipv6 41100 <<'EOF'
fd00:8::5|fd00:7::7 2323|-|10.9.1.1 7001|tunnel|CLIENT successfully tunneled to 10.9.1.1:7001
fd00:8::5|fd00:7::7 2323|-|denied.lab.test 7002|denied|CLIENT is not allowed to connect to: denied.lab.test: 7002
fd00:8::5|fd00:7::7 2323|-|::1 7001|denied|CLIENT is not allowed to connect to: ::1: 7001
fd00:8:0:1::5|fd00:7::7 2323|-|10.9.1.1 7001|refused|Client CLIENT refused: not allowed.
EOF
stop_headless ipv6 "$relay"
cut -d' ' -f3- "$work/cli.out" | grep -q 'sent no\|PROXY' && fail "a PROXY header was not taken" "$work/cli.out"
stop_headless cli "$cli_relay"

echo "2. the same rules from a configuration file"
start_headless file --address 10.7.7.7 --config "$work/rules.conf"
wait_for logged file '-- Server initialized on port 23 --' || fail "the relay did not start" "$work/file.err"
run_cases file 42000 <<<"$ipv4_cases"
# The burst is over once it is counted: the next refusal is named again.
wait_for logged file "$refused_after_first more clients refused: not allowed." ||
  fail "the refusals after the first are not counted" "$work/file.out"

echo "3. SIGHUP with a good file, then with a wrong one"
# The same file again: the same rules, counted.
kill -HUP "$relay"
wait_for logged file "-- Rules reloaded: $summary --" || fail "no reload line for the file as it was" "$work/file.out"
cat >"$work/rules.conf" <<'EOF'
# the network that was denied is the only one open now
deny-client = 10.8.8.10
allow-client = 10.8.8.0/24
deny-client = all
allow-destination = 10.9.2.0/24
deny-destination = all
EOF
kill -HUP "$relay"
wait_for logged file '-- Rules reloaded: 3 client rules, 2 destination rules --' || fail "no reload line" "$work/file.out"
after_reload='
10.8.8.11|10.7.7.7 23|-|10.9.2.1 7001|tunnel|CLIENT successfully tunneled to 10.9.2.1:7001
10.8.8.11|10.7.7.7 23|-|denied.lab.test 7003|tunnel|CLIENT successfully tunneled to 10.9.2.1:7003
10.8.8.11|10.7.7.7 23|-|10.9.1.1 7001|denied|CLIENT is not allowed to connect to: 10.9.1.1: 7001
10.8.8.10|10.7.7.7 23|-|10.9.2.1 7001|refused|Client CLIENT refused: not allowed.
'
run_cases file 43000 <<<"$after_reload"
printf 'allow-client = 10.8.8.0/24\nallow-client = 10.8.8.0/33\n' >"$work/rules.conf"
kill -HUP "$relay"
bad_line="-- Rules not reloaded: $work/rules.conf:2: '10.8.8.0/33' is not a network (an address, ADDRESS/PREFIX or all): the prefix of an IPv4 network is 0 to 32 --"
wait_for logged file "$bad_line" || fail "no line for the wrong file" "$work/file.out"
# The rules in use stay; the refusal burst of before may still be counting.
run_cases file 43100 <<<"${after_reload//Client CLIENT refused: not allowed./-}"
stop_headless file "$relay"
[ ! -s "$work/file.err" ] || fail "something went to standard error" "$work/file.err"

echo "4. a wrong rule at the start"
printf 'port = 2323\n# clients\nallow-client = 10.8.8.1/24\n' >"$work/wrong.conf"
status=0
bare timeout 10 "$program" --no-window --config "$work/wrong.conf" >"$work/wrong.out" 2>"$work/wrong.err" </dev/null || status=$?
[ "$status" -eq 2 ] || fail "a wrong rule at the start ended with $status, not 2" "$work/wrong.err"
want="$work/wrong.conf:3: '10.8.8.1/24' is not a network (an address, ADDRESS/PREFIX or all): bits are set past the prefix (10.8.8.0/24 is that network)"
[ "$(cat "$work/wrong.err")" = "$want" ] || fail "a wrong rule at the start did not say: $want" "$work/wrong.err"
[ ! -s "$work/wrong.out" ] || fail "a wrong rule at the start still started something" "$work/wrong.out"
echo "access rules: ok"
