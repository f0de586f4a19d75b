#!/bin/sh
# Current-screen capture through KDE's desktop portal against spectacle, on the same headless
# KWin (the end-to-end harness's) at 1920x1080, in one run.
#
#   bench/kwin.sh [RUNS]
#
# Prints the median wall time of RUNS captures each (after one warm-up round), Pinlo's through
# the Screenshot portal as the capture commands take it (request, answer, file read) and
# `spectacle -b -n -f -o FILE` writing a PNG file, and the ratio Pinlo / spectacle. Both end in
# KWin's own screenshot service. PRESET=dev measures the developer build.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${1:-10}
PRESET=${PRESET:-release}

for tool in kwin_wayland spectacle node WebKitWebDriver; do
  command -v "$tool" >/dev/null || { echo "bench/kwin.sh needs $tool" >&2; exit 2; }
done

cd "$ROOT"
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" --target pinlo pinlo_app pinlo_wayland_capture_bench >/dev/null
PINLO_BINARY=$ROOT/build/$PRESET/pinlo node bench/kwin.mjs \
  "$ROOT/build/$PRESET/pinlo_wayland_capture_bench" "$RUNS" 2>/dev/null | tail -n 1
