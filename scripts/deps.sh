#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with
# (chromium for the browser viewer's test), the glTF validator the tests run
# and three.js, which `velmora play --out x.html` embeds in its page (npm,
# into a cache folder outside the source tree: $VELMORA_TOOLS_DIR, by default
# ~/.cache/velmora).
# Idempotent: prints nothing and installs nothing when everything is there.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev llvm
          libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libcli11-dev
          libglm-dev libassimp-dev libgif-dev libtinygltf-dev nlohmann-json3-dev
          libutf8proc-dev pkg-config chromium
          pybind11-dev python3-dev python3-numpy python3-distributed python3-pytest)
# Node and npm only when there are none (a Node install from elsewhere stays).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Khronos glTF validator, test-only. Tests that need it skip without it,
# so a failed install is a warning, not an error.
validator_version=2.0.0-dev.3.10
tools_dir=${VELMORA_TOOLS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora}
validator_dir=$tools_dir/gltf-validator
if ! grep -qs "\"version\": \"$validator_version\"" "$validator_dir/node_modules/gltf-validator/package.json"; then
  echo "Installing gltf-validator $validator_version into $validator_dir"
  mkdir -p "$validator_dir"
  if ! npm install --prefix "$validator_dir" --no-audit --no-fund --silent \
       "gltf-validator@$validator_version" >/dev/null; then
    echo "warning: gltf-validator could not be installed; the glTF validation tests will be skipped" >&2
  fi
fi

# three.js for the browser viewer (velmora play --out x.html), which embeds it
# in the page it writes; tools/velmora/play/html.cpp names the same version.
three_version=0.188.0
three_dir=$tools_dir/three
if ! grep -qs "\"version\": \"$three_version\"" "$three_dir/node_modules/three/package.json"; then
  echo "Installing three $three_version into $three_dir"
  mkdir -p "$three_dir"
  if ! npm install --prefix "$three_dir" --no-audit --no-fund --silent "three@$three_version" >/dev/null; then
    echo "warning: three could not be installed; velmora play cannot write .html and its test will be skipped" >&2
  fi
fi

# An XML parser for three.js's ColladaLoader under node (test-only: the
# COLLADA import is checked against it), beside three in the same folder.
xmldom_version=0.8.10
if ! grep -qs "\"version\": \"$xmldom_version\"" "$three_dir/node_modules/@xmldom/xmldom/package.json"; then
  echo "Installing @xmldom/xmldom $xmldom_version into $three_dir"
  mkdir -p "$three_dir"
  if ! npm install --prefix "$three_dir" --no-audit --no-fund --silent "@xmldom/xmldom@$xmldom_version" >/dev/null; then
    echo "warning: @xmldom/xmldom could not be installed; the COLLADA oracle test will be skipped" >&2
  fi
fi
