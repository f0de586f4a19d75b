#!/usr/bin/env bash
# Control-Super-Z to the overlay on a Wayland desktop: headless sway with the key bound to the
# new-annotation action (as a user binds it in a desktop's keyboard settings), pressed with wtype,
# measured on the real binary through the end-to-end harness. Prints the median and the spread.
# With "gnome-shell" as the second argument, the same on headless GNOME Shell: the shortcut Pinlo's
# welcome screen adds, run by GNOME's settings daemon, pressed through the remote desktop service;
# with "kwin", on headless KWin, the key bound through KDE's portal and pressed through KWin's fake
# input; with "x11", on Xvfb with a compositor, the key Pinlo grabs, pressed with xdotool.
# bench/desktops.sh runs all four in one go and prints their ratios.
# Usage: bench/wayland.sh [presses] [sway|gnome-shell|kwin|x11]   (PINLO_BINARY selects the binary; default build/release/pinlo)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export PINLO_BINARY=${PINLO_BINARY:-$ROOT/build/release/pinlo}
exec node "$ROOT/bench/wayland.mjs" "${1:-15}" "${2:-sway}"
