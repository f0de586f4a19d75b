#!/usr/bin/env bash
# Renders the application icon's PNG sizes from its SVG (needs rsvg-convert, Debian's librsvg2-bin).
# The PNGs are committed so that building needs no SVG renderer; run this after editing the SVG.
set -euo pipefail
cd "$(dirname "$0")/../icons/app"
for size in 16 22 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" com.relaynote.desktop.svg -o "png/$size.png"
done
