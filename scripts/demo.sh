#!/usr/bin/env bash
# Sets up the machine, builds the project and runs the main job on the
# bundled sample character: its library is played through the blender into
# velmora-demo/ (demo.gif, demo.glb, demo.csv, demo.svg, and the scene and
# timeline to replay them with `velmora play`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
bash scripts/main-job.sh build/default velmora-demo
echo
echo "Pictures: $(pwd)/velmora-demo/demo.gif (skeleton, front and side), demo.glb (glTF), demo.svg (weights)"
echo "To run velmora by name: export PATH=\"$(pwd)/build/default/bin:\$PATH\" (see README.md)"
