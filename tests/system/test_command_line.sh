#!/usr/bin/env bash
# The command line as a user meets it. Help and version print and end
# with status 0 without a display (they come before the toolkit and any
# socket); an unknown option or a bad value gets one line on standard
# error that points to --help, and status 2. --no-window runs the relay
# and ident with no display in the environment at all: every log line
# reaches standard output as it happens, after a time stamp, with what a
# client typed made harmless; the toolkit says nothing; SIGTERM and SIGINT
# end it with status 0; a relay that cannot listen ends it with status 1.
# In the window, --port and --address are where the relay listens.
# Options come from a configuration file too, before the command line's;
# a wrong line stops the start with its file and line and status 2, and
# SIGHUP reads the file's rules again.
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source "$here/lib.sh"
mapfile -t sanitizers < <(sanitizer_env)
enter_own_netns "$0" "$program"

make_work_dir

version=$(sed -n 's/^project(quorvane VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
# Nothing of a desktop: no display, no runtime folder, no toolkit settings.
# (A sanitizer build would list its known leaks there: it is told not to.)
bare=(env -i PATH=/usr/bin:/bin HOME="$work" "${sanitizers[@]}")

# 1. What the program answers at once. Columns: arguments | status |
# standard output (a grep -E pattern for its first line, or "-" for
# none) | standard error (the exact line, or "-" for none).
hint="; try 'quorvane --help'"
printf 'port = 2323\n\n# the third line is wrong\nport = 0\n' >"$work/bad-port.conf"
printf 'allow-client = 10.0.0.0/8\ndeny-destination = 2001:db8::/32:22\n' >"$work/bad-rule.conf"
printf 'no-window = yes\n' >"$work/flag.conf"
printf 'allow-client 10.0.0.0/8\n' >"$work/no-equals.conf"
printf 'port = 2323 # ours\nallow-client = all\n' >"$work/good.conf"
while IFS='|' read -r args status out err; do
  read -ra argv <<<"$args"
  code=0
  "${bare[@]}" timeout 10 "$program" "${argv[@]}" >"$work/out" 2>"$work/err" </dev/null || code=$?
  [ "$code" -eq "$status" ] || fail "'$args' ended with $code, not $status" "$work/err"
  if [ "$out" = - ]; then
    [ ! -s "$work/out" ] || fail "'$args' wrote to standard output" "$work/out"
  else
    head -n1 "$work/out" | grep -qE -- "$out" || fail "'$args' printed something else" "$work/out"
  fi
  if [ "$err" = - ]; then
    [ ! -s "$work/err" ] || fail "'$args' wrote to standard error" "$work/err"
  else
    [ "$(cat "$work/err")" = "${err/HINT/$hint}" ] || fail "'$args' did not say: ${err/HINT/$hint}" "$work/err"
  fi
done <<EOF_CASES
--help|0|^Usage: quorvane \[OPTION\]\.\.\.$|-
-h|0|^Usage: quorvane|-
--version|0|^Quorvane ${version//./\\.}$|-
-V|0|^Quorvane ${version//./\\.}$|-
-v|0|^Quorvane ${version//./\\.}$|-
--port 2323 --help|0|^Usage: quorvane|-
--bogus|2|-|quorvane: unknown option '--bogus'HINT
-x|2|-|quorvane: unknown option '-x'HINT
-hv|2|-|quorvane: unknown option '-hv'HINT
somewhere|2|-|quorvane: unexpected argument 'somewhere'HINT
--port|2|-|quorvane: option '--port' needs a valueHINT
--no-window --address|2|-|quorvane: option '--address' needs a valueHINT
--port 0|2|-|quorvane: '0' is not a port (1 to 65535)HINT
--port 65536|2|-|quorvane: '65536' is not a port (1 to 65535)HINT
--port=-23|2|-|quorvane: '-23' is not a port (1 to 65535)HINT
--port 23x|2|-|quorvane: '23x' is not a port (1 to 65535)HINT
--port=|2|-|quorvane: '' is not a port (1 to 65535)HINT
--relay-loops 0|2|-|quorvane: '0' is not a number of relay loops (1 to 8)HINT
--relay-loops=9|2|-|quorvane: '9' is not a number of relay loops (1 to 8)HINT
--relay-loops 2x|2|-|quorvane: '2x' is not a number of relay loops (1 to 8)HINT
--relay-loops|2|-|quorvane: option '--relay-loops' needs a valueHINT
--relay-loops 8 --help|0|^Usage: quorvane|-
--address a_b|2|-|quorvane: 'a_b' is not an address or a host nameHINT
--address=-x|2|-|quorvane: '-x' is not an address or a host nameHINT
--help=yes|2|-|quorvane: option '--help' takes no valueHINT
--no-window=1|2|-|quorvane: option '--no-window' takes no valueHINT
--help --bogus|0|^Usage: quorvane|-
--bogus --help|2|-|quorvane: unknown option '--bogus'HINT
--max-sessions 0|2|-|quorvane: '0' is not a number of sessions (1 to 100000)HINT
--max-sessions=100001|2|-|quorvane: '100001' is not a number of sessions (1 to 100000)HINT
--max-sessions 1e3|2|-|quorvane: '1e3' is not a number of sessions (1 to 100000)HINT
--max-sessions|2|-|quorvane: option '--max-sessions' needs a valueHINT
--allow-client 10.0.0.1/8|2|-|quorvane: '10.0.0.1/8' is not a network (an address, ADDRESS/PREFIX or all): bits are set past the prefix (10.0.0.0/8 is that network)HINT
--deny-client=lan|2|-|quorvane: 'lan' is not a network (an address, ADDRESS/PREFIX or all): not an addressHINT
--proxy-from 10.0.0.0/33|2|-|quorvane: '10.0.0.0/33' is not a network (an address, ADDRESS/PREFIX or all): the prefix of an IPv4 network is 0 to 32HINT
--allow-destination 10.0.0.5:0|2|-|quorvane: '10.0.0.5:0' is not a destination: bad ports '0' (a port 1 to 65535, a range such as 1-1023, or a list such as 22,23)HINT
--deny-destination a_b.example|2|-|quorvane: 'a_b.example' is not a destination: not an address, a network or a host nameHINT
--allow-destination|2|-|quorvane: option '--allow-destination' needs a valueHINT
--config|2|-|quorvane: option '--config' needs a valueHINT
--config $work/missing.conf|2|-|quorvane: cannot read '$work/missing.conf': No such file or directory
--config $work/bad-port.conf|2|-|$work/bad-port.conf:4: '0' is not a port (1 to 65535)
--config=$work/bad-rule.conf|2|-|$work/bad-rule.conf:2: '2001:db8::/32:22' is not a destination: the prefix of an IPv6 network is 0 to 128; an IPv6 network with ports goes in brackets, as [2001:db8::/32]:22
--config $work/flag.conf|2|-|$work/flag.conf:1: 'no-window' is for the command line only
--config $work/no-equals.conf|2|-|$work/no-equals.conf:1: 'allow-client 10.0.0.0/8' is not 'option = value'
--config $work/bad-port.conf --help|0|^Usage: quorvane|-
--port 0 --config $work/good.conf|2|-|quorvane: '0' is not a port (1 to 65535)HINT
EOF_CASES

# The help names every option the manual page has, short ones too, and
# the other way round.
options() { grep -oE -- '--[a-z-]+|(^|[ ,"])-[a-zA-Z]([ ,"]|$)' | tr -d ' ,"' | sort -u; }
"$program" --help >"$work/help"
help_options=$(options <"$work/help")
page_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH EXIT/p' "$here/../../res/quorvane.1" | sed 's/\\-/-/g' | options)
[ "$help_options" = "$page_options" ] || fail "the help offers $(echo $help_options), the manual page $(echo $page_options)"
for short in -h -V -v; do
  grep -qE -- "(^|[ ,])$short," "$work/help" || fail "the help does not list $short" "$work/help"
done

# 2. Without a window, on the address and port asked for.
ip addr add 10.7.7.7/32 dev lo
socat TCP-LISTEN:7007,bind=127.0.0.1,reuseaddr,fork EXEC:cat >/dev/null 2>&1 &
wait_for_port 7007 || fail "no echo server"

start_headless() { # LOG-NAME ARGS...
  local name=$1
  shift
  "${bare[@]}" "$program" --no-window "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  relay=$!
}
stamped() { grep -qE "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} $2\$" "$work/$1.out"; }
stops_with() { # NAME SIGNAL: ends by it with status 0
  kill "-$2" "$relay"
  wait_for ended "$relay" || fail "$2 did not end the run" "$work/$1.err"
  local status=0
  wait "$relay" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after $2" "$work/$1.err"
}

start_headless a --port 2323 --address 10.7.7.7 --relay-loops 3
wait_for stamped a '-- Server initialized on port 2323 --' || fail "no stamped start line" "$work/a.out"
wait_for stamped a '-- Identd started successfully on port 113\.' || fail "no stamped ident line" "$work/a.out"
[ "$(ss -Hltn '( sport = :2323 )' | awk '{print $4}')" = 10.7.7.7:2323 ] || fail "the relay does not listen on 10.7.7.7:2323"
ss -Hltn '( sport = :23 )' | grep -q . && fail "something listens on port 23"
ss -Hltn '( sport = :113 )' | grep -q . || fail "ident does not listen on 113"
reply=$(printf '127.0.0.1 7007\r\nthrough\n' | timeout 5 nc -q 2 10.7.7.7 2323 | tr -d '\r' || true)
grep -q '^through$' <<<"$reply" || fail "nothing came back through the relay: $reply" "$work/a.out"
peer='10\.7\.7\.7:[0-9]+'
# Each line is there while the program runs: it is written out at once.
wait_for stamped a "Client $peer connected\." || fail "no line for the client" "$work/a.out"
wait_for stamped a "$peer requests connection to: 127\.0\.0\.1: 7007" || fail "no request line" "$work/a.out"
wait_for stamped a "$peer successfully tunneled to 127\.0\.0\.1:7007" || fail "no tunnel line" "$work/a.out"
wait_for stamped a "$peer disconnected\." || fail "no line for the client's end" "$work/a.out"
# What a client typed cannot forge a line or drive a terminal.
printf '\033[2Jx\ry 25\r\n' | timeout 5 nc -q 2 10.7.7.7 2323 >/dev/null || true
wait_for stamped a 'Unable to resolve: \\x1b\[2Jx\\x0dy' || fail "control characters reached the log as they are" "$work/a.out"
[ "$(grep -c $'[\033\r]' "$work/a.out")" -eq 0 ] || fail "a control character reached standard output" "$work/a.out"
stops_with a TERM
[ ! -s "$work/a.err" ] || fail "something wrote to standard error" "$work/a.err"

start_headless b --port 2324
wait_for stamped b '-- Server initialized on port 2324 --' || fail "no start line" "$work/b.out"
stops_with b INT

# The file's port gives way to the command line's; SIGHUP reads the rules
# again and says what it read, or which line is wrong, and the run goes on.
printf 'port = 2323\nallow-client = 10.0.0.0/8\nproxy-from = 10.9.9.9\n' >"$work/rules.conf"
start_headless r --config "$work/rules.conf" --port 2325 --deny-client all
wait_for stamped r '-- Server initialized on port 2325 --' || fail "the command line's port did not win" "$work/r.out"
printf 'allow-destination = gateway:22,23\ndeny-destination = all\n' >"$work/rules.conf"
kill -HUP "$relay"
wait_for stamped r '-- Rules reloaded: 1 client rule, 2 destination rules --' || fail "no line for the reload" "$work/r.out"
printf 'allow-client = 10.0.0.0/8\n\nallow-destination = [gateway]:22\n' >"$work/rules.conf"
kill -HUP "$relay"
wait_for stamped r "-- Rules not reloaded: $work/rules\.conf:3: '\[gateway\]:22' is not a destination: not an address --" ||
  fail "no line for a reload that failed" "$work/r.out"
kill -0 "$relay" || fail "a wrong reload ended the run" "$work/r.err"
stops_with r TERM

# Without --config, the user's own file.
mkdir -p "$work/.config/quorvane"
printf 'port = 2326\n' >"$work/.config/quorvane/quorvane.conf"
start_headless u
wait_for stamped u '-- Server initialized on port 2326 --' || fail "the user's file was not read" "$work/u.out"
stops_with u TERM
rm -r "$work/.config"

# A relay that cannot listen: the box's text and why, on standard error;
# with nobody to pick another port, the run fails.
start_headless c --port 2323 --address 10.7.7.8
wait_for ended "$relay" || fail "a relay that cannot listen did not end the run" "$work/c.err"
status=0
wait "$relay" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status when the relay cannot listen" "$work/c.err"
diff <(printf '%s\n' "quorvane: port 2323 cannot be taken: 10.7.7.8 is not an address of this host" \
  "quorvane: Error creating server socket! Pick anoter port.") "$work/c.err" >/dev/null ||
  fail "standard error does not say what and why" "$work/c.err"

# 3. In the window, the relay listens where the command line asked.
QT_QPA_PLATFORM=offscreen "$program" --address 10.7.7.7 --port=2525 >"$work/w.log" 2>&1 &
relay=$!
wait_for_port 2525 || fail "the window's relay does not listen on 2525" "$work/w.log"
[ "$(ss -Hltn '( sport = :2525 )' | awk '{print $4}')" = 10.7.7.7:2525 ] || fail "the window's relay is not on 10.7.7.7"
grep -q "Server initialized" "$work/w.log" && fail "the window wrote its log to a stream" "$work/w.log"
stops_with w TERM
echo "command line: ok"
