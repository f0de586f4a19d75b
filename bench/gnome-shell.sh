#!/usr/bin/env bash
# Current-screen capture through GNOME's desktop portal against gnome-screenshot, on the same
# headless GNOME Shell (the end-to-end harness's) at 1920x1080, in one run.
#
#   bench/gnome-shell.sh [RUNS]
#
# Prints the median wall time of RUNS captures each (after one warm-up round), Pinlo's through
# the Screenshot portal as the capture commands take it (request, answer, file read) and
# `gnome-screenshot -f` writing a PNG file, and the ratio Pinlo / gnome-screenshot. Both end in
# GNOME Shell's own screenshot service. PRESET=dev measures the developer build.
set -euo pipefail

# shellcheck source=lib/portal-capture.sh
source "$(dirname "$0")/lib/portal-capture.sh"
run_portal_capture_bench bench/gnome-shell.sh bench/gnome-shell.mjs "${1:-10}" gnome-shell gnome-screenshot
