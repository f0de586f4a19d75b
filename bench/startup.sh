#!/usr/bin/env bash
# Start-up time and idle memory of the real application under Xvfb.
#   time to pages: from exec to both pages having loaded and logged through the bridge
#   idle memory: PSS of pinlo and every helper process it started (web, network), summed,
#                after it has sat idle
# Usage: bench/startup.sh [runs]   (PINLO_BINARY selects the binary; default build/release/pinlo)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BINARY=${PINLO_BINARY:-$ROOT/build/release/pinlo}
RUNS=${1:-10}
IDLE_SECONDS=${IDLE_SECONDS:-5}

# shellcheck source=lib/xvfb.sh
source "$ROOT/bench/lib/xvfb.sh"

now_ms() { date +%s%3N; }

# PSS in kB of a process and all its descendants.
tree_pss_kb() {
  local pids=("$1") queue=("$1") pid child total=0
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      pids+=("$child")
      queue+=("$child")
    done
  done
  local pss
  for pid in "${pids[@]}"; do
    pss=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null || echo 0)
    total=$((total + pss))
    printf 'startup:   %s: %s MiB\n' "$(cat /proc/"$pid"/comm 2>/dev/null)" \
      "$(awk -v k="$pss" 'BEGIN {printf "%.1f", k / 1024}')" >&2
  done
  echo "$total ${#pids[@]}"
}

times=()
memory=""
for run in $(seq "$RUNS"); do
  home="$WORK/home-$run"
  mkdir -p "$home/data" "$home/runtime"
  chmod 700 "$home/runtime"
  log="$home/data/pinlo/logs/overlay-session.log"
  start=$(now_ms)
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" \
    dbus-run-session -- "$BINARY" >/dev/null 2>&1 &
  session=$!
  # The figure comes from the log's own timestamps; polling slowly keeps the poller from
  # competing with the app for the CPU.
  for _ in $(seq 200); do
    sleep 0.1
    if [ -f "$log" ] && grep -q workspace_page_loaded "$log" && grep -q overlay.page_loaded "$log"; then
      break
    fi
  done
  last=$(grep -E 'workspace_page_loaded|overlay\.page_loaded' "$log" | sed -E 's/^\[([0-9]+)\].*/\1/' | sort -n | tail -n1)
  times+=($((last - start)))
  if [ "$run" -eq "$RUNS" ]; then
    sleep "$IDLE_SECONDS"
    app=$(pgrep -n -f "^$BINARY" || true)
    [ -n "$app" ] && memory=$(tree_pss_kb "$app")
  fi
  pkill -P "$session" 2>/dev/null || true
  kill "$session" 2>/dev/null || true
  wait "$session" 2>/dev/null || true
done

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}' <<<"$sorted")
printf 'startup: launch to both pages loaded: median %s ms over %s runs (min %s, max %s)\n' \
  "$median" "$RUNS" "$(head -n1 <<<"$sorted")" "$(tail -n1 <<<"$sorted")"
if [ -n "$memory" ]; then
  read -r kb processes <<<"$memory"
  printf 'startup: idle memory (PSS, %s processes): %s MiB\n' "$processes" "$(awk -v k="$kb" 'BEGIN {printf "%.1f", k / 1024}')"
else
  echo 'startup: idle memory: the app was not running'
fi
