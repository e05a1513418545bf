// Reading glTF 2.0 characters (.gltf with external or embedded buffers, .glb)
// into what the import channel builds its channels from: the frames, the
// object data and one set of tracks per animation.
//
// Stages: the container is checked (GLB chunks, JSON nesting); the JSON text
// is read by a pull parser into a small model of only the members converted
// (no document tree: the model is a fraction of the text); the buffers get
// their bytes (the BIN chunk where it lies, data: URIs decoded, files beside
// the file, after their URIs are checked); then the model is converted once:
//   - frames: the joints of the first skin and every ancestor of a joint, in
//     depth-first pre-order of the node hierarchy (scene roots first), each
//     with its node's rest transform;
//   - right-handed to left-handed, the exact inverse of the glTF writer:
//     points (x, y, -z), rotations (-x, -y, z, w), matrices F M F with
//     F = diag(1, 1, -1, 1), triangles in reverse order; glTF matrices are
//     column-major column-vector matrices, which read row by row are the
//     row-vector matrices of D3DX;
//   - key times in seconds become ticks (4800 a second, rounded to the
//     nearest); LINEAR keys are keys, STEP keys a pair of keys at each step
//     (the old value and the new one at the same tick), CUBICSPLINE curves
//     are sampled to linear keys (kCubicTolerance, kMaxCubicPieces);
//     rotations are normalised;
//   - channels of nodes that are no joint, and morph-target weights, are
//     left out with a notice.
// Accessors are read where they lie in their buffers, never copied.
// Buffers named by a URI are read only from the file's own folder (no
// absolute path, no "..", no symbolic link out of it), under the same size
// limit as the file; data: URIs are decoded; images are never read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/dx8/dx8.h"
#include "host/status.h"
#include "host/xfile/xfile.h"
#include "host/ximport/character.h"
#include "host/ximport/formats.h"

namespace velmora::ximport {

// A CUBICSPLINE segment is sampled densely enough that the linear keys stay
// within this distance of the curve in every component, with at most
// kMaxCubicPieces keys a segment (and none closer than a tick): a sampler of
// n keys makes at most kMaxCubicPieces (n - 1) + 1. Where that is too few,
// the error the keys reach is measured and said in a notice naming the
// animation and channel.
inline constexpr double kCubicTolerance = 1e-4;
inline constexpr std::uint64_t kMaxCubicPieces = 256;
// What one read may build, in bytes: the model of the JSON text, decoded
// data: URIs, and the character (frames, meshes, each animation's tracks and
// keys), each taken before it is allocated. At most kBaseBytes and
// kBytesPerByte for each byte of the file and its buffers, so that no file,
// however it reuses its data, makes much more of itself than its size; a
// file that asks for more is refused. Files that do not reuse their data
// build about their own size (bench/ximport/gltf_memory_bench.cpp).
inline constexpr std::size_t kBaseBytes = std::size_t{4} << 20;
inline constexpr std::size_t kBytesPerByte = 16;
// Deepest JSON nesting accepted.
inline constexpr int kMaxJsonDepth = 64;

// Reads a glTF file held in `bytes` (read from `path`, which names it in
// messages and whose folder holds its external buffers). A failure is
// "PATH: what (where)".
VELMORA_API Result<Character> ReadGltf(std::string_view bytes, const std::string& path,
                                       const xfile::ReadOptions& options = {});

}  // namespace velmora::ximport
