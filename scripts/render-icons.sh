#!/usr/bin/env bash
# Renders packaging/brevonedit.svg to the PNG sizes the desktop and the
# program's windows use (packaging/icons/brevonedit-N.png). The PNGs are kept
# in the repository so a build needs no SVG renderer; run this after
# changing the SVG (needs rsvg-convert, package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" packaging/brevonedit.svg -o "packaging/icons/brevonedit-$size.png"
done
