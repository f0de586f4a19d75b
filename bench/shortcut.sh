#!/usr/bin/env bash
# Time from the Control-Super-Z key press to the overlay window being mapped, under Xvfb.
# Each press is sent with xdotool (its own start-up, a few ms, is inside the figure) and the
# overlay's MapNotify is watched with xev; a second press hides the overlay again.
# Usage: bench/shortcut.sh [presses]   (PINLO_BINARY selects the binary; default build/release/pinlo)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BINARY=${PINLO_BINARY:-$ROOT/build/release/pinlo}
PRESSES=${1:-25}

# shellcheck source=lib/xvfb.sh
source "$ROOT/bench/lib/xvfb.sh"
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" \
  XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
log="$XDG_DATA_HOME/pinlo/logs/overlay-session.log"

dbus-run-session -- "$BINARY" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 400); do
  [ -f "$log" ] && grep -q overlay.page_loaded "$log" && grep -q tray.ready "$log" && break
  sleep 0.05
done
grep -q tray.ready "$log" || { echo "Pinlo did not start" >&2; exit 1; }

# The overlay's X window exists once it has been shown; a first open and close creates it.
xdotool key ctrl+super+z
overlay=$(xdotool search --sync --onlyvisible --name '^Pinlo Annotation$' | head -1)
xdotool key ctrl+super+z
sleep 0.3

events="$WORK/events"
: >"$events"
stdbuf -oL xev -id "$overlay" -event structure | while IFS= read -r line; do
  case $line in
    MapNotify*) echo "map $EPOCHREALTIME" >>"$events" ;;
    UnmapNotify*) echo "unmap $EPOCHREALTIME" >>"$events" ;;
  esac
done &
PIDS+=($!)
sleep 0.5

wait_for_line() {  # count of lines to wait for in the events file
  for _ in $(seq 1000); do
    [ "$(wc -l <"$events")" -ge "$1" ] && return 0
    sleep 0.002
  done
  echo "no map event after a press" >&2
  exit 1
}

latencies=()
lines=0
for _ in $(seq "$PRESSES"); do
  pressed=$EPOCHREALTIME
  xdotool key ctrl+super+z
  lines=$((lines + 1))
  wait_for_line "$lines"
  mapped=$(tail -n 1 "$events" | awk '$1 == "map" {print $2}')
  [ -n "$mapped" ] || { echo "expected a map event" >&2; exit 1; }
  latencies+=("$(awk -v a="$pressed" -v b="$mapped" 'BEGIN {printf "%.1f", (b - a) * 1000}')")
  xdotool key ctrl+super+z
  lines=$((lines + 1))
  wait_for_line "$lines"
  sleep 0.15
done

sorted=$(printf '%s\n' "${latencies[@]}" | sort -n)
median=$(echo "$sorted" | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f", (v[NR / 2] + v[NR / 2 + 1]) / 2}')
echo "shortcut to overlay mapped: median ${median} ms over ${#latencies[@]} presses" \
  "(min $(echo "$sorted" | head -1) ms, max $(echo "$sorted" | tail -1) ms)"
