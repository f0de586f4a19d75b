#!/usr/bin/env bash
# Control-Super-Z to the overlay painted on each desktop of the test harness, one after another in
# one run (bench/wayland.sh on X11, sway, GNOME Shell and KWin), then each median against X11's
# and sway's.
# Usage: bench/desktops.sh [presses]   (PINLO_BINARY selects the binary; default build/release/pinlo)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PRESSES=${1:-10}
declare -A MEDIAN
for desktop in x11 sway gnome-shell kwin; do
  output=$("$ROOT/bench/wayland.sh" "$PRESSES" "$desktop" 2>&1) || true
  printf '%s\n' "$output"
  MEDIAN[$desktop]=$(sed -nE 's/.*shortcut to overlay painted: median ([0-9.]+) ms.*/\1/p' <<<"$output" | head -n1)
done
for desktop in x11 sway gnome-shell kwin; do
  median=${MEDIAN[$desktop]:-}
  if [ -z "$median" ]; then
    echo "$desktop: no figure"
    continue
  fi
  awk -v d="$desktop" -v m="$median" -v x="${MEDIAN[x11]:-}" -v s="${MEDIAN[sway]:-}" 'BEGIN {
    line = sprintf("%s: median %.1f ms", d, m)
    if (x != "") line = line sprintf(", %.2f x X11", m / x)
    if (s != "") line = line sprintf(", %.2f x sway", m / s)
    print line
  }'
done
