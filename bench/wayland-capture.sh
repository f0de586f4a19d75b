#!/usr/bin/env bash
# Current-screen capture through the desktop portal against grim, on the same headless Wayland
# compositor (sway with the wlroots portal back end) at 1920x1080, in one run.
#
#   bench/wayland-capture.sh [RUNS]
#
# Prints the median wall time of RUNS captures each (after one warm-up round), Pinlo's through
# the Screenshot portal as the capture commands take it (request, answer, file read) and `grim`
# writing a PNG file, and the ratio Pinlo / grim. PRESET=dev measures the developer build.
set -euo pipefail

# shellcheck source=lib/portal-capture.sh
source "$(dirname "$0")/lib/portal-capture.sh"
run_portal_capture_bench bench/wayland-capture.sh bench/wayland-capture.mjs "${1:-10}" sway grim
