#!/usr/bin/env bash
# ./quorvane.sh run   - installs what is missing, builds the program, starts it
# ./quorvane.sh test  - installs what is missing, builds everything, runs every test
# Any other target of the Makefile works the same way (bench, clean). A
# fresh machine may lack make itself: it comes first, with the compilers
# (apt-get, through sudo when not root), then make takes over.
set -euo pipefail
cd "$(dirname "$0")"
if [ $# -eq 0 ]; then
  echo "usage: ./quorvane.sh run|test|bench|clean" >&2
  exit 2
fi
if ! command -v make >/dev/null; then
  tools/install-deps.sh build
  command -v make >/dev/null || { echo "quorvane.sh: make is still missing after installing the build tools" >&2; exit 1; }
fi
exec make "$@"
