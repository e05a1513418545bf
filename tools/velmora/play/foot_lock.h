// Foot locking: a foot that the blended pose holds on the ground keeps its
// place in the world while it stands, though the motions under it cross-fade
// and each would put it somewhere else.
//
// A post-process on each recorded frame, after root motion (so in the world
// the character walks in) and before any writer sees it. Per leg:
//   - planted: the pose holds the foot low and nearly still. Its height is
//     its joint's height above where it stands in the character's rest pose,
//     its speed that of its joint from the frame before, both measured on the
//     blended pose (never on the corrected one) and relative to the
//     character's height H (the rest pose's extent along +Y, from its lowest
//     frame to its highest). Set down below kPlantHeight and kPlantSpeed; it
//     stays planted until it rises above kLiftHeight, moves faster than
//     kLiftSpeed, or the pose takes it farther than kLiftDistance from where
//     it was set down (the gaps between the thresholds are the hysteresis).
//   - while planted, the foot is held where it was set down: the leg is
//     solved with two-bone solving (host/d3dx/ik.h) for the hip and knee,
//     the knee kept in the plane it bends in (a straight leg bends towards
//     the toes), and the foot keeps the world rotation the pose gives it.
//     Past kStretchLimit of its length a leg reaches no farther than the
//     pose stretches it (a knee snaps straight otherwise), so a foot the
//     body has left behind is drawn after it a little before it lifts. A
//     foot that stands where the pose has it leaves the leg untouched.
//   - lifted, the correction the leg held fades out over kFadeSeconds, so
//     the foot eases into the pose's path instead of jumping to it. A foot is
//     set down where it is at that moment (during a fade, where the fade has
//     it), so a lock begins with no correction and needs no fade in.
// The corrected bones get new local rotations (scale and translation as
// the world matrices give them) and world matrices; the bones below them
// (toes) move with them, and so do the skinned vertices they carry.
//
// The legs are found by bone roles (host/ximport/retarget.h): each side's
// upper leg, lower leg and foot, one below the other, and its toes for the
// knee's direction when the leg is straight. A character without legs, or
// with a rest pose of no height, is left as it is.
#pragma once

#include <cstdint>
#include <vector>

#include "host/d3dx/d3dx.h"
#include "host/dx8/dx8.h"
#include "tools/velmora/play/playback.h"

namespace velmora::play {

// Fractions of the character's height (per second for the speeds).
inline constexpr float kPlantHeight = 0.02f;  // the sample (1.55 m): 3.1 cm
inline constexpr float kLiftHeight = 0.035f;  // 5.4 cm
inline constexpr float kPlantSpeed = 0.33f;   // 0.51 m/s
inline constexpr float kLiftSpeed = 0.5f;     // 0.78 m/s; its walk lifts a foot at 0.8 m/s or more
inline constexpr float kLiftDistance = 0.1f;  // 15.5 cm
inline constexpr double kFadeSeconds = 0.25;  // 6 frames at 25 fps
// Of a leg's length: past it a locked leg stretches no farther than the pose has it.
inline constexpr float kStretchLimit = 0.97f;

// The frames of one leg.
struct LegBones {
    int upper = -1;
    int lower = -1;
    int foot = -1;
    int toes = -1;  // -1: none
};

// The character's legs, left then right; a side whose upper leg, lower leg
// and foot are not all found, one below the other, is left out.
std::vector<LegBones> FindLegs(const dx8::ObjectData& character);

class FootLock {
public:
    // For the frames of `playback`, which are handed to Apply in order.
    explicit FootLock(const Playback& playback);

    // Corrects one recorded frame (its bones and, when it has them, its
    // skinned vertices). A frame whose bones are not the character's is left
    // as it is.
    void Apply(FrameRecord& frame);

    const std::vector<LegBones>& Legs() const { return legs_; }
    float Height() const { return height_; }
    // Whether a leg's foot was planted in the last frame corrected.
    bool Planted(std::size_t leg) const { return leg < states_.size() && states_[leg].planted; }

private:
    struct LegState {
        bool planted = false;
        D3DXVECTOR3 lock;    // where the planted foot stays
        D3DXVECTOR3 offset;  // the correction held in the last planted frame: lock - the pose's foot
        bool fading = false;
        std::int64_t liftedAfter = 0;  // milliseconds of the last planted frame
        bool seen = false;
        D3DXVECTOR3 last;  // the pose's foot in the frame before
        float speed = 0;   // its last speed (H per second)
    };
    // A skinned vertex that a bone carries.
    struct Influence {
        std::size_t vertex = 0;  // index into FrameRecord::skin
        float weight = 0;        // 1 for a vertex that only its mesh's frame carries
        D3DXVECTOR3 position;    // in the bone's space (offset applied)
    };

    // Where the foot of leg `i` is to be, when anywhere.
    bool Target(std::size_t i, const D3DXVECTOR3& foot, std::int64_t milliseconds, float seconds,
                D3DXVECTOR3& target);
    // Solves the leg for `target`; where its foot came to stand.
    D3DXVECTOR3 Solve(const LegBones& leg, D3DXVECTOR3 target, FrameRecord& frame);

    std::vector<LegBones> legs_;
    std::vector<LegState> states_;
    std::vector<float> restHeights_;  // of each leg's foot
    std::vector<int> parents_;
    std::vector<std::vector<Influence>> influences_;  // per bone, for bones in a leg
    std::size_t skinVertices_ = 0;
    std::vector<bool> moved_;          // per bone, in the leg being solved
    std::vector<D3DXMATRIX> turns_;    // per bone moved: the world turn it takes
    float height_ = 0;
    bool hasLast_ = false;
    std::int64_t lastMilliseconds_ = 0;
};

}  // namespace velmora::play
