#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for the given number of seconds each.
# A fuzzer bin/<area>_fuzzer starts from its generated seeds in
# fuzz/<area>/seeds and keeps what it finds in corpus/<area>.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-60}
shopt -s nullglob
found=0
for fuzzer in "$build"/bin/*_fuzzer; do
  [ -x "$fuzzer" ] || continue
  found=1
  name=$(basename "$fuzzer")
  area=${name%_fuzzer}
  corpus="$build/corpus/$area"
  seeds="$build/fuzz/$area/seeds"
  mkdir -p "$corpus" "$seeds"
  echo "-- $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
    -artifact_prefix="$build/crash-$area-" "$corpus" "$seeds" >"$build/$area.fuzz.log" 2>&1 || {
      echo "$name failed:"; tail -n 40 "$build/$area.fuzz.log"; exit 1; }
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$area.fuzz.log" || true
done
[ "$found" = 1 ] || { echo "no fuzzers built in $build"; exit 1; }
