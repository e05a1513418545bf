// MotionInstruction: one order to play a motion-dummy group of the blender's
// library, with its play state (frame, speed and weight factors, fades,
// looping, end of play).
//
// An instruction holds no pointer to a library object: the group, its motion
// and its dummy set are looked up through the owner's child link 1 when they
// are needed. The blender does so once per instruction for each evaluation of
// a frame's pose (once per rendered frame, and again after any edit of the
// library or of the instructions), or for every bone in a frame that goes
// bone by bone, so an edited library is seen at once; the operations below
// look up on every call.
//
// Callers reach instructions through Zyn_Kinemixer::GetInstruction without
// linking the blender plug-in: the order of the virtual operations below is
// a binary contract and must never change. The destructor is declared after
// them so that it does not move their slots.
#pragma once

#include <cstdint>

#include "host/export.h"

class Zyn_Kinemixer;
class Zyn_Kinebank;
class MotionSet;
class DummySet;
class MotionDummyGroup;

class VELMORA_API MotionInstruction {
public:
    MotionInstruction(Zyn_Kinemixer* owner, int motionDummyGroupIndex, float blendingModifier);
    // The same play state for another blender.
    MotionInstruction(const MotionInstruction& other, Zyn_Kinemixer* owner);
    MotionInstruction(const MotionInstruction&) = delete;
    MotionInstruction& operator=(const MotionInstruction&) = delete;

    // Advances play by `elapsed` milliseconds (already scaled by the
    // blender's time scale factor).
    virtual void AdvanceTime(float elapsed);
    // Sets the motion to this instruction's frame and returns it (null
    // without library, group or motion).
    virtual MotionSet* ApplyFrameToMotion();
    virtual int GetMotionDummyGroupIndex();
    virtual bool IsFinished();
    // Jumps to `frame` (not wrapped) when the group has a motion.
    virtual void GoToFrame(int frame);
    virtual bool IsPlaying();
    // True also clears `finished` and a running fade-out.
    virtual void SetPlaying(bool value);
    // Frame 0, no fade-out, before the first loop.
    virtual void Restart();
    virtual void SetTimingModifier(float value);
    virtual void StartFadeIn(float milliseconds);
    virtual void StartFadeOut(float milliseconds);
    // Envelope x fades x blending modifier; never NaN or infinite.
    virtual float GetWeight();
    virtual float GetCurrentFrame();
    // A fade-out runs, or play is past the motion's loop end.
    virtual bool IsFadingOut();
    virtual void StopLooping();
    // Negative values (and NaN) are ignored.
    virtual void SetBlendingModifier(float value);
    virtual MotionSet* GetMotion();
    virtual DummySet* GetDummySet();
    virtual MotionDummyGroup* GetMotionDummyGroup();

    virtual ~MotionInstruction();

    // The blender's per-bone work, with the library it already holds (the
    // one at the owner's link 1): ApplyFrameToMotion, and GetWeight of the
    // motion that returned.
    MotionSet* ApplyFrameWith(Zyn_Kinebank* library);
    float WeightOf(MotionSet* motion);

    // Additive play (Zyn_Kinemixer::AddAdditiveInstruction): the motion's
    // pose relative to its pose at `referenceFrame` is added on top of the
    // blend of the other instructions instead of taking part in it.
    void SetAdditive(bool value, float referenceFrame);
    bool IsAdditive() const { return additive; }
    float GetReferenceFrame() const { return additiveReferenceFrame; }

protected:
    // The library at the owner's child link 1, or null.
    Zyn_Kinebank* Library() const;
    // Tells the owner that the play state changed (its pose of the frame no
    // longer holds). Inline in the plug-in, so not exported.
    void Changed();

    Zyn_Kinemixer* owner;
    float currentFrame;
    float timingModifier;
    float blendingModifier;
    float fadeOutDuration;
    float fadeOutRemaining;
    bool fadingOut;
    float fadeInDuration;
    float fadeInRemaining;
    bool fadingIn;
    bool playing;
    bool finished;
    bool loopingStopped;
    bool beforeFirstLoop;
    std::int32_t motionDummyGroupIndex;
    bool additive;
    float additiveReferenceFrame;
};
