#!/usr/bin/env bash
# Current-screen capture through KDE's desktop portal against spectacle, on the same headless
# KWin (the end-to-end harness's) at 1920x1080, in one run.
#
#   bench/kwin.sh [RUNS]
#
# Prints the median wall time of RUNS captures each (after one warm-up round), Pinlo's through
# the Screenshot portal as the capture commands take it (request, answer, file read) and
# `spectacle -b -n -f -o FILE` writing a PNG file, and the ratio Pinlo / spectacle. Both end in
# KWin's own screenshot service. PRESET=dev measures the developer build.
set -euo pipefail

# shellcheck source=lib/portal-capture.sh
source "$(dirname "$0")/lib/portal-capture.sh"
run_portal_capture_bench bench/kwin.sh bench/kwin.mjs "${1:-10}" kwin_wayland spectacle
