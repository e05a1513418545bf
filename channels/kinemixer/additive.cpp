// Additive layers on top of the blend, bone by bone and for a frame's pose.
#include "channels/kinemixer/additive.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/instruction.h"
#include "channels/kinemixer/pose.h"
#include "channels/kinemixer/resolve.h"
#include "host/dx8/dx8.h"

namespace kinemixer {

namespace {

// A delta no larger than this in any component (the rotation's axis part,
// the translation and scale differences) is none: keys that hold a bone
// still interpolate with rounding noise, which must not take the bone apart
// and put it together again.
constexpr float kNoDelta = 1e-6f;

// A NaN compares false here, so a delta with a NaN in it counts as movement and reaches Compose,
// whose finite check rejects the result.
bool Small(float v) { return std::fabs(v) <= kNoDelta; }

// Scale and translation as the blend takes them from a motion's matrix.
void ScaleAndTranslation(const D3DXMATRIX& m, D3DXVECTOR3& scale, D3DXVECTOR3& translation) {
    // The rotation output is null on purpose: rotations come from the motion's own quaternion, not
    // from its matrix.
    D3DXMatrixDecompose(&scale, nullptr, &translation, &m);
}

// Starting matrix for a bone that the blend gave no matrix for; without a reference set it is the
// identity.
D3DXMATRIX ReferencePose(Zyn_Kinebank* library, int i) {
    ReferenceSet* reference = library->GetReferenceSet();
    return reference ? reference->GetMatrix(i) : D3DXMATRIX();
}

}  // namespace

// Reads the motion at whatever frame it currently stands on, so callers must call SetCurrentFrame
// first.
MotionBone SampleBone(MotionSet& motion, int i) {
    MotionBone bone;
    bone.matrix = motion.GetMatrix(i);
    bone.rotation = motion.GetQuaternion(i);
    return bone;
}

bool DeltaOf(const MotionBone& reference, const MotionBone& now, AdditiveDelta& delta) {
    // Bitwise equal samples leave early, before the inverse and the two decompositions; `delta` is
    // then not written, so callers must not use it after false.
    if (std::memcmp(&reference, &now, sizeof now) == 0) return false;
    D3DXQUATERNION inverse;
    D3DXQuaternionInverse(&inverse, &reference.rotation);
    D3DXQuaternionMultiply(&delta.rotation, &inverse, &now.rotation);
    D3DXVECTOR3 scale, translation, referenceScale, referenceTranslation;
    ScaleAndTranslation(now.matrix, scale, translation);
    ScaleAndTranslation(reference.matrix, referenceScale, referenceTranslation);
    delta.translation = {translation.x - referenceTranslation.x, translation.y - referenceTranslation.y,
                         translation.z - referenceTranslation.z};
    // Scale is a difference, not a ratio: from 1.0 to 1.2 gives 0.2, and a layer at weight 0.5
    // then adds 0.1.
    delta.scale = {scale.x - referenceScale.x, scale.y - referenceScale.y, scale.z - referenceScale.z};
    const D3DXQUATERNION& r = delta.rotation;
    const D3DXVECTOR3 &t = delta.translation, &s = delta.scale;
    // The rotation's w is not tested: for a unit quaternion with a vanishing axis part it is near
    // +1 or -1, and both mean no turn.
    return !(Small(r.x) && Small(r.y) && Small(r.z) && Small(t.x) && Small(t.y) && Small(t.z) && Small(s.x) &&
             Small(s.y) && Small(s.z));
}

// Must run before the first Add, which accumulates onto these three members.
void AdditiveBone::Start(const D3DXMATRIX& blended) {
    D3DXMatrixDecompose(&scale_, &rotation_, &translation_, &blended);
}

void AdditiveBone::Add(const AdditiveDelta& delta, float weight) {
    // At weight 1 the slerp gives the delta itself (or its negation, the same
    // rotation): its factors are then exactly 0 and +-1.
    const D3DXQUATERNION identity;
    // The weighted share of the turn: a delta of 40 degrees at weight 0.5 becomes a turn of 20
    // degrees about the same axis.
    D3DXQUATERNION part;
    D3DXQuaternionSlerp(&part, &identity, &delta.rotation, weight);
    D3DXQuaternionMultiply(&rotation_, &rotation_, &part);
    // Translation and scale add up linearly: 10 with a delta of 4 at weight 0.5 becomes 12.
    // Weights of several layers are not normalised against each other.
    translation_ = {translation_.x + weight * delta.translation.x, translation_.y + weight * delta.translation.y,
                    translation_.z + weight * delta.translation.z};
    scale_ = {scale_.x + weight * delta.scale.x, scale_.y + weight * delta.scale.y, scale_.z + weight * delta.scale.z};
}

D3DXMATRIX AdditiveBone::Compose(const D3DXMATRIX& blended) const {
    D3DXMATRIX out;
    D3DXMatrixTransformation(&out, nullptr, nullptr, &scale_, nullptr, &rotation_, &translation_);
    // One non-finite element discards the layers for this bone altogether, rather than just the
    // layer that caused it.
    return IsFinite(out) ? out : blended;
}

D3DXMATRIX AddOnTop(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library, int i,
                    const D3DXMATRIX& blended) {
    AdditiveBone bone;
    bool started = false;
    for (int position = 0; position < instructions.GetItemCount(); ++position) {
        MotionInstruction* instruction = instructions.GetItem(position);
        if (!instruction || !instruction->IsAdditive()) continue;
        Resolved found;
        if (!Resolve(*instruction, FromLibrary{library}, found)) continue;
        // Both the motion and the group's dummy set must let bone i through; otherwise the layer
        // leaves it alone.
        if (!found.set->IsValidMatrix(i) || !found.dummySet->GetMatrixActive(i)) continue;
        const float weight = instruction->WeightOf(found.motion);
        if (weight == 0.0f) continue;
        // The current frame is state of the motion itself, so the two poses must be sampled one
        // after the other. The reference comes first, which leaves the motion standing at the
        // instruction's own frame.
        found.motion->SetCurrentFrame(instruction->GetReferenceFrame());
        const MotionBone reference = SampleBone(*found.motion, i);
        found.motion->SetCurrentFrame(instruction->GetCurrentFrame());
        AdditiveDelta delta;
        if (!DeltaOf(reference, SampleBone(*found.motion, i), delta)) continue;
        // The blended matrix is taken apart only when a layer really moves the bone. Decomposing
        // and composing would otherwise disturb the bits of a bone that should stay as it is.
        if (!started) bone.Start(blended);
        started = true;
        bone.Add(delta, weight);
    }
    return started ? bone.Compose(blended) : blended;
}

// The additive instructions' layers in list order, each taken over from the
// last evaluation when it plays the same instruction, with its reference
// pose found again unless it still holds.
bool AdditivePose::Gather(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library) {
    // Last evaluation's layers move to spare_ as candidates for reuse. The clear matters after a
    // Gather that returned false, since that one leaves its own candidates behind in spare_.
    spare_.swap(layers_);
    layers_.clear();
    const std::uint64_t edits = velmora::ChannelEditCount();
    for (int position = 0; position < instructions.GetItemCount(); ++position) {
        MotionInstruction* instruction = instructions.GetItem(position);
        if (!instruction || !instruction->IsAdditive()) continue;
        Resolved found;
        if (!Resolve(*instruction, FromLibrary{library}, found)) continue;
        // A live channel answers anew at every call: only bone by bone.
        if (!found.motion->IsKeyframed()) return false;
        // Matching by address only picks a candidate; the comparison in `holds` decides whether
        // its reference pose may be used.
        auto kept = std::find_if(spare_.begin(), spare_.end(),
                                 [&](const Layer& layer) { return layer.instruction == instruction; });
        Layer& layer = layers_.emplace_back();
        // Moving also brings over the vectors' storage, so sampling again can reuse it.
        if (kept != spare_.end()) layer = std::move(*kept);
        const std::uint32_t lengthBits = std::bit_cast<std::uint32_t>(found.motion->length);
        const float referenceFrame = instruction->GetReferenceFrame();
        // This must be worked out before the fields are overwritten below. Length and reference
        // frame are compared as bits, so even a NaN equals itself and does not force sampling on
        // every evaluation. A fresh layer starts with referenceEdits at all ones and is therefore
        // sampled.
        const bool holds = layer.referenceEdits == edits && layer.motion == found.motion && layer.set == found.set &&
                           layer.dummySet == found.dummySet && layer.lengthBits == lengthBits &&
                           std::bit_cast<std::uint32_t>(layer.referenceFrame) ==
                               std::bit_cast<std::uint32_t>(referenceFrame);
        static_cast<Resolved&>(layer) = found;
        layer.lengthBits = lengthBits;
        layer.referenceFrame = referenceFrame;
        // Weight is refreshed even when the reference pose holds, because fades change it without
        // changing that pose.
        layer.weight = instruction->WeightOf(found.motion);
        if (holds) continue;
        // A negative count would become a huge size in the casts below.
        const int count = std::max(found.set->GetMatrixCount(), 0);
        layer.active.assign(static_cast<std::size_t>(count), 0);
        // Entries of inactive bones may be stale or default; they are read only where `active` is
        // set.
        layer.reference.resize(static_cast<std::size_t>(count));
        found.motion->SetCurrentFrame(referenceFrame);
        for (int b = 0; b < count; ++b) {
            const bool active = found.set->IsValidMatrix(b) && found.dummySet->GetMatrixActive(b);
            layer.active[static_cast<std::size_t>(b)] = active;
            if (active) layer.reference[static_cast<std::size_t>(b)] = SampleBone(*found.motion, b);
        }
        // Sampling moved the motion to the reference frame, so it is put back to the frame being
        // played.
        found.motion->SetCurrentFrame(instruction->GetCurrentFrame());
        layer.referenceEdits = edits;
    }
    spare_.clear();
    return true;
}

bool AdditivePose::AddOnTop(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library,
                            std::vector<D3DXMATRIX>& matrices) {
    // Gathering comes before any change to `matrices`, which keeps them intact when it returns
    // false.
    if (!Gather(instructions, library)) return false;
    std::size_t bones = matrices.size();
    for (const Layer& layer : layers_) bones = std::max(bones, layer.active.size());
    // With 20 blended matrices and a layer covering 24 bones, positions 20 to 23 are appended.
    for (std::size_t b = matrices.size(); b < bones; ++b)
        matrices.push_back(ReferencePose(library, static_cast<int>(b)));
    touched_.assign(bones, 0);
    // Old contents may remain here; touched_ makes sure Start overwrites a bone before Add uses
    // it.
    bones_.resize(bones);
    for (const Layer& layer : layers_) {
        if (layer.weight == 0.0f) continue;
        // Another layer may play the same motion at another frame.
        layer.motion->SetCurrentFrame(layer.instruction->GetCurrentFrame());
        for (std::size_t b = 0; b < layer.active.size(); ++b) {
            if (!layer.active[b]) continue;
            AdditiveDelta delta;
            if (!DeltaOf(layer.reference[b], SampleBone(*layer.motion, static_cast<int>(b)), delta)) continue;
            // matrices[b] is still the blended matrix here, as composing waits until all layers
            // are in.
            if (!touched_[b]) bones_[b].Start(matrices[b]);
            touched_[b] = 1;
            bones_[b].Add(delta, layer.weight);
        }
    }
    // Bones that no layer touched are skipped and keep their matrix to the bit.
    for (std::size_t b = 0; b < bones; ++b)
        if (touched_[b]) matrices[b] = bones_[b].Compose(matrices[b]);
    return true;
}

}  // namespace kinemixer
