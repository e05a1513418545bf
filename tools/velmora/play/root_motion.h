// Root motion: the travel a motion's root frame carries on the ground plane
// (x and z, and the turn about the vertical axis) is taken out of the pose
// and moves the character instead, so a walk crosses the floor rather than
// stepping in place and jumping back at every loop.
//
// Per output frame, for every instruction that plays:
//   - its motion's root displacement since the output frame before, from the
//     frame it had then to the frame it has now; across a loop wrap the rest
//     of the loop plus the start of the next, never the jump back;
//   - weighted by the share the blend gives that instruction at the root
//     (the same priorities, weights and masks), so a fade speeds the
//     character up or slows it down as it changes the pose.
// The character's placement moves by the sum; the pose's root keeps what it
// has off the ground plane (height, tilt) and stands where the placement is.
// The root is the first frame of the character, at the top of its hierarchy.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "host/d3dx/d3dx.h"
#include "tools/velmora/play/playback.h"

class Zyn_Kinemixer;
class MotionInstruction;

namespace velmora::play {

// The ground-plane part of a matrix: its translation's x and z, and the
// heading of its +Z axis.
Placement GroundOf(const D3DXMATRIX& m);
// The rigid transform of a placement: the turn about +Y, then the move along
// the ground (row vectors).
D3DXMATRIX PlacementMatrix(const Placement& placement);

// One bone's contributions as the blend sees them.
struct Contribution {
    int priority = 0;
    float weight = 0;
};
// The part of the blended bone each contribution makes, in the given order,
// computed the way the blend mixes them (equal priorities by their weights,
// levels layered by the upper level's own weight); all 0 when the blend
// falls back to the reference pose (nothing, or weights summing to 0).
std::vector<double> BlendShares(const std::vector<Contribution>& contributions);

class RootMotion {
public:
    // With `move`, the root's travel moves the character; without, the
    // frames only get the instructions' shares and stay as played.
    RootMotion(const Playback& playback, bool move);

    // Completes a recorded frame from the blender's state in that frame.
    void Apply(Zyn_Kinemixer& blender, FrameRecord& frame);

    const Placement& Current() const { return placement_; }

private:
    struct Seen {
        std::int64_t milliseconds = 0;
        int group = -1;
        float frame = 0;
        Placement ground;  // the motion's root at that frame
    };

    bool move_;
    int bones_ = 0;
    bool hasRoot_ = false;
    std::vector<bool> underRoot_;  // the root and the frames below it
    std::vector<int> parents_;
    Placement reference_;  // the ground part of the root's rest pose
    Placement placement_;
    std::map<MotionInstruction*, Seen> seen_;
    std::int64_t lastMilliseconds_ = -1;
};

}  // namespace velmora::play
