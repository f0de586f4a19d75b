# Sourced by the benchmarks: a scratch folder ($WORK), a private X server ($DISPLAY) and the
# cleanup of both, plus of every process id a benchmark adds to PIDS.
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

Xvfb -displayfd 5 -screen 0 "${BENCH_SCREEN:-1920x1080x24}" -nolisten tcp 5>"$WORK/display" \
  >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$WORK/display")"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
