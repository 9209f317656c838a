#!/usr/bin/env bash
# Runs the test stages named (plain fuzz asan tsan), each as make test-STAGE,
# every one of them even when an earlier one fails, then tells each stage's
# result and time, and the tests of all stages together in one closing line.
# Exits non-zero when any stage failed. make test runs it.
# Usage: tools/test-stages.sh STAGE...
set -uo pipefail
cd "$(dirname "$0")/.."
make=${MAKE:-make}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# count LOG: "tests failed skipped" of a stage's output; ctest's summary
# lines, or the fuzz runner's line per target.
count() {
  local log=$1 total failed skipped
  if grep -qE '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log"; then
    read -r failed total < <(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$log" | tail -1)
    skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log")
  else
    total=$(grep -cE '^fuzz_[a-z_]+: ' "$log")
    failed=$(grep -cE '^fuzz_[a-z_]+: FAILED' "$log")
    skipped=0
  fi
  echo "${total:-0} ${failed:-0} ${skipped:-0}"
}

results=()
any_failed=0
all_passed=0 all_failed=0
for stage in "$@"; do
  echo "=== test stage: $stage"
  start=$SECONDS
  status=0
  $make --no-print-directory "test-$stage" 2>&1 | tee "$logs/$stage.log" || status=$?
  took=$((SECONDS - start))
  read -r total failed skipped < <(count "$logs/$stage.log")
  [ "$status" -eq 0 ] || any_failed=1
  # A stage that stopped before its tests (a build error) counts as one failure.
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  passed=$((total - failed - skipped))
  ((passed < 0)) && passed=0
  all_passed=$((all_passed + passed))
  all_failed=$((all_failed + failed))
  verdict=passed
  [ "$status" -eq 0 ] || verdict=FAILED
  what="$total tests, $failed failed"
  [ "$skipped" -eq 0 ] || what+=", $skipped skipped"
  [ "$status" -eq 0 ] || [ "$total" -gt 0 ] || what="stopped before its tests (exit $status)"
  results+=("$(printf '  %-6s %-7s %-38s %dm%02ds' "$stage" "$verdict" "$what" $((took / 60)) $((took % 60)))")
done

echo
echo "=== test stages"
printf '%s\n' "${results[@]}"
echo "all stages: $all_passed passed, $all_failed failed"
exit "$any_failed"
