#!/usr/bin/env bash
# Runs a ThreadSanitizer build's test program as tests/netns-run.sh does,
# with the suppressions of the uninstrumented toolkit (tsan_suppressions.txt)
# and with the address space laid out without randomisation where the
# system lets us: on kernels that randomise mappings over more bits than
# the sanitizer's fixed memory layout allows, it stops at once with
# "unexpected memory mapping". Options already in TSAN_OPTIONS come last
# and so take precedence.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TSAN_OPTIONS="suppressions=$here/tsan_suppressions.txt:second_deadlock_stack=1:history_size=4${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
# Containers may forbid the personality change; then run as we are.
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$here/netns-run.sh" "$@"
fi
exec "$here/netns-run.sh" "$@"
