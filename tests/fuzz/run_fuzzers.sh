#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for a
# bounded time (seconds per target, default 60) on a copy of its seed
# corpus, in a network namespace of its own (loopback only; the client
# session target's destination takes port 7 there). Exits non-zero on any
# crash, hang, leak or sanitizer report, and prints for each target the
# executions run and the coverage reached.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
fuzz=$root/tests/fuzz
targets=(client_session ident_query request_reader ident_reply proxy_header)

command -v clang++ >/dev/null || { echo "run_fuzzers: clang++ is missing (tools/install-deps.sh test installs it)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DQUORVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$build/fuzz/artifacts
mkdir -p "$artifacts"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$fuzz/lsan_suppressions.txt
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=0
for target in "${targets[@]}"; do
  corpus=$work/$target
  mkdir -p "$corpus"
  cp "$fuzz/corpus/$target/"* "$corpus/"
  log=$work/$target.log
  status=0
  "$root/tests/netns-run.sh" "$build/fuzz/fuzz_$target" \
    -max_total_time="$seconds" -timeout=10 -max_len=4096 -detect_leaks=1 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n1)
  cov=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -n1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|==FUZZ FAILURE==' "$log"; then
    cp "$log" "$artifacts/$target.log"
    echo "fuzz_$target: FAILED (exit $status) after ${runs:-?} executions; input and log kept under $artifacts" >&2
    grep -E 'ERROR:|runtime error:|==FUZZ FAILURE==|SUMMARY:|Test unit written' "$log" | head -n 20 | sed 's/^/  | /' >&2
    failed=1
    continue
  fi
  echo "fuzz_$target: ${runs:-0} executions in ${seconds} s, ${cov:-cov: ? ft: ?}, no crash, leak or sanitizer report"
done
exit $failed
