// Motion instructions: advancing play, weights and fades, looping.
#include "channels/kinemixer/instruction.h"

#include <cmath>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/blender.h"
#include "channels/kinemixer/pose.h"
#include "host/dx8/dx8.h"

namespace {

// Motion frames per millisecond. Both operands are exact, so the quotient is
// the float nearest 0.025, the step every fade and advance has always used.
constexpr float kFramesPerMillisecond = static_cast<float>(dx8::kFramesPerSecond) / 1000.0f;
static_assert(kFramesPerMillisecond == 0.025f);
constexpr float kNotSet = -1.0f;

// A fade of no length: 0 frames, or a length that is not a number.
bool IsEmptyFade(float duration) { return !(std::fabs(duration) > 0.0f); }

}  // namespace

MotionInstruction::MotionInstruction(Zyn_Kinemixer* owner_, int groupIndex, float blending)
    : owner(owner_),
      currentFrame(0.0f),
      timingModifier(1.0f),
      blendingModifier(blending),
      fadeOutDuration(0.0f),
      fadeOutRemaining(0.0f),
      fadingOut(false),
      fadeInDuration(0.0f),
      fadeInRemaining(0.0f),
      fadingIn(false),
      playing(false),
      finished(false),
      loopingStopped(false),
      beforeFirstLoop(false),
      motionDummyGroupIndex(groupIndex),
      additive(false),
      additiveReferenceFrame(0.0f) {}

MotionInstruction::MotionInstruction(const MotionInstruction& other, Zyn_Kinemixer* owner_)
    : owner(owner_),
      currentFrame(other.currentFrame),
      timingModifier(other.timingModifier),
      blendingModifier(other.blendingModifier),
      fadeOutDuration(other.fadeOutDuration),
      fadeOutRemaining(other.fadeOutRemaining),
      fadingOut(other.fadingOut),
      fadeInDuration(other.fadeInDuration),
      fadeInRemaining(other.fadeInRemaining),
      fadingIn(other.fadingIn),
      playing(other.playing),
      finished(other.finished),
      loopingStopped(other.loopingStopped),
      beforeFirstLoop(other.beforeFirstLoop),
      motionDummyGroupIndex(other.motionDummyGroupIndex),
      additive(other.additive),
      additiveReferenceFrame(other.additiveReferenceFrame) {}

MotionInstruction::~MotionInstruction() = default;

// Every change of the play state: the owner's pose of the frame no longer holds.
inline void MotionInstruction::Changed() {
    if (owner) ++owner->poseRevision_;
}

Zyn_Kinebank* MotionInstruction::Library() const {
    // The link accepts only libraries (and channels derived from them).
    return owner ? static_cast<Zyn_Kinebank*>(owner->GetChild(1)) : nullptr;
}

MotionSet* MotionInstruction::GetMotion() {
    Zyn_Kinebank* library = Library();
    return library ? library->GetMotionFromMotionDummyGroup(motionDummyGroupIndex) : nullptr;
}

DummySet* MotionInstruction::GetDummySet() {
    Zyn_Kinebank* library = Library();
    return library ? library->GetDummyFromMotionDummyGroup(motionDummyGroupIndex) : nullptr;
}

MotionDummyGroup* MotionInstruction::GetMotionDummyGroup() {
    Zyn_Kinebank* library = Library();
    return library ? library->GetMotionDummyGroup(motionDummyGroupIndex) : nullptr;
}

// Order: lookups, frame step, fade-in, fade-out (which may end play), then
// wrapping for looping play or the end of play otherwise. Looping play wraps
// by one loop length per advance (not a modulo); before the first forward
// wrap, play below the loop start is the lead-in and is not wrapped back.
void MotionInstruction::AdvanceTime(float elapsed) {
    Changed();
    MotionDummyGroup* group = nullptr;
    MotionSet* motion = nullptr;
    if (Zyn_Kinebank* library = Library()) {
        // The owner keeps the lookups of the last advance while nothing was
        // edited (frame after frame, as a rule).
        kinemixer::FramePose::AdvanceLookup& known = owner->pose_->AdvanceLookupOf(this);
        const std::uint64_t edits = velmora::ChannelEditCount();
        if (known.library == library && known.edits == edits && known.groupIndex == motionDummyGroupIndex) [[likely]] {
            group = known.group;
            motion = known.motion;
        } else {
            group = library->GetMotionDummyGroup(motionDummyGroupIndex);
            motion = group ? group->GetMotion() : nullptr;
            known = {this, library, edits, motionDummyGroupIndex, group, motion};
        }
    }
    if (!motion) {
        finished = true;
        return;
    }
    float p = elapsed * timingModifier;
    if (std::isnan(p)) p = 0.0f;  // a time that is not a number moves nothing
    const float step = kFramesPerMillisecond * p;
    currentFrame += step;

    if (fadingIn) {
        fadeInRemaining -= step;
        if (fadeInRemaining <= 0.0f || IsEmptyFade(fadeInDuration)) fadingIn = false;
    }
    if (fadingOut) {
        fadeOutRemaining -= step;
        // A fade-out of no length is over at once, whatever the step.
        if (fadeOutRemaining < 0.0f || IsEmptyFade(fadeOutDuration)) {
            playing = false;
            fadingOut = false;
            finished = true;
            return;
        }
    }

    if (!motion->HasLength()) return;  // a live motion never wraps or ends

    if (group->GetLooping() && !loopingStopped) {
        const float end = motion->loopEndPosition != kNotSet ? motion->loopEndPosition : motion->length;
        const float start = motion->loopStartPosition != kNotSet ? motion->loopStartPosition : 0.0f;
        const float over = currentFrame - end;
        if (over > 0.0f) {
            beforeFirstLoop = false;
            currentFrame = start + over;
        }
        const float under = currentFrame - start;
        if (!beforeFirstLoop && under < 0.0f) currentFrame = end + under;
        return;
    }
    if (currentFrame >= motion->length - 1.0f || currentFrame < 0.0f) {
        playing = false;
        finished = true;
    }
}

MotionSet* MotionInstruction::ApplyFrameToMotion() { return ApplyFrameWith(Library()); }

MotionSet* MotionInstruction::ApplyFrameWith(Zyn_Kinebank* library) {
    MotionSet* motion = library ? library->GetMotionFromMotionDummyGroup(motionDummyGroupIndex) : nullptr;
    if (motion) motion->SetCurrentFrame(currentFrame);
    return motion;
}

int MotionInstruction::GetMotionDummyGroupIndex() { return motionDummyGroupIndex; }
bool MotionInstruction::IsFinished() { return finished; }

void MotionInstruction::GoToFrame(int frame) {
    Changed();
    if (GetMotion()) currentFrame = static_cast<float>(frame);
}

bool MotionInstruction::IsPlaying() { return playing; }

void MotionInstruction::SetPlaying(bool value) {
    Changed();
    playing = value;
    if (value) {
        finished = false;
        fadingOut = false;
    }
}

void MotionInstruction::Restart() {
    Changed();
    currentFrame = 0.0f;
    fadingOut = false;
    beforeFirstLoop = true;
}

void MotionInstruction::SetTimingModifier(float value) {
    Changed();
    timingModifier = value;
}

void MotionInstruction::StartFadeIn(float milliseconds) {
    Changed();
    fadingIn = true;
    fadeInDuration = fadeInRemaining = milliseconds * kFramesPerMillisecond;
}

void MotionInstruction::StartFadeOut(float milliseconds) {
    Changed();
    fadingOut = true;
    fadeOutDuration = fadeOutRemaining = milliseconds * kFramesPerMillisecond;
}

// Envelope at the motion's current frame (the blender applies this
// instruction's frame first), times the fade-out part still to go, times the
// fade-in part done, times the blending modifier. A fade of no length counts
// as over: a fade-in is complete (factor 1), a fade-out done (factor 0). A
// weight that is not a finite number (from an envelope or modifiers that are
// not) counts as 0, so it never reaches the blend.
float MotionInstruction::GetWeight() { return WeightOf(GetMotion()); }

float MotionInstruction::WeightOf(MotionSet* motion) {
    if (!motion) return 0.0f;
    float w = motion->GetCurrentWeight();
    if (fadingOut) {
        if (IsEmptyFade(fadeOutDuration)) {
            w = 0.0f;
        } else {
            const float faded = w * fadeOutRemaining / fadeOutDuration;
            if (!std::isnan(faded)) w = faded;  // an endless fade-out (inf / inf) has not begun
        }
    }
    if (fadingIn && !IsEmptyFade(fadeInDuration)) {
        const float done = 1.0f - fadeInRemaining / fadeInDuration;
        w *= std::isnan(done) ? 0.0f : done;  // an endless fade-in never gets in
    }
    w *= blendingModifier;
    return std::isfinite(w) ? w : 0.0f;
}

float MotionInstruction::GetCurrentFrame() { return currentFrame; }

bool MotionInstruction::IsFadingOut() {
    if (fadingOut) return true;
    MotionDummyGroup* group = GetMotionDummyGroup();
    MotionSet* motion = group ? group->GetMotion() : nullptr;
    if (!motion) return false;
    const float end = motion->loopEndPosition;
    // Elsewhere only the exact -1.0 means "no loop end"; this query has always
    // taken a band around it, so that a loop end that came near -1 by
    // rounding (a stretched or converted motion) is not read as a frame
    // before the start, which every frame would be past.
    if (end > -1.0001f && end < -0.9999f) return false;
    return currentFrame > end;
}

void MotionInstruction::StopLooping() {
    Changed();
    loopingStopped = true;
}

void MotionInstruction::SetBlendingModifier(float value) {
    Changed();
    if (value >= 0.0f) blendingModifier = value;
}

void MotionInstruction::SetAdditive(bool value, float referenceFrame) {
    Changed();
    additive = value;
    additiveReferenceFrame = std::isfinite(referenceFrame) ? referenceFrame : 0.0f;
}
