// BVH motion capture files: our own reader and writer.
//
// Reading: HIERARCHY (ROOT, JOINT, End Site; any channels in any order,
// position channels on any joint) and MOTION (Frames, Frame Time, one line
// of values a frame) become a Character:
//   - each joint a frame whose rest matrix is its OFFSET; an End Site a leaf
//     frame named after its joint with kEndSiteSuffix, never animated;
//   - rotation channels are Euler angles in degrees, applied in the order
//     the channels list them (each about the joint's own, already rotated
//     axes): with column vectors R = R(c1) R(c2) R(c3), as three.js, assimp
//     and Blender read them;
//   - position channels hold the joint's whole local translation: they
//     replace its OFFSET, and a joint with only some of them takes the
//     others from its OFFSET. Blender writes such channels on every joint and
//     assimp reads them so; three.js adds OFFSET to them instead, which only
//     agrees where OFFSET is 0 (the usual root of motion capture files);
//   - BVH is right-handed and y-up: mirrored into the X files' frame by
//     host/d3dx/mirror.h, as glTF is;
//   - lengths stay in the file's units (BVH has none);
//   - frame i is at i x Frame Time seconds, in ticks of 1/4800 s, rounded;
//     each joint with rotation channels gets a rotation key a frame, each
//     with position channels a translation key a frame;
//   - several ROOTs are read as several top-level frames, their channels in
//     the order of the file.
// Keywords and channel names are read in any case; blank lines, tabs, CR LF
// line ends and a UTF-8 byte-order mark are read as blanks.
// Errors say "PATH:LINE: what" (and the joint where there is one). The input
// is untrusted: counts are checked against the bytes left before anything
// is allocated, nesting is limited to kMaxBvhDepth joints, and reading takes
// time and memory linear in the file's size.
//
// Writing: one animation as a BVH file, the inverse of reading: the frames
// in depth-first order of the hierarchy (one top-level frame), mirrored
// back to right-handed. The root has position and rotation channels, other
// joints rotation channels, and position channels too where their
// translation is animated (holding the whole translation, as read). A leaf
// frame named "..._End" without keys is an End Site (read back, it is named
// after its joint); other leaves are joints without one. Every frame of the
// file is the animation sampled (LocalMatrix) at the frame's tick, from 0 to
// the last key; Euler angles are continuous from frame to frame. Scales
// cannot be written: frames with a scale other than 1 are named in a
// warning.
#pragma once

#include <string>
#include <string_view>

#include "host/status.h"
#include "host/ximport/character.h"

namespace velmora::ximport {

inline constexpr const char* kEndSiteSuffix = "_End";
// Deepest nesting of joints read.
inline constexpr int kMaxBvhDepth = 256;

VELMORA_API Result<Character> ReadBvh(std::string_view bytes, const std::string& path);

struct BvhWriteOptions {
    // The rotation channels' order, any of XYZ, XZY, YXZ, YZX, ZXY, ZYX (in
    // any case): "ZXY" writes Zrotation Xrotation Yrotation.
    std::string order = "ZXY";
    // Frames a second; 0: the animation's own rate (KeyRate) when it is
    // within 1 to 1000, else 30.
    double framesPerSecond = 0;
};
// One animation of `character` (-1: its rest pose as one frame) as a BVH
// file. A failure says what in the character cannot be written; warnings
// say what was left out.
VELMORA_API Status WriteBvh(const Character& character, int animation, const BvhWriteOptions& options,
                            std::string& out);

}  // namespace velmora::ximport
