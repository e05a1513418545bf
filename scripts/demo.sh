#!/usr/bin/env bash
# Sets up the machine, builds the project and runs the main job on the
# bundled sample character: its library is played through the blender into
# velmora-demo/ (demo.html with three.js installed, demo.gif, demo.glb,
# demo.csv, demo.svg, and the scene and timeline to replay them with
# `velmora play`); what it wrote and how to look at it come last.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
echo
bash scripts/main-job.sh build/default velmora-demo
echo "To run velmora by name: export PATH=\"$(pwd)/build/default/bin:\$PATH\" (see README.md)"
