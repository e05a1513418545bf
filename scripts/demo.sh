#!/usr/bin/env bash
# Sets up the machine, builds the project and runs the main job on the
# bundled sample character.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec bash scripts/main-job.sh build/default
