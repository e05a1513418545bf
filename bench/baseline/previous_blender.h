// The blender as it was before its pose kept one forward cursor per track and
// refreshed only the spans that changed: the instructions, the channel and
// the pose of a frame (four or eight bones to a register, every span found
// again from the set's tables when the frame leaves it), over the sampling
// tables of bench/baseline/previous_sampling.h. Built into the benchmark
// itself (not as a plug-in), in a namespace of its own; it drives the same
// library plug-in through its virtual operations.
//
// Header-only; include it from benchmark code only, in one source file.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

#include "bench/baseline/previous_sampling.h"
#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "host/channel/channel.h"
#include "host/channel/guid.h"
#include "host/d3dx/d3dx.h"
#include "host/d3dx/simd.h"
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"

namespace previous_blender {

class Zyn_Kinemixer;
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




class MotionInstruction {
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
};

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

class Zyn_Kinemixer : public Zyn_DX8_MatrixInterpolateSet {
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

// The blender's pose of one rendered frame: every bone blended in one pass
// at the first GetMatrix that needs it, then handed out by copy.
//
// The pose depends on the instructions (their list, frames, fades and
// modifiers: the blender's own revision counts their changes), on the
// library and what it holds (groups, motions, masks, keys, links: the
// thread's channel edit count) and on two public fields that may be written
// directly (a group's priority, a motion's length), which are compared on
// every call. While all of these are as they were, the pose answers; after a
// change the pose is evaluated again, and after a second change within one
// frame the rest of the frame goes bone by bone.
//
// Only motions that play keyframes (file and subset motions) are sampled
// here; a frame in which a motion reads a live channel goes bone by bone.
//
// Internal to the plug-in; nothing here is exported.




namespace kinemixer {

// Sorted contributions (by priority, then weight; at least one) reduced to one
// matrix: each run of equal priority folds left by relative weight, then the
// levels fold from the lowest up, each pulling the result towards itself by
// its own weight.
D3DXMATRIX BlendSorted(BoneContribution* contributions, std::size_t count);
// The sort the blend applies to a bone's contributions.
void SortContributions(BoneContribution* contributions, std::size_t count);
// Every element finite.
bool IsFinite(const D3DXMATRIX& m);

class FramePose {
public:
    // A new rendered frame (the instructions have just advanced).
    void NewFrame();
    // Bone i of the current pose, evaluated first when needed; null when the
    // caller must evaluate the bone on its own (see above).
    const D3DXMATRIX* Find(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library,
                           std::uint64_t instructionRevision, int i) {
        if (StillValid(library, instructionRevision)) [[likely]]
            return Matrix(i);
        return Reevaluate(instructions, library, instructionRevision, i);
    }

    // The spans of four bones of one layer, component by component: row r
    // of previous_sampling::MatrixSpan as rows[r][c], component c of the four. Each bone's
    // span is valid over its ticks [from, to), all four over
    // [blockFrom, blockTo).
    struct SpanBlock {
        d3dx_simd::Float4 rows[previous_sampling::MatrixSpan::kRows][4];
        std::int64_t blockFrom = 0, blockTo = 0;  // empty: nothing found yet
        std::int64_t from[4], to[4];
    };

private:
    // One contributing instruction of the pose.
    struct Layer {
        MotionInstruction* instruction = nullptr;
        MotionSet* motion = nullptr;
        MotionDummyGroup* group = nullptr;
        DummySet* dummySet = nullptr;
        Zyn_DX8_MatrixInterpolateSet* set = nullptr;
        std::int32_t priority = 0;
        std::uint32_t lengthBits = 0;  // the motion's length as read
        float weight = 0.0f;
        float frame = 0.0f;  // the motion's own frame (wrapped, or mapped into a subset's range)
        int count = 0;       // matrices the set holds
        // The set's sampling tables as the set held them, built again when the
        // layer plays another set or something was edited.
        previous_sampling::Tables tables;
        Zyn_DX8_MatrixInterpolateSet* tablesSet = nullptr;
        std::uint64_t tablesEdits = ~std::uint64_t{0};
        // Kept while the instruction plays the same set: this reader's cursors.
        std::vector<dx8::SampleCursor> cursors;
        // Kept while nothing was edited: the mask, one flag per matrix.
        std::vector<std::uint8_t> active;
        std::uint64_t activeEdits = ~std::uint64_t{0};
        bool all = true;  // no bone masked
        // A slerp set blended from its kept spans, sampled as the blend
        // reads them; otherwise sampled into `samples` first.
        bool fromSpans = false;
        float sampleFrame = 0.0f;     // the frame as the set samples it
        std::int64_t sampleTicks = 0;  // and in whole ticks
        std::vector<dx8::BoneSample> samples;
        // The spans of the bones, four per block in the signatures' order
        // (Signature::firstBlock), kept while the grouping (spansLayout) and
        // everything else (spansEdits) stay as they were.
        std::vector<SpanBlock> spans;
        std::uint64_t spansLayout = 0;
        std::uint64_t spansEdits = ~std::uint64_t{0};
    };

    // Bones whose contributions come from the same layers: they blend by the
    // same steps with the same factors, four at a time.
    struct Signature {
        std::uint64_t layers = 0;  // bit k: layer k contributes
        std::vector<std::uint32_t> bones;
        std::size_t firstBlock = 0;  // of the layers' spans
    };

    bool StillValid(Zyn_Kinebank* library, std::uint64_t instructionRevision) const {
        if (!valid_ || library != library_ || instructionRevision != instructionRevision_ ||
            velmora::ChannelEditCount() != edits_)
            return false;
        // Public fields that callers write directly; their objects are still
        // there, since nothing was edited.
        for (const Watched& field : watched_)
            if (*field.priority != field.priorityWas || std::bit_cast<std::uint32_t>(*field.length) != field.lengthBits)
                return false;
        return true;
    }
    const D3DXMATRIX* Matrix(int i) const {
        return i >= 0 && static_cast<std::size_t>(i) < matrices_.size() ? &matrices_[static_cast<std::size_t>(i)]
                                                                        : nullptr;
    }
    const D3DXMATRIX* Reevaluate(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library,
                                 std::uint64_t instructionRevision, int i);
    void BlendBone(Zyn_Kinebank* library, std::size_t b);
    static void FindSpans(Layer& layer, const std::uint32_t (&bones)[4], SpanBlock& block);
    void BlendSignature(Zyn_Kinebank* library, const Signature& signature);
    // The same steps, built for any processor (four bones at a time) and
    // with AVX2 encodings (eight).
    template <class V>
    void BlendSignatureSteps(Zyn_Kinebank* library, const Signature& signature);
    void BlendSignatureAvx2(Zyn_Kinebank* library, const Signature& signature);
    bool Evaluate(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library);
    void BlendBones(Zyn_Kinebank* library);
    void GroupBySignature(std::size_t bones);

    // Each layer's priority and motion length with the values the pose was
    // evaluated with, side by side for the check on every call.
    struct Watched {
        const std::int32_t* priority;
        const float* length;
        std::int32_t priorityWas;
        std::uint32_t lengthBits;
    };

    bool valid_ = false;
    std::vector<Watched> watched_;
    int evaluationsLeft_ = 0;
    Zyn_Kinebank* library_ = nullptr;
    std::uint64_t edits_ = 0;
    std::uint64_t instructionRevision_ = 0;
    std::vector<Layer> layers_;         // in instruction order
    std::vector<Layer> spare_;          // layers of the last evaluation, for their cursors and masks
    std::vector<std::uint32_t> order_;  // layers sorted by priority, then weight
    bool sortPerBone_ = false;          // too many layers for the presorted order to match the sort
    std::vector<BoneContribution> records_;
    std::vector<Signature> signatures_;
    std::size_t signaturesUsed_ = 0;
    // What the signatures were found from (each layer's count and mask), and
    // the same for this evaluation.
    std::vector<std::uint8_t> grouped_, groupedBy_;
    std::uint64_t layout_ = 0;   // counts the groupings
    std::size_t blockCount_ = 0;  // blocks of spans the signatures take
    std::vector<D3DXMATRIX> matrices_;
};

}  // namespace kinemixer

// Motion instructions: advancing play, weights and fades, looping.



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
      motionDummyGroupIndex(groupIndex) {}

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
      motionDummyGroupIndex(other.motionDummyGroupIndex) {}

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
    MotionDummyGroup* group = GetMotionDummyGroup();
    MotionSet* motion = group ? group->GetMotion() : nullptr;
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

// The blender channel: construction, the instruction operations, matrix
// names from the reference set, persistence and the plug-in's entry points.


namespace {

ChannelType g_kinemixerType;
constexpr char kUnnamedMatrix[] = "Unnamed Matrix";

}  // namespace



Zyn_Kinemixer::Zyn_Kinemixer() : tickChannel(nullptr), pose_(std::make_unique<kinemixer::FramePose>()) {
    SetChannelName("Kinemixer");
    ChildCreation record;
    SetChildCreationCount(1);
    record.channelType.SetName("Value");
    record.channelType.typeGUID = dx8::kValueChannelType;
    record.childPosition = 0;
    record.SetLinkName("Time Scale Factor");
    SetChildCreateType(record, 0);
    record.channelType.SetName("Kinebank");
    record.channelType.typeGUID = kKinebankType;
    record.childPosition = 1;
    record.SetLinkName("Kinebank");
    SetChildCreateType(record, 1);
    if (engineInterface)
        tickChannel = engineInterface->GetSharedChannel(dx8::kTickCountChannelType, kKinemixerTickChannelName);
}

Zyn_Kinemixer::Zyn_Kinemixer(const Zyn_Kinemixer& other)
    : Zyn_DX8_MatrixInterpolateSet(other),
      fallbackMatrix(other.fallbackMatrix),
      tickChannel(other.tickChannel),
      pose_(std::make_unique<kinemixer::FramePose>()) {
    CopyInstructionsFrom(other);
}

Zyn_Kinemixer& Zyn_Kinemixer::operator=(const Zyn_Kinemixer& other) {
    if (this == &other) return *this;
    Zyn_DX8_MatrixInterpolateSet::operator=(other);
    fallbackMatrix = other.fallbackMatrix;
    tickChannel = other.tickChannel;
    DeleteInstructions();
    CopyInstructionsFrom(other);
    return *this;
}

Zyn_Kinemixer::~Zyn_Kinemixer() { DeleteInstructions(); }

void Zyn_Kinemixer::DeleteInstructions() {
    ++poseRevision_;
    for (int i = 0; i < instructions.GetItemCount(); ++i) delete instructions.GetItem(i);
    instructions.ClearItems();
}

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

Zyn_DX8_MatrixInterpolateSet* Zyn_Kinemixer::ReferenceInterpolateSet() const {
    Zyn_Kinebank* library = Library();
    ReferenceSet* reference = library ? library->GetReferenceSet() : nullptr;
    return reference ? reference->GetInterpolateSet() : nullptr;
}

int Zyn_Kinemixer::FindInstruction(int index) const {
    for (int i = 0; i < instructions.GetItemCount(); ++i) {
        MotionInstruction* instruction = instructions.GetItem(i);
        if (instruction && instruction->GetMotionDummyGroupIndex() == index) return i;
    }
    return -1;
}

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

void Zyn_Kinemixer::StartInstruction(int index, bool timed, float fadeInMilliseconds) {
    auto* instruction = new MotionInstruction(this, index, 1.0f);
    instruction->SetPlaying(true);
    if (timed) instruction->StartFadeIn(fadeInMilliseconds);
    instruction->Restart();
    instructions.AddItem(instruction);
    ++poseRevision_;
}

void Zyn_Kinemixer::SetMotionCommand(int index) {
    DeleteInstructions();
    StartInstruction(index, false, 0.0f);
}

void Zyn_Kinemixer::SetInstructionTimingModifier(int index, float value) {
    if (MotionInstruction* instruction = FindFirst(index)) instruction->SetTimingModifier(value);
}

void Zyn_Kinemixer::AddInstruction(int index) {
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
            instructions.RemoveItem(i);
            ++poseRevision_;
            return;
        }
        instruction->StopLooping();
    }
}

void Zyn_Kinemixer::RemoveInstructionInstantly(int index) {
    const int position = FindInstruction(index);
    if (position < 0) return;
    delete instructions.GetItem(position);
    instructions.RemoveItem(position);
    ++poseRevision_;
}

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

bool Zyn_Kinemixer::IsInstructionActive(int index) { return FindInstruction(index) >= 0; }

float Zyn_Kinemixer::GetAnimationCurrentFrame(int index) {
    MotionInstruction* instruction = FindFirst(index);
    return instruction ? instruction->GetCurrentFrame() : 0.0f;
}

bool Zyn_Kinemixer::IsAnimationLooping(int index) {
    MotionDummyGroup* group = GetMotionDummyGroup(index);
    return group && group->GetLooping();
}

bool Zyn_Kinemixer::AnimationIsFadingOut(int index) {
    MotionInstruction* instruction = FindFirst(index);
    return instruction && instruction->IsFadingOut();
}

// The blend: per rendered frame the instructions advance once; per bone the
// running motions are gathered, merged within a priority and layered across
// priorities, then composed into one matrix.


namespace {

void LerpInPlace(D3DXVECTOR3& a, const D3DXVECTOR3& b, float t) {
    a = {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
}

// `a` moved towards `b` by t: translation and scale per component, rotation
// by slerp. Weight and priority are left to the caller.
void MoveTowards(BoneContribution& a, const BoneContribution& b, float t) {
    LerpInPlace(a.translation, b.translation, t);
    LerpInPlace(a.scale, b.scale, t);
    D3DXQuaternionSlerp(&a.rotation, &a.rotation, &b.rotation, t);
}

// `b` merged into `a` of the same priority, by their relative weights; the
// level's weight becomes their half-sum. Weights that cancel out (possible
// only with negative fade factors) give an equal mix instead of a division
// by 0.
void Merge(BoneContribution& a, const BoneContribution& b) {
    float t = 0.0f;
    if (b.weight != 0.0f) {
        t = b.weight / (a.weight + b.weight);
        if (!std::isfinite(t)) t = 0.5f;
    }
    MoveTowards(a, b, t);
    a.weight = (a.weight + b.weight) * 0.5f;
}

}  // namespace

// Every element finite: x * 0 is 0 for finite x and NaN otherwise, and a
// NaN anywhere makes the sum NaN.
bool kinemixer::IsFinite(const D3DXMATRIX& m) {
    using d3dx_simd::Float4;
    Float4 rows[4];
    std::memcpy(rows, &m, sizeof rows);
    const Float4 probe = (rows[0] * 0.0f + rows[1] * 0.0f) + (rows[2] * 0.0f + rows[3] * 0.0f);
    return (probe[0] + probe[1]) + (probe[2] + probe[3]) == 0.0f;
}

D3DXMATRIX kinemixer::BlendSorted(BoneContribution* contributions, std::size_t count) {
    BoneContribution result{};
    bool layered = false;
    BoneContribution level = contributions[0];
    for (std::size_t k = 1; k <= count; ++k) {
        const bool end = k == count;
        if (!end && contributions[k].priority == level.priority) {
            Merge(level, contributions[k]);
            continue;
        }
        if (layered) MoveTowards(result, level, level.weight);
        else result = level;
        layered = true;
        if (!end) level = contributions[k];
    }
    D3DXMATRIX out;
    D3DXMatrixTransformation(&out, nullptr, nullptr, &result.scale, nullptr, &result.rotation, &result.translation);
    return out;
}

// Once per rendered frame: the frame's milliseconds, times the time scale
// factor (capped at 1000, and written back when above), advance every
// playing instruction; one that finishes is removed at once. The instruction
// that moves up into a removed one's place is visited in the same pass.
void Zyn_Kinemixer::AdvanceInstructions() {
    auto* ticks = dynamic_cast<Zyn_DX8_TickCountChannel*>(tickChannel);
    float elapsed = ticks ? static_cast<float>(ticks->GetFrameTicks()) : 0.0f;
    if (auto* scale = dynamic_cast<Zyn_DX8_ValueChannel*>(GetChild(0))) {
        if (scale->GetValue() > kKinemixerMaxTimeScale) scale->SetValue(kKinemixerMaxTimeScale);
        elapsed *= scale->GetValue();
    }
    for (int position = 0; position < instructions.GetItemCount();) {
        MotionInstruction* instruction = instructions.GetItem(position);
        if (instruction && instruction->IsPlaying()) {
            instruction->AdvanceTime(elapsed);
            if (instruction->IsFinished()) {
                RemoveInstruction(instruction->GetMotionDummyGroupIndex());
                if (instructions.GetItem(position) != instruction) continue;  // the next one moved up
            }
        }
        ++position;
    }
}

// The per-bone evaluation: every instruction's motion asked for bone i,
// sorted, merged and layered. Used when the frame's pose cannot answer.
D3DXMATRIX Zyn_Kinemixer::Blend() {
    kinemixer::SortContributions(contributions.data(), contributions.size());
    return kinemixer::BlendSorted(contributions.data(), contributions.size());
}

D3DXMATRIX Zyn_Kinemixer::GetMatrix(int i) {
    Zyn_Kinebank* library = Library();
    if (!library) return fallbackMatrix;
    if (CheckRenderCount()) {
        AdvanceInstructions();
        pose_->NewFrame();
    }
    if (const D3DXMATRIX* matrix = pose_->Find(instructions, library, poseRevision_, i)) [[likely]]
        return *matrix;
    // Bone by bone, out of the line of the pose's answer, which then needs no
    // room on the stack.
    auto boneByBone = [this, library, i]() __attribute__((noinline)) {
        float weightSum = 0.0f;
        for (int position = 0; position < instructions.GetItemCount(); ++position) {
            MotionInstruction* instruction = instructions.GetItem(position);
            if (!instruction) continue;
            MotionDummyGroup* group = library->GetMotionDummyGroup(instruction->GetMotionDummyGroupIndex());
            if (!group) continue;
            MotionSet* motion = instruction->ApplyFrameWith(library);
            DummySet* dummySet = group->GetDummySet();
            if (!motion || !dummySet) continue;
            Zyn_DX8_MatrixInterpolateSet* set = motion->GetInterpolateSet();
            if (!set || !set->IsValidMatrix(i) || !dummySet->GetMatrixActive(i)) continue;
            const float weight = instruction->WeightOf(motion);
            weightSum += weight;
            const D3DXMATRIX matrix = motion->GetMatrix(i);
            BoneContribution record;
            record.rotation = motion->GetQuaternion(i);
            // Only scale and translation are taken; a matrix that cannot be
            // decomposed (a zero axis, non-finite values) still gives finite
            // ones. The rotation always comes from the motion itself.
            D3DXMatrixDecompose(&record.scale, nullptr, &record.translation, &matrix);
            record.weight = weight;
            record.priority = group->priority;
            contributions.push_back(record);
        }

        D3DXMATRIX result;
        const bool blend = !contributions.empty() && weightSum != 0.0f;
        if (blend) result = Blend();
        contributions.clear();
        // Nothing to blend, or a blend that left the finite numbers (weights
        // far above 1 extrapolate): the reference pose, the identity without one.
        if (!blend || !kinemixer::IsFinite(result)) {
            ReferenceSet* reference = library->GetReferenceSet();
            result = reference ? reference->GetMatrix(i) : D3DXMATRIX();
        }
        return result;
    };
    return boneByBone();
}

// The pose of a rendered frame: each instruction's motion sampled for all
// its bones at once with this blender's own cursors, straight into scale,
// rotation and translation, then every bone blended as GetMatrix blends one.



namespace kinemixer {

namespace {

#if defined(__x86_64__)
// The blend's AVX2 build or its plain one, chosen once when the plug-in is
// loaded (see d3dx_simd::HasAvx2).
const bool kUseAvx2 = d3dx_simd::HasAvx2();
#endif

// More contributions than this and std::sort stops being an insertion sort,
// whose order of equal records the presorted layers reproduce.
constexpr std::size_t kPresortedLayers = 16;

bool SameSlot(const BoneContribution& a, const BoneContribution& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
}

using d3dx_simd::Float4;
using d3dx_simd::Int4;
using d3dx_simd::Transpose;

// Four rows of four floats, turned into four columns.
void Transpose(const float* r0, const float* r1, const float* r2, const float* r3, Float4 (&out)[4]) {
    std::memcpy(&out[0], r0, sizeof out[0]);
    std::memcpy(&out[1], r1, sizeof out[1]);
    std::memcpy(&out[2], r2, sizeof out[2]);
    std::memcpy(&out[3], r3, sizeof out[3]);
    Transpose(out);
}

// The scale D3DXMatrixDecompose finds in the matrix GetMatrixFromTime builds
// from a sample, for four or eight samples (component c of them in q[c], s[c]):
// the lengths of the matrix's first three rows (the rotation's rows, each
// times its scale; to a few roundings), the x scale negative for a mirror.
// That holds where the rows are plainly apart and of moderate length (a
// rotation of nearly unit length, scales neither near 0 nor huge, all
// finite): the lanes returned true; the others are left to the caller.
template <class V>
[[gnu::always_inline]] inline auto DecomposedScale(const V (&q)[4], V (&s)[3]) {
    const V x = q[0], y = q[1], z = q[2], w = q[3];
    const V xx = x * x, yy = y * y, zz = z * z;
    const V norm = (xx + yy) + (zz + w * w);
    auto fine = (norm - 1.0f <= 1e-3f) & (1.0f - norm <= 1e-3f);
    V magnitude[3];
    for (int c = 0; c < 3; ++c) {
        magnitude[c] = s[c] < 0.0f ? -s[c] : s[c];
        fine &= (magnitude[c] >= 1e-5f) & (magnitude[c] <= 1e5f);
    }
    // Row i of the rotation the interpolate set builds from q has the squared
    // length 1 + 4 (n - 1) c_i, n = |q|^2, c_0 = y^2 + z^2, c_1 = x^2 + z^2,
    // c_2 = x^2 + y^2 (so 1 for a unit q); with n within 1e-3 of 1 the square
    // root is 1 + 2 (n - 1) c_i to 1e-12.
    const V excess = (norm - 1.0f) * 2.0f;
    const V c[3] = {yy + zz, xx + zz, xx + yy};
    const auto mirror = (s[0] < 0.0f) ^ (s[1] < 0.0f) ^ (s[2] < 0.0f);
    for (int i = 0; i < 3; ++i) s[i] = magnitude[i] * (1.0f + excess * c[i]);
    s[0] = mirror ? -s[0] : s[0];
    return fine;
}

// The same for one sample, in place; `exact()` gives the scale where the
// shortcut does not hold.
template <class Exact>
void CorrectScale(dx8::BoneSample& sample, Exact exact) {
    Float4 q[4], s[3];
    for (int c = 0; c < 4; ++c) q[c] = Float4{} + sample.rotation[c];
    for (int c = 0; c < 3; ++c) s[c] = Float4{} + sample.scale[c];
    if (DecomposedScale(q, s)[0]) {
        for (int c = 0; c < 3; ++c) sample.scale[c] = s[c][0];
        return;
    }
    const D3DXVECTOR3 v = exact();
    sample.scale[0] = v.x;
    sample.scale[1] = v.y;
    sample.scale[2] = v.z;
}

// The scale GetMatrix takes from the decomposed matrix of bone b.
D3DXVECTOR3 ExactScale(Zyn_DX8_MatrixInterpolateSet* set, float frame, std::size_t b) {
    const D3DXMATRIX matrix = set->GetMatrixFromTime(frame, static_cast<int>(b));
    D3DXVECTOR3 scale, translation;
    D3DXMatrixDecompose(&scale, nullptr, &translation, &matrix);
    return scale;
}

}  // namespace

void SortContributions(BoneContribution* contributions, std::size_t count) {
    std::sort(contributions, contributions + count, SameSlot);
}

void FramePose::NewFrame() {
    valid_ = false;
    evaluationsLeft_ = 2;
}

const D3DXMATRIX* FramePose::Reevaluate(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library,
                                        std::uint64_t instructionRevision, int i) {
    valid_ = false;
    if (evaluationsLeft_ <= 0) return nullptr;
    --evaluationsLeft_;
    edits_ = velmora::ChannelEditCount();
    if (!Evaluate(instructions, library)) return nullptr;
    BlendBones(library);
    watched_.clear();
    for (const Layer& layer : layers_)
        watched_.push_back({&layer.group->priority, &layer.motion->length, layer.priority, layer.lengthBits});
    valid_ = true;
    library_ = library;
    instructionRevision_ = instructionRevision;
    return Matrix(i);
}

// The lookups of GetMatrix, once per instruction instead of once per bone and
// instruction, in the same order (group, frame applied, dummy set, interpolate
// set), each motion sampled right after its frame was applied.
bool FramePose::Evaluate(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library) {
    // While the instructions play the layers of the last evaluation in the
    // same order (as a rule, frame after frame), each is taken over where it
    // is; from the first that differs on, the rest are looked for among the
    // spare ones.
    std::size_t kept = 0;
    bool inPlace = true;
    auto dropUnplayed = [&] {
        if (inPlace) layers_.erase(layers_.begin() + static_cast<std::ptrdiff_t>(kept), layers_.end());
        spare_.clear();
    };
    const std::uint64_t edits = velmora::ChannelEditCount();
    for (int position = 0; position < instructions.GetItemCount(); ++position) {
        MotionInstruction* instruction = instructions.GetItem(position);
        if (!instruction) continue;
        MotionDummyGroup* group = library->GetMotionDummyGroup(instruction->GetMotionDummyGroupIndex());
        if (!group) continue;
        MotionSet* motion = instruction->ApplyFrameWith(library);
        DummySet* dummySet = group->GetDummySet();
        if (!motion || !dummySet) continue;
        Zyn_DX8_MatrixInterpolateSet* set = motion->GetInterpolateSet();
        if (!set) continue;
        // A live channel is read as it answers at each call; other kinds of
        // interpolate set may answer in their own way.
        if (!motion->IsKeyframed() || typeid(*set) != typeid(Zyn_DX8_MatrixInterpolateSet)) {
            dropUnplayed();  // what is kept for the next evaluation is in layers_
            return false;
        }

        if (inPlace && (kept == layers_.size() || layers_[kept].instruction != instruction || layers_[kept].set != set)) {
            for (std::size_t k = kept; k < layers_.size(); ++k) spare_.push_back(std::move(layers_[k]));
            layers_.erase(layers_.begin() + static_cast<std::ptrdiff_t>(kept), layers_.end());
            inPlace = false;
        }
        if (!inPlace) {
            auto reused = std::find_if(spare_.begin(), spare_.end(),
                                       [&](const Layer& l) { return l.instruction == instruction && l.set == set; });
            layers_.emplace_back();
            if (reused != spare_.end()) {
                layers_.back() = std::move(*reused);
                spare_.erase(reused);
            }
        }
        Layer& layer = layers_[kept++];
        layer.instruction = instruction;
        layer.motion = motion;
        layer.group = group;
        layer.set = set;
        layer.priority = group->priority;
        layer.lengthBits = std::bit_cast<std::uint32_t>(motion->length);
        layer.weight = instruction->WeightOf(motion);
        layer.count = std::max(set->GetMatrixCount(), 0);
        const auto count = static_cast<std::size_t>(layer.count);
        if (layer.cursors.size() != count) layer.cursors.assign(count, dx8::SampleCursor{});
        if (layer.activeEdits != edits || layer.dummySet != dummySet || layer.active.size() != count) {
            layer.active.resize(count);
            for (std::size_t b = 0; b < count; ++b) layer.active[b] = dummySet->GetMatrixActive(static_cast<int>(b));
            layer.dummySet = dummySet;
            layer.activeEdits = edits;
        }
        layer.frame = motion->GetCurrentFrame();
        layer.all = std::find(layer.active.begin(), layer.active.end(), 0) == layer.active.end();
    }
    dropUnplayed();
    // Sampling reads only the sets and the frames noted above. With more
    // layers than the presorted order serves, every bone blends on its own
    // from samples.
    const bool spans = layers_.size() <= kPresortedLayers;
    for (Layer& layer : layers_) {
        if (layer.tablesSet != layer.set || layer.tablesEdits != velmora::ChannelEditCount()) {
            layer.tables.Build(*layer.set);
            layer.tablesSet = layer.set;
            layer.tablesEdits = velmora::ChannelEditCount();
        }
        layer.fromSpans = spans && !layer.tables.Linear();
        if (layer.fromSpans) {
            layer.sampleFrame = previous_sampling::spans::SampleFrame(layer.frame);
            layer.sampleTicks = previous_sampling::spans::WholeTicks(layer.sampleFrame);
            continue;
        }
        // Masked bones are neither sampled nor read.
        layer.samples.resize(static_cast<std::size_t>(layer.count));
        layer.set->SampleMatrices(layer.frame, layer.count, layer.cursors.data(), layer.samples.data(),
                                  layer.all ? nullptr : layer.active.data());
    }
    return true;
}

void FramePose::BlendBones(Zyn_Kinebank* library) {
    std::size_t bones = 0;
    for (const Layer& layer : layers_) bones = std::max(bones, static_cast<std::size_t>(layer.count));
    matrices_.resize(bones);
    sortPerBone_ = layers_.size() > kPresortedLayers;
    order_.resize(layers_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) order_[k] = static_cast<std::uint32_t>(k);
    if (sortPerBone_) {
        for (std::size_t b = 0; b < bones; ++b) BlendBone(library, b);
        return;
    }
    // A stable insertion sort of the few layers: the order std::sort (an
    // insertion sort up to 16 elements) gives every bone's subset of them.
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        return layers_[a].priority != layers_[b].priority ? layers_[a].priority < layers_[b].priority
                                                          : layers_[a].weight < layers_[b].weight;
    };
    for (std::size_t k = 1; k < order_.size(); ++k) {
        const std::uint32_t v = order_[k];
        std::size_t j = k;
        for (; j > 0 && before(v, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = v;
    }
    GroupBySignature(bones);
    // Spans found before the grouping or an edit changed are found again.
    for (Layer& layer : layers_) {
        if (!layer.fromSpans || (layer.spansLayout == layout_ && layer.spansEdits == edits_)) continue;
        layer.spans.assign(blockCount_, SpanBlock{});
        layer.spansLayout = layout_;
        layer.spansEdits = edits_;
    }
    const std::size_t used = signaturesUsed_;
#if defined(__x86_64__)
    if (kUseAvx2) {
        for (std::size_t s = 0; s < used; ++s) BlendSignatureAvx2(library, signatures_[s]);
        return;
    }
#endif
    for (std::size_t s = 0; s < used; ++s) BlendSignature(library, signatures_[s]);
}

// The signatures follow from the layers' counts and masks alone: they are
// kept while those are as they were (from one frame to the next, as a rule).
void FramePose::GroupBySignature(std::size_t bones) {
    groupedBy_.clear();
    for (const Layer& layer : layers_) {
        const auto count = static_cast<std::uint32_t>(layer.count);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&count);
        groupedBy_.insert(groupedBy_.end(), bytes, bytes + sizeof count);
        groupedBy_.insert(groupedBy_.end(), layer.active.begin(), layer.active.end());
    }
    if (groupedBy_ == grouped_) return;
    grouped_.swap(groupedBy_);
    for (Signature& signature : signatures_) signature.bones.clear();
    std::size_t used = 0;
    for (std::size_t b = 0; b < bones; ++b) {
        std::uint64_t mask = 0;
        for (std::size_t k = 0; k < layers_.size(); ++k)
            if (b < static_cast<std::size_t>(layers_[k].count) && layers_[k].active[b]) mask |= std::uint64_t{1} << k;
        std::size_t s = 0;
        while (s < used && signatures_[s].layers != mask) ++s;
        if (s == used) {
            if (used == signatures_.size()) signatures_.emplace_back();
            signatures_[used++].layers = mask;
        }
        signatures_[s].bones.push_back(static_cast<std::uint32_t>(b));
    }
    signaturesUsed_ = used;
    blockCount_ = 0;
    for (std::size_t s = 0; s < used; ++s) {
        signatures_[s].firstBlock = blockCount_;
        blockCount_ += (signatures_[s].bones.size() + 3) / 4;
    }
    ++layout_;
}

namespace {

D3DXMATRIX ReferenceMatrix(Zyn_Kinebank* library, std::size_t b) {
    ReferenceSet* reference = library->GetReferenceSet();
    return reference ? reference->GetMatrix(static_cast<int>(b)) : D3DXMATRIX();
}

BoneContribution Record(const dx8::BoneSample& sample, float weight, std::int32_t priority) {
    BoneContribution record;
    record.rotation = D3DXQUATERNION(sample.rotation[0], sample.rotation[1], sample.rotation[2], sample.rotation[3]);
    record.translation = D3DXVECTOR3(sample.translation[0], sample.translation[1], sample.translation[2]);
    record.scale = D3DXVECTOR3(sample.scale[0], sample.scale[1], sample.scale[2]);
    record.weight = weight;
    record.priority = priority;
    return record;
}

// Eight floats in one register, for the AVX2 build of the blend (its
// functions are inlined there only: no call passes one).
using Float8 = float __attribute__((vector_size(32)));
template <class V>
constexpr int kWidth = sizeof(V) / sizeof(float);

// Whether every lane of a comparison's result is true (-1): the halves
// folded onto each other down to one lane.
template <class Mask>
[[gnu::always_inline]] inline bool All(const Mask& mask) {
    Int4 folded;
    if constexpr (sizeof mask == sizeof(Int4)) folded = mask;
    else folded = __builtin_shufflevector(mask, mask, 0, 1, 2, 3) & __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
    folded &= __builtin_shufflevector(folded, folded, 2, 3, 0, 1);
    return (folded[0] & folded[1]) == -1;
}

// Half h of eight lanes, or four lanes themselves.
[[gnu::always_inline]] inline Float4 Half(const Float4& v, int) { return v; }
[[gnu::always_inline]] inline Float4 Half(const Float8& v, int h) {
    return h == 0 ? __builtin_shufflevector(v, v, 0, 1, 2, 3) : __builtin_shufflevector(v, v, 4, 5, 6, 7);
}
// Four or eight lanes from one or two registers of four.
template <class V>
[[gnu::always_inline]] inline V Join(const Float4 (&halves)[2]) {
    if constexpr (kWidth<V> == 4) return halves[0];
    else return __builtin_shufflevector(halves[0], halves[1], 0, 1, 2, 3, 4, 5, 6, 7);
}

// Four or eight bones' contributions, component by component.
template <class V>
struct Lanes {
    V t[3], s[3], q[4];
};

// a moved towards b by t, as MoveTowards of the blend does it for one bone:
// the same operations lane by lane, D3DXQuaternionSlerp's common case in
// lanes (the same operations as its own) and its other cases bone by bone.
template <class V>
[[gnu::always_inline]] inline void MoveTowards(Lanes<V>& a, const Lanes<V>& b, float t) {
    for (int c = 0; c < 3; ++c) {
        a.t[c] = a.t[c] + t * (b.t[c] - a.t[c]);
        a.s[c] = a.s[c] + t * (b.s[c] - a.s[c]);
    }
    V cosine = (a.q[0] * b.q[0] + a.q[1] * b.q[1]) + (a.q[2] * b.q[2] + a.q[3] * b.q[3]);
    if (t >= 0.0f && t <= 1.0f && All((cosine >= 1e-6f) | (cosine <= -1e-6f))) [[likely]] {
        const V sign = cosine < 0.0f ? V{} - 1.0f : V{} + 1.0f;
        cosine = cosine < 0.0f ? -cosine : cosine;
        cosine = cosine < 1.0f ? cosine : V{} + 1.0f;
        const V angle2 = d3dx_detail::ArcSquared(cosine);
        const float st = 1.0f - t;
        const V inverseSinc = 1.0f / d3dx_detail::Sinc(angle2);
        const V ka = st * d3dx_detail::Sinc(st * st * angle2) * inverseSinc;
        const V kb = sign * (t * d3dx_detail::Sinc(t * t * angle2) * inverseSinc);
        for (int c = 0; c < 4; ++c) a.q[c] = ka * a.q[c] + kb * b.q[c];
        return;
    }
    for (int lane = 0; lane < kWidth<V>; ++lane) {
        const D3DXQUATERNION qa(a.q[0][lane], a.q[1][lane], a.q[2][lane], a.q[3][lane]);
        const D3DXQUATERNION qb(b.q[0][lane], b.q[1][lane], b.q[2][lane], b.q[3][lane]);
        D3DXQUATERNION out;
        D3DXQuaternionSlerp(&out, &qa, &qb, t);
        a.q[0][lane] = out.x;
        a.q[1][lane] = out.y;
        a.q[2][lane] = out.z;
        a.q[3][lane] = out.w;
    }
}

// The bones' samples at `frame` from their spans (one block per four
// lanes): the operations of the set's own sampling (SampleMatrices), lane by
// lane.
template <class V>
[[gnu::always_inline]] inline void SampleSpans(const FramePose::SpanBlock* const (&blocks)[2], float frame,
                                               Lanes<V>& out) {
    auto row = [&](int r, int c) __attribute__((always_inline)) {
        const Float4 halves[2] = {blocks[0]->rows[r][c], blocks[1]->rows[r][c]};
        return Join<V>(halves);
    };
    using Row = previous_sampling::MatrixSpan::Row;
    V t[3];
    for (int k = 0; k < 3; ++k) t[k] = (frame - row(Row::kOrigin, k)) * row(Row::kRate, k) - row(Row::kBias, k);
    const V angle2 = row(Row::kOrigin, 3), inverseSinc = row(Row::kRate, 3);
    const V s = 1.0f - t[0];
    const V ka = s * d3dx_detail::Sinc(s * s * angle2) * inverseSinc;
    const V kb = t[0] * d3dx_detail::Sinc(t[0] * t[0] * angle2) * inverseSinc;
    for (int c = 0; c < 4; ++c) out.q[c] = ka * row(Row::kRotationA, c) + kb * row(Row::kRotationB, c);
    for (int c = 0; c < 3; ++c) {
        out.s[c] = row(Row::kScaleA, c) + t[1] * row(Row::kScaleDelta, c);
        out.t[c] = row(Row::kTranslationA, c) + t[2] * row(Row::kTranslationDelta, c);
    }
}

}  // namespace

// The spans of the block's bones found again where one of them no longer
// covers the layer's frame (the lanes past a signature's last bone repeat
// it).
void FramePose::FindSpans(Layer& layer, const std::uint32_t (&bones)[4], SpanBlock& block) {
    previous_sampling::MatrixSpan spans[4];
    for (int lane = 0; lane < 4; ++lane) {
        layer.tables.Find(bones[lane], layer.sampleTicks, layer.cursors[bones[lane]], spans[lane]);
        block.from[lane] = spans[lane].from;
        block.to[lane] = spans[lane].to;
    }
    for (int r = 0; r < previous_sampling::MatrixSpan::kRows; ++r) {
        Float4(&row)[4] = block.rows[r];
        for (int lane = 0; lane < 4; ++lane) row[lane] = spans[lane].rows[r];
        Transpose(row);
    }
    block.blockFrom = *std::max_element(std::begin(block.from), std::end(block.from));
    block.blockTo = *std::min_element(std::begin(block.to), std::end(block.to));
}

// Bone b on its own, with its contributions in the order GetMatrix sorts them.
void FramePose::BlendBone(Zyn_Kinebank* library, std::size_t b) {
    float weightSum = 0.0f;  // in instruction order, as GetMatrix adds
    records_.clear();
    for (const Layer& layer : layers_) {
        if (b >= static_cast<std::size_t>(layer.count) || !layer.active[b]) continue;
        weightSum += layer.weight;
        dx8::BoneSample sample = layer.samples[b];
        CorrectScale(sample, [&] { return ExactScale(layer.set, layer.frame, b); });
        records_.push_back(Record(sample, layer.weight, layer.priority));
    }
    D3DXMATRIX result;
    const bool blend = !records_.empty() && weightSum != 0.0f;
    if (blend) {
        SortContributions(records_.data(), records_.size());
        result = BlendSorted(records_.data(), records_.size());
    }
    matrices_[b] = blend && IsFinite(result) ? result : ReferenceMatrix(library, b);
}

// The bones of one signature: their contributions come from the same layers
// in the same sorted order, so every merge and layering step has the same
// factor for all of them (the factors depend on the weights alone). Four or
// eight bones at a time (V: their lanes), by the same operations lane by
// lane, so both builds give the same values.
template <class V>
[[gnu::always_inline]] inline void FramePose::BlendSignatureSteps(Zyn_Kinebank* library, const Signature& signature) {
    constexpr int kLanes = kWidth<V>, kHalves = kLanes / 4;
    float weightSum = 0.0f;
    for (std::size_t k = 0; k < layers_.size(); ++k)
        if (signature.layers >> k & 1) weightSum += layers_[k].weight;
    std::uint32_t sorted[kPresortedLayers];
    std::size_t n = 0;
    for (std::uint32_t k : order_)
        if (signature.layers >> k & 1) sorted[n++] = k;
    if (n == 0 || weightSum == 0.0f) {
        for (std::uint32_t b : signature.bones) matrices_[b] = ReferenceMatrix(library, b);
        return;
    }
    const std::size_t count = signature.bones.size();
    const std::size_t lastBlock = (count - 1) / 4;
    for (std::size_t first = 0; first < count; first += kLanes) {
        // Past the last block the last block again, past the last bone the
        // last bone again: lanes that are computed and not written.
        std::size_t block[2];
        std::uint32_t bones[2][4];
        for (int h = 0; h < 2; ++h) {
            block[h] = std::min(first / 4 + static_cast<std::size_t>(h % kHalves), lastBlock);
            for (std::size_t lane = 0; lane < 4; ++lane)
                bones[h][lane] = signature.bones[std::min(block[h] * 4 + lane, count - 1)];
        }
        auto load = [&](std::uint32_t k, Lanes<V> & out) __attribute__((always_inline)) {
            Layer& layer = layers_[k];
            if (layer.fromSpans) [[likely]] {
                const SpanBlock* blocks[2];
                for (int h = 0; h < 2; ++h) {
                    SpanBlock& b = layer.spans[signature.firstBlock + block[h]];
                    if (layer.sampleTicks < b.blockFrom || layer.sampleTicks >= b.blockTo) [[unlikely]]
                        FindSpans(layer, bones[h], b);
                    blocks[h] = &b;
                }
                SampleSpans(blocks, layer.sampleFrame, out);
            } else {
                const dx8::BoneSample* samples = layer.samples.data();
                Float4 t[2][4], s[2][4], q[2][4];
                for (int h = 0; h < kHalves; ++h) {
                    const dx8::BoneSample &a = samples[bones[h][0]], &b = samples[bones[h][1]],
                                          &c = samples[bones[h][2]], &d = samples[bones[h][3]];
                    Transpose(a.translation, b.translation, c.translation, d.translation, t[h]);
                    Transpose(a.scale, b.scale, c.scale, d.scale, s[h]);
                    Transpose(a.rotation, b.rotation, c.rotation, d.rotation, q[h]);
                }
                for (int c = 0; c < 3; ++c) {
                    out.t[c] = Join<V>({t[0][c], t[kHalves - 1][c]});
                    out.s[c] = Join<V>({s[0][c], s[kHalves - 1][c]});
                }
                for (int c = 0; c < 4; ++c) out.q[c] = Join<V>({q[0][c], q[kHalves - 1][c]});
            }
            const auto fine = DecomposedScale(out.q, out.s);
            if (!All(fine)) [[unlikely]]
                for (int lane = 0; lane < kLanes; ++lane) {
                    if (fine[lane]) continue;
                    const D3DXVECTOR3 v = ExactScale(layers_[k].set, layers_[k].frame, bones[lane / 4][lane % 4]);
                    out.s[0][lane] = v.x;
                    out.s[1][lane] = v.y;
                    out.s[2][lane] = v.z;
                }
        };
        // The steps of BlendSorted; the first level to be layered becomes
        // the result.
        Lanes<V> buffers[3];
        Lanes<V>*result = nullptr, *level = &buffers[0], *next = &buffers[1], *spare = &buffers[2];
        load(sorted[0], *level);
        float levelWeight = layers_[sorted[0]].weight;
        std::int32_t levelPriority = layers_[sorted[0]].priority;
        for (std::size_t j = 1; j <= n; ++j) {
            const bool end = j == n;
            if (!end && layers_[sorted[j]].priority == levelPriority) {
                const float weight = layers_[sorted[j]].weight;
                float t = 0.0f;
                if (weight != 0.0f) {
                    t = weight / (levelWeight + weight);
                    if (!std::isfinite(t)) t = 0.5f;
                }
                load(sorted[j], *next);
                MoveTowards(*level, *next, t);
                levelWeight = (levelWeight + weight) * 0.5f;
                continue;
            }
            if (result) {
                MoveTowards(*result, *level, levelWeight);
            } else {
                result = level;
                level = spare;
            }
            if (!end) {
                load(sorted[j], *level);
                levelWeight = layers_[sorted[j]].weight;
                levelPriority = layers_[sorted[j]].priority;
            }
        }
        // D3DXMatrixTransformation of each bone, the same operations lane by
        // lane; every element checked for a finite value.
        V r[3][3];
        d3dx_simd::QuaternionRows(result->q[0], result->q[1], result->q[2], result->q[3], r);
        V rows[4][4] = {{}, {}, {}, {result->t[0], result->t[1], result->t[2], V{} + 1.0f}};
        for (int i = 0; i < 3; ++i)
            for (int c = 0; c < 3; ++c) rows[i][c] = r[i][c] * result->s[i];
        V probe{};
        for (auto& row : rows)
            for (int c = 0; c < 3; ++c) probe += row[c] * 0.0f;
        for (int h = 0; h < kHalves; ++h) {
            Float4 matrix[4][4];  // matrix[i][lane]: row i of the lane's matrix
            for (int i = 0; i < 4; ++i) {
                for (int c = 0; c < 4; ++c) matrix[i][c] = Half(rows[i][c], h);
                Transpose(matrix[i]);
            }
            const Float4 finite = Half(probe, h);
            for (std::size_t lane = 0; lane < 4 && first + 4 * h + lane < count; ++lane) {
                D3DXMATRIX& out = matrices_[bones[h][lane]];
                if (finite[lane] != 0.0f) {
                    out = ReferenceMatrix(library, bones[h][lane]);
                    continue;
                }
                for (int i = 0; i < 4; ++i) std::memcpy(out.m[i], &matrix[i][lane], sizeof out.m[i]);
            }
        }
    }
}

void FramePose::BlendSignature(Zyn_Kinebank* library, const Signature& signature) {
    BlendSignatureSteps<Float4>(library, signature);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void FramePose::BlendSignatureAvx2(Zyn_Kinebank* library, const Signature& signature) {
    BlendSignatureSteps<Float8>(library, signature);
}
#endif

}  // namespace kinemixer

}  // namespace previous_blender
