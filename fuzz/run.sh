#!/usr/bin/env bash
# Runs each fuzz target for a while on a copy of its seed corpus.
#   fuzz/run.sh [seconds per target, default 600] [target...]
# Targets are built with the fuzz preset (build/fuzz/fuzz/fuzz_<name>). A crash leaves its input
# in test-artifacts/fuzz/<name>/; after the fix, commit it under fuzz/corpus/<name>/.
# Prints "fuzz: N passed, M failed" last.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(base64 bridge_message capture_sources page_log)

# The longest input each target tries: page lines are cut at thousands of characters.
max_len() {
  case "$1" in
    page_log) echo 40000 ;;
    *) echo 4096 ;;
  esac
}

# Tokens that let mutations reach the parsers' deeper paths.
dict_option() {
  case "$1" in
    bridge_message | capture_sources) echo "-dict=$ROOT/fuzz/json.dict" ;;
  esac
}

passed=0
failed=0
for name in "${targets[@]}"; do
  binary="$ROOT/build/fuzz/fuzz/fuzz_$name"
  out="$ROOT/test-artifacts/fuzz/$name"
  rm -rf "$out"
  mkdir -p "$out/corpus"
  cp "$ROOT/fuzz/corpus/$name/"* "$out/corpus/"
  echo "fuzz: $name for ${seconds}s"
  # Found inputs go to a scratch corpus; the committed seeds stay as they are.
  # shellcheck disable=SC2046 # the dictionary option is one word or none
  if "$binary" -max_total_time="$seconds" -max_len="$(max_len "$name")" $(dict_option "$name") \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" \
    "$out/corpus" >"$out/log.txt" 2>&1; then
    passed=$((passed + 1))
    grep -E '^stat::number_of_executed_units' "$out/log.txt" | sed "s/^/fuzz: $name /"
  else
    failed=$((failed + 1))
    echo "fuzz: $name FAILED (log: $out/log.txt)"
    grep -E 'ERROR|check failed|SUMMARY|artifact' "$out/log.txt" | head -n 8
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
