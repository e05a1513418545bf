// The record of one playback: per output frame the pose of every frame of
// the character (local scale, rotation, translation and world matrix) and
// the state of every running instruction; and the reference character
// itself, which the writers draw and export.
//
// Matrices and vectors are as the character's X file gives them: D3DX row
// vectors, left-handed coordinates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/d3dx/d3dx.h"
#include "host/dx8/dx8.h"

class Zyn_DX8_SkinnedCharacter;

namespace velmora::play {

struct BoneSample {
    D3DXVECTOR3 scale{1, 1, 1};
    D3DXQUATERNION rotation;  // unit length
    D3DXVECTOR3 translation;
    D3DXMATRIX world;
};

struct InstructionSample {
    int group = -1;
    float weight = 0;
    float frame = 0;
    // Its share of the blended pose: what the blend gives it, after
    // priorities and masks, averaged over the bones anything animates.
    float share = 0;
    friend bool operator==(const InstructionSample&, const InstructionSample&) = default;
};

// Where the character stands on the ground (y = 0): x, z and the turn about
// the vertical axis (radians; 0 keeps the file's axes, positive turns +Z
// towards +X), as root motion moved it.
struct Placement {
    float x = 0, z = 0, heading = 0;
};

struct FrameRecord {
    std::int64_t milliseconds = 0;
    Placement placement;                          // included in the bones' root matrices and world matrices
    std::vector<BoneSample> bones;                // one per frame of the character
    std::vector<InstructionSample> instructions;  // in the blender's list order
    std::vector<D3DXVECTOR3> skin;                // skinned vertices of every mesh in turn (may be empty)
};

// A point of the timeline worth marking in plots.
struct Marker {
    double milliseconds = 0;
    std::string label;
};

// A motion of the library as authored, sampled at every motion frame (1/25 s),
// or a file's animation at the times it gives.
struct Clip {
    std::string name;
    std::vector<std::vector<BoneSample>> frames;  // per sample, one per frame of the character
    std::vector<float> seconds;                   // per sample; empty: sample f at f / 25 s
};

struct Playback {
    int fps = 25;
    dx8::ObjectData character;  // the reference character (frames, meshes, skin weights)
    std::vector<FrameRecord> frames;
    std::vector<std::string> groupNames;  // by group index, for legends ("" when unknown)
    std::vector<Marker> markers;
    std::vector<Clip> clips;  // the library's motions, for outputs that offer them besides the playback
    bool rootMotion = false;  // the root's travel moved the character (placements are set)
    // The output frames the playback is to have, for writers fed frame by
    // frame (set when playing starts; 0: those recorded).
    std::int64_t plannedFrames = 0;

    int BoneCount() const { return static_cast<int>(character.frames.size()); }
    const std::string& BoneName(int bone) const { return character.frames[static_cast<std::size_t>(bone)].name; }
    int Parent(int bone) const { return character.frames[static_cast<std::size_t>(bone)].parent; }
    // The label of a group in legends: "N name" or "N".
    std::string GroupLabel(int group) const;
    // The output frames of the whole playback: planned, or recorded so far.
    std::int64_t FrameCount() const {
        return std::max<std::int64_t>(plannedFrames, static_cast<std::int64_t>(frames.size()));
    }
};

// A playback of `character`'s object data with no frames yet (empty when the
// character has no object data).
Playback StartPlayback(Zyn_DX8_SkinnedCharacter& character, int fps);

// Appends one output frame at `milliseconds`: evaluates the character (which
// reads every bone through its interpolate set, a blender included), takes
// the local matrices as the set gives them (the frame's own transform where
// the set has no such matrix) and the world matrices, and with `skin` the
// skinned vertices. False when the character has no object data or its
// frames are no longer those the playback started with.
bool SampleFrame(Zyn_DX8_SkinnedCharacter& character, std::int64_t milliseconds, bool skin, Playback& playback);

// Splits a local matrix into scale, unit rotation and translation.
void Decompose(const D3DXMATRIX& local, BoneSample& sample);

}  // namespace velmora::play
