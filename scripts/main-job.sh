#!/usr/bin/env bash
# The main job on the bundled sample: what the engine knows, the sample
# character's X file and a motion library check of its motions (their
# reports go to OUT/checks.txt, and are shown when one fails), then the demo
# (the library played through the blender into pictures) in OUT, which says
# what it wrote and how to look at it. Errors go to standard error.
#   bash scripts/main-job.sh [BUILD [OUT]]   (defaults: build/default, BUILD/velmora-demo)
set -euo pipefail
build=${1:-build/default}
out=${2:-$build/velmora-demo}
root="$(cd "$(dirname "$0")/.." && pwd)"
velmora="$build/bin/velmora"
sample="$root/examples/sample"
mkdir -p "$out"
checks="$out/checks.txt"
: >"$checks"
# check WHAT COMMAND...: the command's report goes into checks.txt; when it
# fails, the report is shown and the job stops.
checked=()
check() {
  local what=$1 report
  shift
  if ! report=$("$@" 2>&1); then
    printf '%s\n' "$report" >&2
    echo "main job: the check of $what failed: $*" >&2
    exit 1
  fi
  printf '== %s\n%s\n\n' "$what" "$report" >>"$checks"
  checked+=("$what")
}
check "the engine's channel types" "$velmora" info
if [ -f "$sample/character.x" ] && "$velmora" xfile --help >/dev/null 2>&1; then
  check "character.x" "$velmora" xfile info "$sample/character.x"
fi
if [ -f "$sample/character.x" ] && "$velmora" bank --help >/dev/null 2>&1; then
  check "the motions' fit" \
    "$velmora" --no bank check "$sample/character.x" "$sample"/walk.x "$sample"/wave.x "$sample"/idle.x
fi
list=$(printf '%s, ' "${checked[@]}")
list=${list%, }
echo "Checked ${list%, *}${checked[1]+ and ${list##*, }} (the reports: $checks)"
if [ -f "$sample/character.x" ] && "$velmora" demo --help >/dev/null 2>&1; then
  "$velmora" --no demo --sample "$sample" --out "$out"
fi
