#!/usr/bin/env bash
# The workspace's figures with 200 sessions of 5 annotations each (a generated fixture in page
# storage), on the real binary under Xvfb with real X input (through the end-to-end harness):
#   - main page ready with that workspace against an empty one (median of several starts);
#   - typing in the session note and in an annotation note: the longest key's work and frame, and
#     the processor time per key of the page's main thread and of page storage's process (these
#     hold steady when other programs load the machine; the wall-clock figures do not);
#   - mirror writes for a burst of edits, and sessions.json for the fixture written in the back
#     end (the duration field of its log line) and as seen from the page.
# Usage: bench/workspace.sh [runs]   (PINLO_BINARY selects the binary; default build/release/pinlo)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export PINLO_BINARY=${PINLO_BINARY:-$ROOT/build/release/pinlo}
[ -x "$PINLO_BINARY" ] || { echo "no $PINLO_BINARY: build the release preset" >&2; exit 1; }
exec node "$ROOT/bench/workspace.mjs" "${1:-5}"
