#!/usr/bin/env bash
# A library planted in the working directory is never loaded by the build
# tree's programs: brevonctl --version and a bench command (brevonctl-sim) run
# in a directory holding a libsqlite3.so.0 whose constructor leaves a mark.
# As a control, the same library named by LD_LIBRARY_PATH does leave it.
#   planted_library_test.sh BIN_DIR PLANTED_LIBRARY
set -euo pipefail
bin=$(cd "$1" && pwd) planted=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
work=$scratch/work
mkdir -p "$work"
cp "$planted" "$work/libsqlite3.so.0"
export BREVON_SIM_DIR=$scratch/bench BREVON_PLANTED_MARK=$scratch/mark
unset LD_LIBRARY_PATH LD_PRELOAD

(cd "$work" && "$bin/brevonctl" --version >/dev/null 2>&1) || true
(cd "$work" && "$bin/brevonctl" sim list >/dev/null 2>&1) || true
check "a library in the working directory is not loaded" test ! -e "$scratch/mark"

rm -f "$scratch/mark"
(cd "$work" && LD_LIBRARY_PATH=$work "$bin/brevonctl" --version >/dev/null 2>&1) || true
check "control: the planted library leaves its mark when it is loaded" test -e "$scratch/mark"
exit $fail
