#!/usr/bin/env bash
# ./quorvane.sh run [OPTION...]  - installs what is missing, builds the program,
#                                  starts it with the options given (--no-window, ...)
# ./quorvane.sh test             - installs what is missing, builds everything, runs
#                                  every test stage
# Any other target of the Makefile works the same way (bench, clean,
# test-plain, ...). A fresh machine may lack make itself: everything the
# command needs is installed first, make and the compilers with it, in one
# go (apt-get, through sudo when not root), then make takes over.
set -euo pipefail
cd "$(dirname "$0")"
if [ $# -eq 0 ]; then
  echo "usage: ./quorvane.sh run [OPTION...] | test | bench | clean" >&2
  exit 2
fi
target=$1
case $target in
  test*) needs=test ;;
  bench) needs=bench ;;
  clean) needs=build; command -v make >/dev/null && needs= ;;
  *) needs=build ;;
esac
if [ -n "$needs" ]; then
  QUORVANE_COMMAND="./quorvane.sh $target" tools/install-deps.sh "$needs"
  command -v make >/dev/null || { echo "quorvane.sh: make is still missing after installing the build tools" >&2; exit 1; }
fi
if [ "$target" = run ]; then
  # The program's own status and words, not make's: it is started here.
  shift
  make --no-print-directory program
  exec "${BUILD:-build}/quorvane" "$@"
fi
exec make "$@"
