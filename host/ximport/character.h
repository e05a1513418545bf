// A character as every reader of motion files gives it, whatever the format:
// its object data (frames, meshes, skin weights), its rest pose as tracks
// without keys and one set of tracks per animation, all in the conventions
// of X files (left-handed, y up, row vectors, key times in ticks of 1/4800 s,
// rotations in the convention of the matrices). What a reader converted to
// get there (a mirror, a unit, an up axis) and what it left out are said
// beside it, for `bank check` and `info`.
//
// Readers: X files (host/xfile, through CharacterFromDocument), glTF
// (gltf.h), BVH (bvh.h), FBX and COLLADA (assimp.h). ReadCharacter picks one
// by the file's content (formats.h).
#pragma once

#include <string>
#include <vector>

#include "host/dx8/dx8.h"

namespace velmora::ximport {

struct Animation {
    std::string name;
    std::vector<dx8::MatrixTrack> tracks;  // one per frame, in frame order
    // The file's own key rate in keys a second (BVH's 1 / Frame Time, an FBX
    // file's frame rate); 0 when the file does not say.
    double keysPerSecond = 0;
};

struct Character {
    dx8::ObjectData data;
    std::vector<dx8::MatrixTrack> frames;  // the rest pose, no keys
    std::vector<Animation> animations;
    std::vector<std::string> notices;  // what was left out, "PATH: what"
    // What the file is ("X file (text)", "glTF 2.0 (binary)", "BVH", "FBX 7400
    // (binary)", "COLLADA 1.4.1").
    std::string format;
    // The unit of lengths as read: "metres", or for BVH "the file's own (BVH
    // files do not say)".
    std::string units = "as in the file";
    // Each conversion applied once on reading, in the order applied, said as
    // a user reads it ("mirrored z: right-handed to left-handed").
    std::vector<std::string> conversions;
};

// The scale, rotation and translation of `track` at `tick`: each from its
// keys (linear; rotations by slerp; held at the first and last key), or from
// the rest matrix's decomposition when it has none.
VELMORA_API void LocalPose(const dx8::MatrixTrack& track, std::uint32_t tick, D3DXVECTOR3& scale,
                           D3DXQUATERNION& rotation, D3DXVECTOR3& translation);
// Every key tick of the tracks, once each, in order.
VELMORA_API std::vector<std::uint32_t> KeyTicks(const std::vector<dx8::MatrixTrack>& tracks);
// The local matrix of `track` at `tick`: each of scale, rotation and
// translation from its keys (linear; rotations by slerp on the shorter arc;
// held at the first and last key), or from the rest matrix when it has
// none. What the interpolate set plays, up to its single-precision factors.
VELMORA_API D3DXMATRIX LocalMatrix(const dx8::MatrixTrack& track, std::uint32_t tick);
// Every frame's world matrix at `tick` (parents come first).
VELMORA_API std::vector<D3DXMATRIX> WorldMatrices(const std::vector<dx8::MatrixTrack>& tracks, std::uint32_t tick);
// An animation's key rate: the file's own (keysPerSecond), else that of the
// most common step between two keys of a track; 0 when no track has two.
VELMORA_API double KeyRate(const Animation& animation);
// The last key tick of any track; 0 without keys.
VELMORA_API std::uint32_t LastTick(const std::vector<dx8::MatrixTrack>& tracks);
// The largest side of the box around every frame's world position in the
// rest pose (at least 1e-6): what "of the skeleton's height" measures
// tolerances against.
VELMORA_API double SkeletonSize(const std::vector<dx8::MatrixTrack>& frames);

}  // namespace velmora::ximport
