#!/usr/bin/env bash
# A library planted in the working directory is never loaded by the build
# tree's programs: brevonctl --version and a bench command (brevonctl-sim) run
# in a directory holding a libsqlite3.so.0 whose constructor leaves a mark.
# As a control, the same library named by LD_LIBRARY_PATH is opened.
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

# The dynamic linker's own account (LD_DEBUG=libs) of where it looked: the
# programs bind every symbol at load (-z now), so a planted library that
# lacks the real one's symbols stops them before its constructor could run,
# and only the linker can tell that it was opened.
for args in "--version" "sim list"; do
  # shellcheck disable=SC2086
  check "brevonctl $args does not look in the working directory" \
    sh -c '! ( cd "$1" && LD_DEBUG=libs "$2"/brevonctl $3 2>&1 >/dev/null ) | grep -qF "file=$1/"' _ "$work" "$bin" "$args"
done
(cd "$work" && "$bin/brevonctl" --version >/dev/null 2>&1) || true
(cd "$work" && "$bin/brevonctl" sim list >/dev/null 2>&1) || true
check "a library in the working directory is not loaded" test ! -e "$scratch/mark"

check "control: named by LD_LIBRARY_PATH, the planted library is opened" \
  sh -c '( cd "$1" && LD_DEBUG=libs LD_LIBRARY_PATH="$1" "$2"/brevonctl --version 2>&1 >/dev/null ) | grep -qF "trying file=$1/libsqlite3.so.0"' \
  _ "$work" "$bin"
exit $fail
