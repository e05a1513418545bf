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
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinemixer/additive.h"
#include "channels/kinemixer/resolve.h"
#include "host/channel/channel.h"
#include "host/d3dx/d3dx.h"
#include "host/d3dx/simd.h"
#include "host/dx8/dx8.h"
#include "host/dx8/spans.h"

class Zyn_Kinebank;
class MotionInstruction;
struct BoneContribution;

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

    // Whether the pose still answers for these instructions, whatever the
    // library: while nothing was edited the blender's link still leads to
    // the library the pose was evaluated with (Library()).
    bool Holds(std::uint64_t instructionRevision) const { return valid_ && Unchanged(instructionRevision); }
    Zyn_Kinebank* Library() const { return library_; }
    // Whether the engine's render count moved since the last call: the first
    // call of a rendered frame (without an engine, never).
    bool FirstCallOfFrame(std::uint64_t renderCount) {
        if (renderCount == renderCount_) [[likely]]
            return false;
        renderCount_ = renderCount;
        return true;
    }
    // Bone i of a pose that holds; null outside it.
    const D3DXMATRIX* Matrix(int i) const {
        return i >= 0 && static_cast<std::size_t>(i) < matrices_.size() ? &matrices_[static_cast<std::size_t>(i)]
                                                                        : nullptr;
    }

    // The typed channels a frame's advance reads (the tick count and the time
    // scale factor), kept for the channels they were found from while nothing
    // was edited (no channel was made, destroyed or linked in between).
    struct FrameChannels {
        Orn_Channel* ticksFrom = nullptr;
        Orn_Channel* scaleFrom = nullptr;
        Zyn_DX8_TickCountChannel* ticks = nullptr;
        Zyn_DX8_ValueChannel* scale = nullptr;
        std::uint64_t edits = ~std::uint64_t{0};
    };
    FrameChannels& Channels(Orn_Channel* ticks, Orn_Channel* scale) {
        const std::uint64_t edits = velmora::ChannelEditCount();
        if (edits != channels_.edits || ticks != channels_.ticksFrom || scale != channels_.scaleFrom) [[unlikely]] {
            channels_ = {ticks, scale, dynamic_cast<Zyn_DX8_TickCountChannel*>(ticks),
                         dynamic_cast<Zyn_DX8_ValueChannel*>(scale), edits};
        }
        return channels_;
    }

    // An instruction's group and that group's motion as its advance looked
    // them up, with what they were looked up with (library, edit count,
    // group index): while those are as they were, the library answers the
    // same.
    struct AdvanceLookup {
        const MotionInstruction* instruction = nullptr;
        Zyn_Kinebank* library = nullptr;
        std::uint64_t edits = 0;
        int groupIndex = 0;
        MotionDummyGroup* group = nullptr;
        MotionSet* motion = nullptr;
    };
    // The entry of this instruction (made empty when it had none).
    AdvanceLookup& AdvanceLookupOf(const MotionInstruction* instruction) {
        for (AdvanceLookup& entry : advanceLookups_)
            if (entry.instruction == instruction) return entry;
        // Entries of instructions no longer played are taken over.
        if (advanceLookups_.size() >= 32) advanceLookups_.clear();
        return advanceLookups_.emplace_back();
    }

    // The spans of four bones of one layer, component by component: row r
    // of dx8::MatrixSpan as rows[r][c], component c of the four. Each bone's
    // span is valid over its ticks [from, to), all four over
    // [blockFrom, blockTo).
    struct SpanBlock {
        d3dx_simd::Float4 rows[dx8::MatrixSpan::kRows][4];
        std::int64_t blockFrom = 0, blockTo = 0;  // empty: nothing found yet
        std::int64_t from[4], to[4];
        // What holds for all four spans, so that sampling may skip steps
        // whose results it knows to the bit (the bits below).
        unsigned still = 0;
    };
    // The scale the same at both ends (and not -0, which adding a zero step
    // would turn into +0).
    static constexpr unsigned kStillScale = 1;
    // The scale exactly (1, 1, 1) at both ends.
    static constexpr unsigned kUnitScale = 2;

private:
    // One contributing instruction of the pose and what it plays.
    struct Layer : Resolved {
        std::int32_t priority = 0;
        std::uint32_t lengthBits = 0;  // the motion's length as read
        float weight = 0.0f;
        float frame = 0.0f;  // the motion's own frame (wrapped, or mapped into a subset's range)
        int count = 0;       // matrices the set holds
        // What the lookups above were made with (the edit count, the
        // library and the instruction's group index).
        std::uint64_t lookupEdits = ~std::uint64_t{0};
        Zyn_Kinebank* library = nullptr;
        int groupIndex = 0;
        // Kept while the instruction plays the same set: this reader's cursors.
        std::vector<dx8::SampleCursor> cursors;
        // Kept while nothing was edited: the mask, one flag per matrix.
        std::vector<std::uint8_t> active;
        std::uint64_t activeEdits = ~std::uint64_t{0};
        std::uint64_t activeStamp = 0;  // a new one each time the mask is read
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
        // Per signature: the ticks over which every span of its blocks holds,
        // so that a frame inside costs one comparison for all of them.
        struct Window {
            std::int64_t from = 0, to = 0;  // empty: nothing found yet
        };
        std::vector<Window> windows;
        std::uint64_t spansLayout = 0;
        std::uint64_t spansEdits = ~std::uint64_t{0};
    };

    // Bones whose contributions come from the same layers: they blend by the
    // same steps with the same factors, four at a time.
    struct Signature {
        std::uint64_t layers = 0;  // bit k: layer k contributes
        std::vector<std::uint32_t> bones;
        std::size_t firstBlock = 0;  // of the layers' spans
        // When the reference pose was written for these bones: the grouping
        // and the reference matrices it was written with.
        mutable std::uint64_t referenceLayout = ~std::uint64_t{0}, referenceStamp = ~std::uint64_t{0};
    };

    bool StillValid(Zyn_Kinebank* library, std::uint64_t instructionRevision) const {
        return valid_ && library == library_ && Unchanged(instructionRevision);
    }
    bool Unchanged(std::uint64_t instructionRevision) const {
        if (instructionRevision != instructionRevision_ || velmora::ChannelEditCount() != edits_) return false;
        // Public fields that callers write directly; their objects are still
        // there, since nothing was edited.
        // Folded into one test: the fields are as they were when no bit differs.
        std::uint32_t differ = 0;
        for (const Watched& field : watched_)
            differ |= (static_cast<std::uint32_t>(*field.priority) ^ static_cast<std::uint32_t>(field.priorityWas)) |
                      (std::bit_cast<std::uint32_t>(*field.length) ^ field.lengthBits);
        return differ == 0;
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
    // The spans of one signature's blocks found again where the layer's
    // frame left them; the window over which all of them hold afterwards.
    void RefreshSpans(Layer& layer, const Signature& signature, std::size_t s);
    // Whether the layers are what the matrices were last blended from (see
    // Blended); if not, they are noted as such.
    bool SameAsBlended(Zyn_Kinebank* library);
    // Bone b of the reference set (the identity without one), read once
    // while nothing is edited.
    const D3DXMATRIX& Reference(Zyn_Kinebank* library, std::size_t b);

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
    // The same, as each layer's count and mask stamp (Layer::activeStamp).
    std::vector<std::uint64_t> stamps_, stampsBy_;
    std::uint64_t activeStamps_ = 0;
    std::uint64_t layout_ = 0;   // counts the groupings
    std::size_t blockCount_ = 0;  // blocks of spans the signatures take
    std::vector<D3DXMATRIX> matrices_;
    FrameChannels channels_;
    std::uint64_t renderCount_ = 0;
    std::vector<AdvanceLookup> advanceLookups_;
    // The reference matrices read so far, for the edit count and library
    // they were read with.
    std::vector<D3DXMATRIX> references_;
    std::vector<std::uint8_t> referenceKnown_;
    std::uint64_t referenceEdits_ = ~std::uint64_t{0};
    Zyn_Kinebank* referenceLibrary_ = nullptr;
    std::uint64_t referenceStamp_ = 0;  // counts the times the matrices above were dropped
    // What matrices_ was last blended from, layer by layer, with the edit
    // count and library: the same layers again give the same matrices.
    struct Blended {
        const MotionInstruction* instruction;
        const Zyn_DX8_MatrixInterpolateSet* set;
        std::uint32_t frameBits, weightBits;
        std::int32_t priority;
        int count;
        std::uint64_t activeStamp;
        bool operator==(const Blended&) const = default;
    };
    std::vector<Blended> blended_, blendedBy_;
    std::uint64_t blendedEdits_ = ~std::uint64_t{0};
    Zyn_Kinebank* blendedLibrary_ = nullptr;
    bool blendedValid_ = false;
    bool matricesClean_ = false, matricesTouched_ = true;
    // Additive instructions: whether the last evaluation met any, and their
    // layers, added on top of matrices_.
    bool anyAdditive_ = false;
    AdditivePose additive_;
};

}  // namespace kinemixer
