#!/usr/bin/env bash
# Sets up the machine, builds the project and runs the test suite.
# With --preset NAME the suite runs in that preset's build (default: default).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
[ "${1:-}" = "--preset" ] && preset=${2:?preset name}
bash scripts/deps.sh
extra=()
[ "${CI:-}" = "true" ] && extra=(-DVELMORA_WERROR=ON)
# Configuring is quiet but for the line that says how many tests skip.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake --preset "$preset" "${extra[@]}" >"$log" 2>&1 || { cat "$log"; exit 1; }
grep -E '^-- Shared X files' "$log" || true
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
