#!/usr/bin/env bash
# The main job on the bundled sample: what the engine knows, the sample
# character's X file, a motion library check of its motions, and the demo
# (the library played through the blender into pictures) in OUT.
#   bash scripts/main-job.sh [BUILD [OUT]]   (defaults: build/default, BUILD/velmora-demo)
set -euo pipefail
build=${1:-build/default}
out=${2:-$build/velmora-demo}
root="$(cd "$(dirname "$0")/.." && pwd)"
velmora="$build/bin/velmora"
"$velmora" info
sample="$root/examples/sample"
if [ -f "$sample/character.x" ] && "$velmora" xfile --help >/dev/null 2>&1; then
  echo
  "$velmora" xfile info "$sample/character.x"
fi
if [ -f "$sample/character.x" ] && "$velmora" bank --help >/dev/null 2>&1; then
  echo
  "$velmora" --no bank check "$sample/character.x" "$sample"/walk.x "$sample"/wave.x "$sample"/idle.x
fi
if [ -f "$sample/character.x" ] && "$velmora" demo --help >/dev/null 2>&1; then
  echo
  "$velmora" --no demo --sample "$sample" --out "$out"
fi
