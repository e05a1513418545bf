#!/usr/bin/env bash
# The main job on the bundled sample: what the engine knows, the sample
# character's X file, and a motion library check of its motions.
set -euo pipefail
build=${1:-build/default}
root="$(cd "$(dirname "$0")/.." && pwd)"
velmora="$build/bin/velmora"
export VELMORA_PLUGIN_PATH="$build/plugins"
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
