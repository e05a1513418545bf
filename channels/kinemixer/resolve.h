// From an instruction to what it plays: its motion-dummy group, its motion
// set to the instruction's frame, the group's dummy set and the motion's
// interpolate set, looked up in that order.
//
// Header-only, over virtual calls and the instruction's inline members: the
// blender uses it with the library it already holds, and code that drives a
// blender without linking it (the play tool) through the instruction's own
// lookups.
#pragma once

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/instruction.h"
#include "host/dx8/dx8.h"

namespace kinemixer {

// What one instruction plays, as far as the lookups got.
struct Resolved {
    MotionInstruction* instruction = nullptr;
    MotionDummyGroup* group = nullptr;
    MotionSet* motion = nullptr;
    DummySet* dummySet = nullptr;
    Zyn_DX8_MatrixInterpolateSet* set = nullptr;
};

// The lookups through a library the caller holds (the blender's, at its
// link 1). Only inside the blender: ApplyFrameWith is not virtual.
struct FromLibrary {
    Zyn_Kinebank* library;
    MotionDummyGroup* Group(MotionInstruction& instruction) const {
        return library->GetMotionDummyGroup(instruction.GetMotionDummyGroupIndex());
    }
    MotionSet* ApplyFrame(MotionInstruction& instruction) const { return instruction.ApplyFrameWith(library); }
};

// The instruction's own lookups, through its owner's link: for callers
// outside the blender.
struct FromOwner {
    MotionDummyGroup* Group(MotionInstruction& instruction) const { return instruction.GetMotionDummyGroup(); }
    MotionSet* ApplyFrame(MotionInstruction& instruction) const { return instruction.ApplyFrameToMotion(); }
};

// True when all four were found. Otherwise `found` holds what was: no group
// stops the lookups (no frame is applied); with a group, a motion is set to
// the frame and the dummy set looked up; with a motion, its interpolate set.
template <class Lookups>
inline bool Resolve(MotionInstruction& instruction, const Lookups& lookups, Resolved& found) {
    found = Resolved{};
    found.instruction = &instruction;
    found.group = lookups.Group(instruction);
    if (!found.group) return false;
    found.motion = lookups.ApplyFrame(instruction);
    found.dummySet = found.group->GetDummySet();
    if (!found.motion) return false;
    found.set = found.motion->GetInterpolateSet();
    return found.dummySet && found.set;
}

}  // namespace kinemixer
