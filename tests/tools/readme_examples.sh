#!/usr/bin/env bash
# Runs every example of README.md (its ```sh blocks), in order, as one shell
# script in a fresh folder laid out like the source folder after a build:
# examples/ (the sample) and build/default/bin (the tool under test). Every
# command must succeed; then the files the examples say they write are there.
#   readme_examples.sh README SOURCE_DIR BIN_DIR WORK_DIR
set -euo pipefail
readme=$1 source=$2 bin=$3 work=$4
rm -rf "$work"
mkdir -p "$work/build/default"
ln -s "$source/examples" "$work/examples"
ln -s "$bin" "$work/build/default/bin"
script="$work/readme.sh"
awk '/^```sh$/ { inside = 1; next } /^```/ { inside = 0 } inside { print }' "$readme" >"$script"
[ -s "$script" ] || { echo "no sh blocks in $readme"; exit 1; }
cd "$work"
# A new user's shell: no velmora on the PATH, no plug-in folder given.
env -u VELMORA_PLUGIN_PATH PATH=/usr/bin:/bin bash -euo pipefail -x "$script"
for file in velmora-demo/demo.gif velmora-demo/demo.timeline my.timeline walk.gif walk.glb walk.csv \
            hero/hero.vsc hero/hero.gif hero/show.txt hero/show.gif \
            hero/walk.bvh capture/capture.gif moves/moves.vsc moves/moves.gif moves/walk_on_hero.glb; do
  [ -s "$file" ] || { echo "the examples did not write $file"; exit 1; }
done
echo "README examples: ok ($(grep -c . "$script") lines)"
