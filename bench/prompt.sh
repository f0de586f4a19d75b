#!/usr/bin/env bash
# Composing and previewing the prompt of a five-annotation session in the page's own code: the
# median and 95th percentile over the rounds.
# Usage: bench/prompt.sh [rounds]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
exec node "$ROOT/bench/prompt.mjs" "${1:-2000}"
