#!/usr/bin/env bash
# The terminal hand-off's figures on the real binary under Xvfb with a real xterm (through the
# end-to-end harness), median over the runs:
#   - the page's call to a fake claude holding its prompt, and the call's own return;
#   - where that time goes: the back end's preparation (call to its "prepared" log line) and the
#     rest (terminal start-up, the script, the agent starting);
#   - xterm's own start-up, measured apart by starting it directly on the same display.
# Usage: bench/handoff.sh [runs]   (PINLO_BINARY selects the binary; default build/release/pinlo)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export PINLO_BINARY=${PINLO_BINARY:-$ROOT/build/release/pinlo}
[ -x "$PINLO_BINARY" ] || { echo "no $PINLO_BINARY: build the release preset" >&2; exit 1; }
exec node "$ROOT/bench/handoff.mjs" "${1:-10}"
