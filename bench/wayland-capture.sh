#!/bin/sh
# Current-screen capture through the desktop portal against grim, on the same headless Wayland
# compositor (sway with the wlroots portal back end) at 1920x1080, in one run.
#
#   bench/wayland-capture.sh [RUNS]
#
# Prints the median wall time of RUNS captures each (after one warm-up round), Pinlo's through
# the Screenshot portal as the capture commands take it (request, answer, file read) and `grim`
# writing a PNG file, and the ratio Pinlo / grim. PRESET=dev measures the developer build.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${1:-10}
PRESET=${PRESET:-release}

for tool in sway grim node WebKitWebDriver; do
  command -v "$tool" >/dev/null || { echo "bench/wayland-capture.sh needs $tool" >&2; exit 2; }
done

cd "$ROOT"
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" --target pinlo pinlo_app pinlo_wayland_capture_bench >/dev/null
PINLO_BINARY=$ROOT/build/$PRESET/pinlo node bench/wayland-capture.mjs \
  "$ROOT/build/$PRESET/pinlo_wayland_capture_bench" "$RUNS" 2>/dev/null | tail -n 1
