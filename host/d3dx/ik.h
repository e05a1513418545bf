// Two-bone inverse kinematics: the turns that bring the end of a chain of
// two bones (upper leg, lower leg, foot; upper arm, lower arm, hand) onto a
// target, or as close to it as the chain reaches.
//
// Positions and turns are in world space and in the D3DX conventions of
// d3dx.h: row vectors, a turn q rotates v as v * RotationQuaternion(q).
//
// The solution, in three steps:
//   1. the middle joint (knee, elbow) bends or straightens about its hinge,
//      the normal of the plane the two bones span, until the root-to-end
//      distance is the target's (clamped to what the bones reach: from
//      |a - b| folded to a + b stretched, a and b the bones' lengths);
//   2. the whole chain turns about the root by the shortest arc that points
//      it at the target;
//   3. it twists about the root-to-target line until the middle joint lies
//      in the plane of that line and the pole direction, on the pole's side.
// A target farther than a + b leaves the chain stretched straight towards
// it; one nearer than |a - b| (the root itself, say) folds the chain along
// the line to it. Where a direction is undefined the chain keeps what it
// has: a target on the root keeps the chain's present aim; a pole along the
// root-to-target line keeps the bend on the side it is; a straight chain
// bends towards the pole (with no pole either, about a fixed axis across
// it). A target in the plane the chain bends in moves the bones within that
// plane: they turn about its normal and never roll about themselves.
//
// Nothing here throws or allocates. Non-finite input, or a bone shorter
// than a millionth of the chain, gives the chain unchanged (identity turns).
#pragma once

#include "host/d3dx/d3dx.h"
#include "host/export.h"

namespace velmora {

// The three joints of a chain, where they stand in world space.
struct TwoBoneChain {
    D3DXVECTOR3 root;    // the upper bone's joint: hip, shoulder
    D3DXVECTOR3 middle;  // the lower bone's joint: knee, elbow
    D3DXVECTOR3 end;     // the end's joint: ankle, wrist
};

enum class TwoBoneOutcome {
    Reached,     // the end is on the target
    OutOfReach,  // the end is as close as the chain reaches: stretched, or folded
    Unchanged,   // non-finite input or a bone of no length: identity turns
};

struct TwoBoneSolution {
    // World turns, applied in this order: the middle turn about the middle
    // joint where it stands now (it moves the lower bone and what hangs
    // below it), then the root turn about the root joint (the whole chain).
    D3DXQUATERNION middleTurn;
    D3DXQUATERNION rootTurn;
    // Applied last, about the end's new place: with keepEndRotation the turn
    // that gives the end back its world rotation (the inverse of the two
    // above), else the identity.
    D3DXQUATERNION endTurn;
    D3DXVECTOR3 middle;  // where the middle joint comes to stand
    D3DXVECTOR3 end;     // where the end comes to stand
    TwoBoneOutcome outcome = TwoBoneOutcome::Unchanged;
};

// The turns that put `chain`'s end on `target`, the middle joint in the
// plane of the root-to-target line and `pole` (a direction, any length), on
// its side. Computed in double precision.
VELMORA_API TwoBoneSolution SolveTwoBone(const TwoBoneChain& chain, const D3DXVECTOR3& target,
                                         const D3DXVECTOR3& pole, bool keepEndRotation);

// Applies a solution to the world matrices of the chain's three bones (each
// with its joint as its translation), as `chain` gave them to SolveTwoBone:
// upper *= turn about the root; lower and end *= the middle turn about the
// middle joint, then the root turn; end *= the end turn about its new place.
// Any pointer may be null.
VELMORA_API void ApplyTwoBone(const TwoBoneSolution& solution, const TwoBoneChain& chain, D3DXMATRIX* upper,
                              D3DXMATRIX* lower, D3DXMATRIX* end);

// The world matrix that turns by `turn` about `point`: T(-point) R(turn) T(point).
VELMORA_API D3DXMATRIX TurnAbout(const D3DXVECTOR3& point, const D3DXQUATERNION& turn);

}  // namespace velmora
