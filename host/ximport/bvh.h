// BVH motion capture files: our own reader and writer.
//
// Reading: HIERARCHY (ROOT, JOINT, End Site; any channels in any order,
// position channels on any joint) and MOTION (Frames, Frame Time, one line
// of values a frame) become a Character:
//   - each joint a frame whose rest matrix is its OFFSET; an End Site a leaf
//     frame named after its joint with kEndSiteSuffix, never animated;
//   - rotation channels are Euler angles in degrees, applied in the order
//     the channels list them (each about the joint's own, already rotated
//     axes); position channels hold the joint's whole local translation
//     (they replace its OFFSET);
//   - BVH is right-handed and y-up: mirrored into the X files' frame by
//     host/d3dx/mirror.h, as glTF is;
//   - lengths stay in the file's units (BVH has none);
//   - frame i is at i x Frame Time seconds, in ticks of 1/4800 s, rounded.
// Errors say "PATH:LINE: what" (and the joint where there is one).
#pragma once

#include <string>
#include <string_view>

#include "host/status.h"
#include "host/ximport/character.h"

namespace velmora::ximport {

inline constexpr const char* kEndSiteSuffix = "_End";

VELMORA_API Status ReadBvh(std::string_view bytes, const std::string& path, Character& out);

}  // namespace velmora::ximport
