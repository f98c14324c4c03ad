#!/usr/bin/env bash
# Pictures of every window for the documentation: builds the screenshot tool,
# runs the real start-up under Xvfb with a private token bench and a Polish
# locale, and writes the PNG files into docs/.
#   scripts/screenshots.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
OUT_DIR=$(pwd)/docs
mkdir -p "$OUT_DIR"

cmake --build "$BUILD_DIR" --target brevon_screenshots brevon >/dev/null

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The seed file lands in the current directory; keep it out of the tree.
cd "$WORK"
BREVON_SIM_DIR="$WORK/bench" LANG=pl_PL.UTF-8 LC_ALL= LC_MESSAGES= \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$OLDPWD/$BUILD_DIR/bin/brevon_screenshots" "$OUT_DIR"
