#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for the given number of seconds each,
# starting from its generated seed corpus.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-60}
shopt -s nullglob
found=0
for fuzzer in "$build"/bin/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  found=1
  name=$(basename "$fuzzer")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "-- $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
done
[ "$found" = 1 ] || echo "no fuzzers built"
