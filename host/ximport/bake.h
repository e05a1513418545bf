// Baking: one animation of a motion file turned into plain arrays at a fixed
// frame rate, on the file's own skeleton or retargeted onto another, for
// programs that train on motion (the Python module's `bake`).
//
// Frame i is the pose at exactly i / fps seconds from the animation's start
// (tick 0), for i = 0 .. n - 1, with n the least count whose last frame lies
// at or after the animation's last key: the whole animation, the last frame
// holding the last key when it falls between two frames. Every pose is what
// the matrix interpolate set plays at that time (GetMatrixFromTime of the
// frame 25 i / fps: slerp between rotation keys, linear scale and
// translation, each track held at its ends), so a baked motion and a played
// one agree bit for bit.
//
// What a bake holds, per frame and bone (bones in the skeleton's order,
// parents before their children):
//   rotations  the bone's local rotation, (x, y, z, w), as the interpolate
//              set reports it (GetCurrentSlerpQuaterion);
//   positions  the joint's world position (the fourth row of its local
//              matrix times its parent's world matrix), in the file's unit
//              (or the skeleton's, when retargeted);
// and per frame the root track:
//   root       x, y, z: the world position of the root bone (the hips, when
//              the skeleton has a bone recognised as the hips, else the
//              first bone); heading: the root bone's turn about the body's
//              up axis from its rest facing, in radians, positive as a
//              positive rotation about up (D3DXQuaternionRotationAxis), and
//              unwrapped, so it runs on past pi rather than jumping by 2 pi.
//
// Mirroring. The side map pairs each bone with the bone of the mirrored role
// (AssignRoles: left upper arm with right upper arm ...); a bone without a
// role pairs with the bone whose name differs only by its side word (Left /
// Right, L / R at either end), else with itself. The mirror plane passes
// through the rest root joint across the body's lateral axis (from the right
// upper leg to the left one). A mirrored frame: every joint position
// reflected in the plane and moved to its pair; every bone's world turn from
// its rest (rest^-1 * now, in world space) reflected and applied to its
// pair's rest; the local rotations taken back from those world rotations;
// the root track taken again from the mirrored root. Reflecting twice gives
// the motion back (up to rounding), whatever the bones' local axes.
//
// Nothing here throws; every input may be hostile. Errors name the file:
// "PATH: what".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/d3dx/d3dx.h"
#include "host/dx8/dx8.h"
#include "host/export.h"
#include "host/status.h"
#include "host/ximport/character.h"

namespace velmora::ximport {

struct BakeOptions {
    double fps = 30;  // frames a second: above 0, at most the key rate (4800)
    // A motion file whose rest skeleton the motion is retargeted onto (its
    // frames, as RetargetOnto takes them); empty: the motion's own skeleton.
    std::string skeleton;
    // With a skeleton: a map file of 'TARGET SOURCE' lines overriding the
    // match by role (ReadBoneMap).
    std::string boneMap;
    // The animation: by index when animationIndex >= 0, else by name when
    // `animation` is not empty, else the first.
    std::string animation;
    std::int64_t animationIndex = -1;
    bool mirror = false;  // also bake the left-right mirrored motion
};

// The most samples (frames times bones) one bake makes: beyond it the bake
// is refused rather than grown without bound (about 200 MB of arrays).
inline constexpr std::size_t kMaxBakeSamples = std::size_t{1} << 23;

// The body's frame of reference, from the rest skeleton: what the root track
// and the mirror are measured against.
struct BakeBody {
    int root = 0;  // the root bone (the hips, else bone 0)
    D3DXVECTOR3 up{0, 1, 0};
    D3DXVECTOR3 lateral{1, 0, 0};           // right to left, across up
    D3DXVECTOR3 forward{0, 0, -1};          // up x lateral: where the body faces at rest
    D3DXVECTOR3 center{0, 0, 0};            // the root joint's rest world position
    bool hasSides = false;                  // false when no left and right legs gave the lateral axis
    std::vector<int> mirrorOf;              // per bone, the bone that plays its mirror (itself on the middle)
    std::vector<D3DXQUATERNION> restWorld;  // per bone, its world rotation at rest
};

// Arrays of one motion, frame-major (see the top of this file).
struct BakedMotion {
    std::size_t frames = 0, bones = 0;
    std::vector<float> rotations;  // frames x bones x 4 (x, y, z, w)
    std::vector<float> positions;  // frames x bones x 3
    std::vector<float> root;       // frames x 4 (x, y, z, heading)
};

// What Bake makes of one animation.
struct Baked {
    std::string animation;  // the baked animation's name
    double fps = 0;
    std::vector<std::string> names;  // per bone ("" for an unnamed frame)
    std::vector<int> parents;        // per bone, -1 for a root; always an earlier bone
    BakeBody body;
    BakedMotion motion;
    bool hasMirror = false;
    BakedMotion mirror;  // with BakeOptions::mirror
};

// Reads `path` (any motion file ReadCharacter reads), picks the animation,
// retargets it when a skeleton is given and bakes it. Errors: the file's or
// the skeleton's reading ("PATH: ..."), no such animation, a motion that
// cannot be retargeted onto the skeleton ("PATH: cannot be retargeted onto
// SKELETON: why"), a rate out of range, a bake beyond kMaxBakeSamples, a
// mirror of a skeleton without sides. The warnings are the files' notices.
VELMORA_API Result<Baked> Bake(const std::string& path, const BakeOptions& options);

// The body frame of the rest skeleton `skeleton` (its tracks' rest matrices
// and parents; a parent that is not an earlier bone counts as none).
VELMORA_API BakeBody BodyOf(const std::vector<dx8::MatrixTrack>& skeleton);

// Samples `tracks` (one animation, whose rest pose is `body`'s skeleton) at
// `fps`: the arrays of the top of this file. Fails for a rate out of range
// or more than kMaxBakeSamples samples; `out` is then left as it was.
VELMORA_API Status SampleTracks(const std::vector<dx8::MatrixTrack>& tracks, const BakeBody& body, double fps,
                                BakedMotion& out);

// The left-right mirror of `motion` (see the top of this file); `parents` are
// its skeleton's. False (and `out` left as it was) when the body has no
// sides or the arrays do not match it.
VELMORA_API bool MirrorMotion(const BakedMotion& motion, const BakeBody& body, const std::vector<int>& parents,
                              BakedMotion& out);

}  // namespace velmora::ximport
