#!/bin/sh
# Runs a test program on a display of its own with a window manager, as a
# person's desktop has one: Xvfb (1024x768, on a display number it picks
# free) and openbox, Qt on xcb. Exit 77 (a skip for ctest) only when either
# is missing; scripts/setup.sh installs both.
set -u
for tool in Xvfb openbox; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/setup.sh installs it); the window-manager tests did not run" >&2
    exit 77
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/brevon-wm.XXXXXX") || exit 1
xvfb=""
wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits (at most 30 s) until the file exists and is not empty.
await() {
  i=0
  while [ ! -s "$1" ]; do
    i=$((i + 1))
    if [ "$i" -gt 300 ]; then
      echo "with_window_manager.sh: $2 did not start" >&2
      cat "$dir"/*.log >&2 2>/dev/null
      exit 1
    fi
    sleep 0.1
  done
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
await "$dir/display" Xvfb
DISPLAY=:$(cat "$dir/display")
export DISPLAY
# openbox runs its start-up command once it manages the screen.
openbox --startup "sh -c 'echo up > $dir/ready'" >"$dir/openbox.log" 2>&1 &
wm=$!
await "$dir/ready" openbox

# Under the sanitizers: libxkbcommon-x11 (Qt's keyboard map on xcb) copies
# counted, unterminated names with strndup, which strict string checks
# take for an overflow; the rest of the options stay.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
  export ASAN_OPTIONS
fi
QT_QPA_PLATFORM=xcb "$@"
