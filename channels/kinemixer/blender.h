// Zyn_Kinemixer: the motion blender. A matrix interpolate set whose matrices
// are the blend of the motions it plays from the library linked at child 1
// (a Kinebank or a channel derived from it), driven by instructions.
//
// The blender does not link the library plug-in: it reaches the library and
// its held objects only through their virtual operations and public fields.
// Other code drives the blender the same way, so the order of the virtual
// operations below (after the interpolate set's) is a binary contract and
// must never change.
//
// Copying. A copy is deep: it gets its own copies of the instructions (with
// their play state), bound to the copy, and the same shared tick-count
// channel. Like any channel copy it has no children linked, so it plays
// nothing until a library is linked at its child 1.
//
// Record: the base channel record alone; nothing of the interpolate set or
// of the instructions is saved.
//
//   tag     block     meaning                                      written
//   "OCNA"  n         base channel record: the name and its NUL    always
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "channels/kinemixer/instruction.h"
#include "host/channel/channel.h"
#include "host/channel/guid.h"
#include "host/d3dx/d3dx.h"
#include "host/dx8/dx8.h"

inline constexpr GUID kKinemixerType = velmora::MakeGuid("B3F07D25-8C14-4E6A-B579-2D9E41C6A08B");
// The engine's shared tick-count channel that every blender reads.
inline constexpr char kKinemixerTickChannelName[] = "UniqueTickCountA22AAF127B3AF13";
// The cap of the time scale factor (child 0): a larger value is written back
// as this at the next rendered frame.
inline constexpr float kKinemixerMaxTimeScale = 1000.0f;

namespace kinemixer {
class FramePose;
}

// One instruction's share in the matrix of one bone, during one GetMatrix.
struct BoneContribution {
    D3DXQUATERNION rotation;
    D3DXVECTOR3 translation;
    D3DXVECTOR3 scale;
    float weight;
    std::int32_t priority;
};

class VELMORA_API Zyn_Kinemixer : public Zyn_DX8_MatrixInterpolateSet {
public:
    Zyn_Kinemixer();
    Zyn_Kinemixer(const Zyn_Kinemixer& other);
    Zyn_Kinemixer& operator=(const Zyn_Kinemixer& other);
    ~Zyn_Kinemixer() override;

    // Only the host's base channel record: no instructions, no key data.
    bool SaveChannel(OrnFileSaver& saver) override;
    // Reads the base record; the instructions and their play state stay as
    // they were (Release, which it calls, keeps them).
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    // The blend of every instruction for bone i. The first call of a rendered
    // frame also advances the instructions and removes those that finished.
    // Without a library: fallbackMatrix (the identity). Nothing contributing,
    // weights that sum to 0, or a blend with an element that is not finite
    // (weights far above 1 extrapolate): the reference set's matrix (the
    // identity without a reference set).
    D3DXMATRIX GetMatrix(int i) override;
    // From the library's reference set; false / "Unnamed Matrix" without one.
    bool IsValidMatrix(int i) override;
    const char* GetMatrixName(int i) override;
    // GetMatrixFromTime and GetCurrentSlerpQuaterion stay the interpolate
    // set's own: they evaluate the blender's own key data, which it never
    // fills (the dummy matrix and the identity rotation), whatever
    // IsValidMatrix answers for the reference set.

    // The instruction operations, in this order. "The instruction for an
    // index" is the first one in list order that plays that group; without
    // one an operation does nothing and returns 0, false or null.
    virtual void Release();
    virtual void GoToFrame(int index, int frame);
    virtual void SetInstructionBlendingModifier(int index, float value);
    // Leaves exactly one instruction, for `index` (not looked up: one for a
    // missing group ends on the next frame).
    virtual void SetMotionCommand(int index);
    virtual void SetInstructionTimingModifier(int index, float value);
    // Nothing when the library has no group `index` or one plays it already.
    virtual void AddInstruction(int index);
    virtual void AddTimedInstruction(int index, float fadeInMilliseconds);
    // Stops looping where the motion has a loop end to play out through;
    // otherwise (or once finished) deletes the instruction at once.
    virtual void RemoveInstruction(int index);
    virtual void RemoveInstructionInstantly(int index);
    virtual void TimedInstructionRemoval(int index, float fadeOutMilliseconds);
    virtual int GetInstructionCount();
    // Still owned by the blender.
    virtual MotionInstruction* GetInstruction(int i);
    virtual MotionDummyGroup* GetMotionDummyGroup(int index);
    virtual int GetMotionDummyGroupCount();
    virtual bool IsInstructionActive(int index);
    virtual float GetAnimationCurrentFrame(int index);
    // The group's own looping flag, whether or not an instruction plays it.
    virtual bool IsAnimationLooping(int index);
    virtual bool AnimationIsFadingOut(int index);

    // Added after the operations above, whose slots stay as they were.
    // As AddTimedInstruction (no fade-in for 0 ms or less), for an
    // instruction that plays additively: its motion's pose relative to the
    // pose at `referenceFrame` is added on top of the blend of the others
    // (see additive.h). Speed, weight, stops, fades and cuts act on it as on
    // any instruction.
    virtual void AddAdditiveInstruction(int index, float referenceFrame, float fadeInMilliseconds);

protected:
    // The library at child 1, or null.
    Zyn_Kinebank* Library() const;
    // The reference set's interpolate set, or null.
    Zyn_DX8_MatrixInterpolateSet* ReferenceInterpolateSet() const;
    // Position of the first instruction for `index` in the list, or -1.
    int FindInstruction(int index) const;
    MotionInstruction* FindFirst(int index) const;
    void StartInstruction(int index, bool timed, float fadeInMilliseconds);
    void DeleteInstructions();
    void CopyInstructionsFrom(const Zyn_Kinemixer& other);
    // Steps of GetMatrix.
    void AdvanceInstructions();
    D3DXMATRIX Blend();

    D3DXMATRIX fallbackMatrix;
    Orn_Channel* tickChannel;
    Orn_List<MotionInstruction> instructions;
    // Scratch of the per-bone GetMatrix, empty between calls: copies and
    // assignments leave their own as it was.
    std::vector<BoneContribution> contributions;

private:
    friend class MotionInstruction;  // counts its own changes in poseRevision_
    // The pose of the current frame, and a count of the changes to the
    // instructions (the list, and each one's state) it was evaluated for.
    std::unique_ptr<kinemixer::FramePose> pose_;
    std::uint64_t poseRevision_ = 0;
};
