// The blender channel: construction, the instruction operations, matrix
// names from the reference set, persistence and the plug-in's entry points.
#include "channels/kinemixer/blender.h"
#include "channels/kinemixer/pose.h"

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "host/engine/engine.h"
#include "host/export.h"

namespace {

// Holds a list of heap-allocated instructions, each naming a motion-dummy group of the linked
// library by index, and changes what plays by adding, adjusting or deleting entries. Operations
// that take an index look up the first matching instruction, and most do nothing when there is
// none. Whatever adds or deletes entries also raises poseRevision_, so that a pose evaluated for
// the old list no longer holds. Groups and matrix names are asked of the library link at each
// call, with null, zero or a default name when nothing is linked.
ChannelType g_kinemixerType;
constexpr char kUnnamedMatrix[] = "Unnamed Matrix";

}  // namespace

VELMORA_PLUGIN_EXPORT ChannelType* GetType() {
    g_kinemixerType.SetName("Kinemixer");
    g_kinemixerType.typeGUID = kKinemixerType;
    g_kinemixerType.baseTypeGUID = dx8::kMatrixInterpolateSetType;
    g_kinemixerType.flags = 0;
    // The same static object is refilled and returned on each call, so callers share it and must
    // not free it.
    return &g_kinemixerType;
}

VELMORA_PLUGIN_EXPORT Orn_Channel* InitDLL() { return new Zyn_Kinemixer(); }

Zyn_Kinemixer::Zyn_Kinemixer() : tickChannel(nullptr), pose_(std::make_unique<kinemixer::FramePose>()) {
    SetChannelName("Kinemixer");
    ChildCreation record;
    SetChildCreationCount(1);
    record.channelType.SetName("Value");
    record.channelType.typeGUID = dx8::kValueChannelType;
    // AdvanceInstructions reads the time scale from child 0, so this position must not change on
    // its own.
    record.childPosition = 0;
    record.SetLinkName("Time Scale Factor");
    SetChildCreateType(record, 0);
    record.channelType.SetName("Kinebank");
    record.channelType.typeGUID = kKinebankType;
    // Library() casts child 1 without checking it, so this position and the type above have to
    // stay in step with it.
    record.childPosition = 1;
    record.SetLinkName("Kinebank");
    SetChildCreateType(record, 1);
    // Without an engine the tick channel stays null; AdvanceInstructions then takes the elapsed
    // time as 0.
    if (engineInterface)
        tickChannel = engineInterface->GetSharedChannel(dx8::kTickCountChannelType, kKinemixerTickChannelName);
}

// The tick channel pointer is shared with the original, while the frame pose is new and the
// instructions are duplicated, so neither blender deletes the other's.
Zyn_Kinemixer::Zyn_Kinemixer(const Zyn_Kinemixer& other)
    : Zyn_DX8_MatrixInterpolateSet(other),
      fallbackMatrix(other.fallbackMatrix),
      tickChannel(other.tickChannel),
      pose_(std::make_unique<kinemixer::FramePose>()) {
    CopyInstructionsFrom(other);
}

Zyn_Kinemixer& Zyn_Kinemixer::operator=(const Zyn_Kinemixer& other) {
    // Assigning to itself would otherwise delete the very instructions that are about to be
    // copied.
    if (this == &other) return *this;
    Zyn_DX8_MatrixInterpolateSet::operator=(other);
    fallbackMatrix = other.fallbackMatrix;
    tickChannel = other.tickChannel;
    DeleteInstructions();
    CopyInstructionsFrom(other);
    return *this;
}

// The list holds plain pointers, so the instructions must be deleted here.
Zyn_Kinemixer::~Zyn_Kinemixer() { DeleteInstructions(); }

void Zyn_Kinemixer::DeleteInstructions() {
    ++poseRevision_;
    for (int i = 0; i < instructions.GetItemCount(); ++i) delete instructions.GetItem(i);
    // The items now point to deleted objects and must be dropped before anything walks the list
    // again.
    instructions.ClearItems();
}

// Appends without clearing, so the assignment operator deletes the old instructions first. Each
// copy is bound to this blender instead of `other`, and null entries are left out.
void Zyn_Kinemixer::CopyInstructionsFrom(const Zyn_Kinemixer& other) {
    ++poseRevision_;
    for (int i = 0; i < other.instructions.GetItemCount(); ++i)
        if (MotionInstruction* instruction = other.instructions.GetItem(i))
            instructions.AddItem(new MotionInstruction(*instruction, this));
}

Zyn_Kinebank* Zyn_Kinemixer::Library() const {
    // The link accepts only libraries (and channels derived from them).
    return static_cast<Zyn_Kinebank*>(GetChild(1));
}

// Null when any step is absent: the library, its reference set or the interpolate set behind it.
Zyn_DX8_MatrixInterpolateSet* Zyn_Kinemixer::ReferenceInterpolateSet() const {
    Zyn_Kinebank* library = Library();
    ReferenceSet* reference = library ? library->GetReferenceSet() : nullptr;
    return reference ? reference->GetInterpolateSet() : nullptr;
}

// Turns a motion-dummy group index into a position in the list, or -1. The two numbers are
// unrelated: group 7 may well sit at position 0.
int Zyn_Kinemixer::FindInstruction(int index) const {
    for (int i = 0; i < instructions.GetItemCount(); ++i) {
        MotionInstruction* instruction = instructions.GetItem(i);
        if (instruction && instruction->GetMotionDummyGroupIndex() == index) return i;
    }
    return -1;
}

// A miss hands -1 to GetItem, and the callers' null checks rely on that giving null.
MotionInstruction* Zyn_Kinemixer::FindFirst(int index) const { return instructions.GetItem(FindInstruction(index)); }

// ------------------------------------------------------ interpolate set

const char* Zyn_Kinemixer::GetMatrixName(int i) {
    Zyn_DX8_MatrixInterpolateSet* set = ReferenceInterpolateSet();
    return set ? set->GetMatrixName(i) : kUnnamedMatrix;
}

bool Zyn_Kinemixer::IsValidMatrix(int i) {
    Zyn_DX8_MatrixInterpolateSet* set = ReferenceInterpolateSet();
    return set && set->IsValidMatrix(i);
}

// ------------------------------------------------------ persistence

bool Zyn_Kinemixer::SaveChannel(OrnFileSaver& saver) { return Orn_Channel::SaveChannel(saver); }

bool Zyn_Kinemixer::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    if (!Orn_Channel::LoadChannel(loader, group)) return false;
    // Reached only after the base record has loaded; a failed load returns before it.
    Release();
    return true;
}

// ------------------------------------------------------ instructions

// Called by LoadChannel; the instructions stay.
void Zyn_Kinemixer::Release() {}

void Zyn_Kinemixer::GoToFrame(int index, int frame) {
    if (MotionInstruction* instruction = FindFirst(index)) instruction->GoToFrame(frame);
}

void Zyn_Kinemixer::SetInstructionBlendingModifier(int index, float value) {
    if (MotionInstruction* instruction = FindFirst(index)) instruction->SetBlendingModifier(value);
}

// Checks neither the group nor duplicates; that is left to the callers. The new instruction goes
// to the end of the list, which AddAdditiveInstruction depends on.
void Zyn_Kinemixer::StartInstruction(int index, bool timed, float fadeInMilliseconds) {
    auto* instruction = new MotionInstruction(this, index, 1.0f);
    instruction->SetPlaying(true);
    if (timed) instruction->StartFadeIn(fadeInMilliseconds);
    instruction->Restart();
    instructions.AddItem(instruction);
    ++poseRevision_;
}

// Replaces everything that plays, without fades. The index is not checked against the library, so
// an instruction is listed even if no such group exists.
void Zyn_Kinemixer::SetMotionCommand(int index) {
    DeleteInstructions();
    StartInstruction(index, false, 0.0f);
}

void Zyn_Kinemixer::SetInstructionTimingModifier(int index, float value) {
    if (MotionInstruction* instruction = FindFirst(index)) instruction->SetTimingModifier(value);
}

void Zyn_Kinemixer::AddInstruction(int index) {
    // An instruction that is still fading out or playing out also counts as present, so adding its
    // index again does nothing until it has left the list.
    if (!GetMotionDummyGroup(index) || FindFirst(index)) return;
    StartInstruction(index, false, 0.0f);
}

void Zyn_Kinemixer::AddTimedInstruction(int index, float fadeInMilliseconds) {
    if (!GetMotionDummyGroup(index) || FindFirst(index)) return;
    StartInstruction(index, true, fadeInMilliseconds);
}

// Every instruction for `index`, in list order: one that can play out
// through a loop end stops looping; the first that cannot (no group, no
// motion, no loop end, or already finished) is deleted and the walk ends.
void Zyn_Kinemixer::RemoveInstruction(int index) {
    for (int i = 0; i < instructions.GetItemCount(); ++i) {
        MotionInstruction* instruction = instructions.GetItem(i);
        if (!instruction || instruction->GetMotionDummyGroupIndex() != index) continue;
        MotionDummyGroup* group = GetMotionDummyGroup(index);
        MotionSet* motion = group ? group->GetMotion() : nullptr;
        if (!motion || motion->loopEndPosition == -1.0f || instruction->IsFinished()) {
            delete instruction;
            // Removal shifts later items down by one, which does no harm as the walk ends here.
            instructions.RemoveItem(i);
            ++poseRevision_;
            return;
        }
        // The instruction stays listed and plays on. Once it has finished, AdvanceInstructions
        // calls this method again, and that call deletes it.
        instruction->StopLooping();
    }
}

// Deletes the first match whatever its state, with no playing out through a loop end.
void Zyn_Kinemixer::RemoveInstructionInstantly(int index) {
    const int position = FindInstruction(index);
    if (position < 0) return;
    delete instructions.GetItem(position);
    instructions.RemoveItem(position);
    ++poseRevision_;
}

// Only starts the fade; the instruction remains in the list when this returns.
void Zyn_Kinemixer::TimedInstructionRemoval(int index, float fadeOutMilliseconds) {
    if (MotionInstruction* instruction = FindFirst(index)) instruction->StartFadeOut(fadeOutMilliseconds);
}

int Zyn_Kinemixer::GetInstructionCount() { return instructions.GetItemCount(); }

MotionInstruction* Zyn_Kinemixer::GetInstruction(int i) { return instructions.GetItem(i); }

MotionDummyGroup* Zyn_Kinemixer::GetMotionDummyGroup(int index) {
    Zyn_Kinebank* library = Library();
    return library ? library->GetMotionDummyGroup(index) : nullptr;
}

int Zyn_Kinemixer::GetMotionDummyGroupCount() {
    Zyn_Kinebank* library = Library();
    return library ? library->GetMotionDummyGroupCount() : 0;
}

// Active means listed, which includes instructions that are fading out or playing out.
bool Zyn_Kinemixer::IsInstructionActive(int index) { return FindInstruction(index) >= 0; }

// 0 is also the answer when nothing plays this index, so it does not by itself mean the first
// frame.
float Zyn_Kinemixer::GetAnimationCurrentFrame(int index) {
    MotionInstruction* instruction = FindFirst(index);
    return instruction ? instruction->GetCurrentFrame() : 0.0f;
}

// Asks the group, not an instruction, so it also answers for an index that is not playing.
bool Zyn_Kinemixer::IsAnimationLooping(int index) {
    MotionDummyGroup* group = GetMotionDummyGroup(index);
    return group && group->GetLooping();
}

bool Zyn_Kinemixer::AnimationIsFadingOut(int index) {
    MotionInstruction* instruction = FindFirst(index);
    return instruction && instruction->IsFadingOut();
}

void Zyn_Kinemixer::AddAdditiveInstruction(int index, float referenceFrame, float fadeInMilliseconds) {
    if (!GetMotionDummyGroup(index) || FindFirst(index)) return;
    // A fade time of 0 or less starts the layer without a fade-in.
    StartInstruction(index, fadeInMilliseconds > 0.0f, fadeInMilliseconds);
    // StartInstruction has just appended the new instruction, so the last item is the one to turn
    // additive.
    instructions.GetItem(instructions.GetItemCount() - 1)->SetAdditive(true, referenceFrame);
}
