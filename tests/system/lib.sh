# Helpers for the whole-program scripts. Every wait is bounded.

# enter_own_netns [--mounts] SCRIPT ARGS...: runs SCRIPT again in a
# network namespace of its own with only loopback up (the program takes
# ports 23 and 113 there and touches nothing else), and with --mounts in a
# mount namespace of its own too (for a hosts file or resolv.conf of its
# own); returns at once when already inside, and runs on in the machine's
# own network under QUORVANE_NO_NETNS (tests/netns-run.sh).
enter_own_netns() {
  local flags=-n
  [ "$1" = --mounts ] && { flags=-nm; shift; }
  if [ -n "${QUORVANE_NO_NETNS:-}" ]; then
    ip link set lo up 2>/dev/null || true
    return 0
  fi
  if [ -z "${QUORVANE_IN_NETNS:-}" ]; then
    [ "$(id -u)" -eq 0 ] || flags=-r${flags#-}
    exec env QUORVANE_IN_NETNS=1 unshare $flags bash "$@"
  fi
  ip link set lo up
  [ "$flags" = -n ] || mount --make-rprivate /
}

# skip WHY: the test cannot run here; CTest counts it as skipped.
skip() {
  echo "skipped: $1"
  exit 77
}

# sanitizer_env [DIR]: the sanitizers' options of this run, as env
# arguments for a program started with env -i (print_suppressions=0 keeps
# a clean run silent). With DIR, the suppressions file named is copied
# there first, for a user who cannot read the clone.
sanitizer_env() {
  local lsan=${LSAN_OPTIONS:-} file
  if [ -n "${1:-}" ] && [[ $lsan =~ suppressions=([^:]+) ]]; then
    file=${BASH_REMATCH[1]}
    cp "$file" "$1/lsan_suppressions.txt"
    chmod 644 "$1/lsan_suppressions.txt"
    lsan=${lsan/suppressions=$file/suppressions=$1/lsan_suppressions.txt}
  fi
  echo "ASAN_OPTIONS=${ASAN_OPTIONS:-}"
  echo "LSAN_OPTIONS=${lsan:+$lsan:}print_suppressions=0"
}

fail() {
  echo "FAIL: $1" >&2
  if [ -n "${2:-}" ] && [ -f "$2" ]; then sed 's/^/  | /' "$2" >&2; fi
  exit 1
}

# require_tools TOOL...: each is on PATH, or the script fails saying so.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-deps.sh test installs it)"
  done
}

# make_work_dir: a fresh folder in $work, removed with every process the
# script started when it ends.
make_work_dir() {
  work=$(mktemp -d)
  trap 'kill_all_children; rm -rf "$work"' EXIT
}

kill_all_children() {
  local pids
  pids=$(jobs -p)
  [ -n "$pids" ] && kill $pids 2>/dev/null || true
  wait 2>/dev/null || true
}

# wait_for CMD...: until CMD succeeds, at most 10 s.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

# ended PID: the process is gone.
ended() { ! kill -0 "$1" 2>/dev/null; }

# resting PID: the main thread of the process sleeps in its event wait, so
# it has done all it does until something happens.
resting() { grep -qE '^(do_epoll_wait|ep_poll|do_sys_poll|do_select)$' "/proc/$1/wchan" 2>/dev/null; }

# wait_for_port PORT [SECONDS]: until something listens on TCP PORT.
wait_for_port() {
  local port=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    ss -Hltn "( sport = :$port )" | grep -q . && return 0
    sleep 0.05
  done
  return 1
}

# wait_for_screen SESSION TEXT [SECONDS]: until the tmux pane shows TEXT.
wait_for_screen() {
  wait_for_count "$1" "$2" 1 "${3:-10}"
}

# wait_for_count SESSION TEXT N [SECONDS]: until TEXT appears N times.
wait_for_count() {
  local session=$1 text=$2 want=$3 limit=${4:-10} i n
  for ((i = 0; i < limit * 20; i++)); do
    n=$(tmux capture-pane -p -t "$session" | grep -oF -- "$text" | wc -l)
    [ "$n" -ge "$want" ] && return 0
    sleep 0.05
  done
  tmux capture-pane -p -t "$session" | sed 's/^/  screen| /' >&2
  return 1
}

# The address the program listens on: the host's first IPv4 address as
# the program finds it (interfaces that are up, addresses others can reach
# first, loopback addresses last), else the loopback address.
host_address() {
  ip -4 -o addr show up | awk '
    { split($4, a, "/"); rank = a[1] ~ /^127\./ ? 2 : ($2 == "lo" ? 1 : 0) }
    !(rank in first) { first[rank] = a[1] }
    END { print (0 in first) ? first[0] : (1 in first) ? first[1] : "127.0.0.1" }'
}

# start_x_desktop LOGDIR: an Xvfb screen of 1024x768 on a display number
# the server picks itself, with the openbox window manager on it; exports
# DISPLAY and returns once openbox manages the screen.
start_x_desktop() {
  local logs=$1
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$logs/display" >"$logs/xvfb.log" 2>&1 &
  wait_for grep -q '[0-9]' "$logs/display" || fail "Xvfb did not start" "$logs/xvfb.log"
  export DISPLAY=:$(head -1 "$logs/display")
  openbox >"$logs/openbox.log" 2>&1 &
  wait_for bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || fail "openbox did not start" "$logs/openbox.log"
}

# centred_over WINDOW OWNER: the middle of WINDOW lies in the middle half
# of OWNER (X window ids), as a box centred on its owner's window does.
centred_over() {
  local w_WINDOW w_X w_Y w_WIDTH w_HEIGHT w_SCREEN o_WINDOW o_X o_Y o_WIDTH o_HEIGHT o_SCREEN
  eval "$(xdotool getwindowgeometry --shell --prefix w_ "$1")"
  eval "$(xdotool getwindowgeometry --shell --prefix o_ "$2")"
  local dx=$((w_X + w_WIDTH / 2 - o_X - o_WIDTH / 2)) dy=$((w_Y + w_HEIGHT / 2 - o_Y - o_HEIGHT / 2))
  ((${dx#-} <= o_WIDTH / 4 && ${dy#-} <= o_HEIGHT / 4))
}

# bare CMD...: CMD with nothing of a desktop (no display, no runtime
# folder, no toolkit settings), at home in $work. (A sanitizer build would
# list its known leaks there: it is told not to.)
bare() {
  local sanitizers
  mapfile -t sanitizers < <(sanitizer_env)
  env -i PATH=/usr/bin:/bin HOME="$work" "${sanitizers[@]}" "$@"
}

# start_headless NAME ARGS...: the program with --no-window and ARGS, its
# log in $work/NAME.out and its errors in $work/NAME.err; its pid in
# $relay.
start_headless() {
  local name=$1
  shift
  local sanitizers
  mapfile -t sanitizers < <(sanitizer_env)
  # env execs the program: $relay is the program itself, for its signals.
  env -i PATH=/usr/bin:/bin HOME="$work" "${sanitizers[@]}" "$program" --no-window "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  relay=$!
}

# stop_headless NAME PID: SIGTERM ends it with status 0.
stop_headless() {
  kill -TERM "$2"
  wait_for ended "$2" || fail "SIGTERM did not end $1" "$work/$1.out"
  local status=0
  wait "$2" || status=$?
  [ "$status" -eq 0 ] || fail "$1 ended with status $status after SIGTERM" "$work/$1.err"
}

# logged NAME LINE: the log of the run NAME has LINE, after its time stamp.
logged() { cut -d' ' -f3- "$work/$1.out" | grep -qxF -- "$2"; }

# visible: standard input as one line, CR and LF spelled \r and \n.
visible() { LC_ALL=C sed -z 's/\r/\\r/g; s/\n/\\n/g'; }

# talk SOURCE SOURCE-PORT ADDRESS PORT: sends standard input from
# SOURCE:SOURCE-PORT to ADDRESS:PORT, ends its side, and prints (visible)
# all that comes back until the other side closes, at most 10 s.
talk() { timeout 10 nc -N -s "$1" -p "$2" "$3" "$4" 2>/dev/null | visible || true; }
