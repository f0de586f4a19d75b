# Shared by the portal capture benches: checks the tools a bench needs, builds Pinlo and the
# capture bench program, and runs the bench's node driver, printing its last line.
#   run_portal_capture_bench NAME DRIVER RUNS TOOL...
# PRESET=dev measures the developer build.
run_portal_capture_bench() {
  local name=$1 driver=$2 runs=$3
  shift 3
  local root preset tool
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  preset=${PRESET:-release}
  for tool in "$@" node WebKitWebDriver; do
    command -v "$tool" >/dev/null || { echo "$name needs $tool" >&2; exit 2; }
  done
  cd "$root"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target pinlo pinlo_app pinlo_wayland_capture_bench >/dev/null
  PINLO_BINARY=$root/build/$preset/pinlo node "$driver" \
    "$root/build/$preset/pinlo_wayland_capture_bench" "$runs" 2>/dev/null | tail -n 1
}
