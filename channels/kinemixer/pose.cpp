// The pose of a rendered frame: each instruction's motion sampled for all
// its bones at once with this blender's own cursors, straight into scale,
// rotation and translation, then every bone blended as GetMatrix blends one.
#include "channels/kinemixer/pose.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <typeinfo>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/blender.h"

namespace kinemixer {

namespace {

// More contributions than this and std::sort stops being an insertion sort,
// whose order of equal records the presorted layers reproduce.
constexpr std::size_t kPresortedLayers = 16;

bool SameSlot(const BoneContribution& a, const BoneContribution& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
}

// The scale D3DXMatrixDecompose finds in the matrix GetMatrixFromTime builds
// from this sample: the row lengths, the x scale negative for a mirror. For
// a unit rotation the rows of the rotation have length 1, so that is |scale|
// per axis with the sign of the volume on x. Samples where that shortcut
// could be off by more than a few roundings (a rotation not of unit length,
// scales near 0 or huge, non-finite values) are left to the caller.
bool DecomposedScale(const dx8::BoneSample& sample, D3DXVECTOR3& scale) {
    const float* q = sample.rotation;
    const float norm = (q[0] * q[0] + q[1] * q[1]) + (q[2] * q[2] + q[3] * q[3]);
    if (!(std::fabs(norm - 1.0f) <= 2e-7f)) return false;
    const float x = std::fabs(sample.scale[0]), y = std::fabs(sample.scale[1]), z = std::fabs(sample.scale[2]);
    constexpr float kLow = 1e-6f, kHigh = 1e6f;
    if (!(x >= kLow && x <= kHigh && y >= kLow && y <= kHigh && z >= kLow && z <= kHigh)) return false;
    const bool mirror =
        std::signbit(sample.scale[0]) != (std::signbit(sample.scale[1]) != std::signbit(sample.scale[2]));
    scale = D3DXVECTOR3(mirror ? -x : x, y, z);
    return true;
}

}  // namespace

void SortContributions(BoneContribution* contributions, std::size_t count) {
    std::sort(contributions, contributions + count, SameSlot);
}

void FramePose::NewFrame() {
    valid_ = false;
    evaluationsLeft_ = 2;
}

bool FramePose::StillValid(Zyn_Kinebank* library, std::uint64_t instructionRevision) const {
    if (!valid_ || library != library_ || instructionRevision != instructionRevision_ ||
        velmora::ChannelEditCount() != edits_)
        return false;
    // Public fields that callers write directly; their objects are still
    // there, since nothing was edited.
    for (const Layer& layer : layers_)
        if (layer.group->priority != layer.priority ||
            std::bit_cast<std::uint32_t>(layer.motion->length) != layer.lengthBits)
            return false;
    return true;
}

const D3DXMATRIX* FramePose::Find(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library,
                                  std::uint64_t instructionRevision, int i) {
    if (!StillValid(library, instructionRevision)) {
        valid_ = false;
        if (evaluationsLeft_ <= 0) return nullptr;
        --evaluationsLeft_;
        const std::uint64_t edits = velmora::ChannelEditCount();
        if (!Evaluate(instructions, library)) return nullptr;
        BlendBones(library);
        valid_ = true;
        library_ = library;
        edits_ = edits;
        instructionRevision_ = instructionRevision;
    }
    if (i < 0 || static_cast<std::size_t>(i) >= matrices_.size()) return nullptr;
    return &matrices_[static_cast<std::size_t>(i)];
}

// The lookups of GetMatrix, once per instruction instead of once per bone and
// instruction, in the same order (group, frame applied, dummy set, interpolate
// set), each motion sampled right after its frame was applied.
bool FramePose::Evaluate(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library) {
    for (Layer& layer : layers_) spare_.push_back(std::move(layer));
    layers_.clear();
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
        if (!motion->IsKeyframed() || typeid(*set) != typeid(Zyn_DX8_MatrixInterpolateSet)) return false;

        auto reused = std::find_if(spare_.begin(), spare_.end(),
                                   [&](const Layer& l) { return l.instruction == instruction && l.set == set; });
        Layer layer;
        if (reused != spare_.end()) {
            layer = std::move(*reused);
            spare_.erase(reused);
        }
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
        layer.samples.resize(count);
        layer.frame = motion->GetCurrentFrame();
        set->SampleMatrices(layer.frame, layer.count, layer.cursors.data(), layer.samples.data());
        layers_.push_back(std::move(layer));
    }
    spare_.clear();
    return true;
}

void FramePose::BlendBones(Zyn_Kinebank* library) {
    std::size_t bones = 0;
    for (const Layer& layer : layers_) bones = std::max(bones, static_cast<std::size_t>(layer.count));
    matrices_.resize(bones);
    sortPerBone_ = layers_.size() > kPresortedLayers;
    order_.resize(layers_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) order_[k] = static_cast<std::uint32_t>(k);
    std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return layers_[a].priority != layers_[b].priority ? layers_[a].priority < layers_[b].priority
                                                          : layers_[a].weight < layers_[b].weight;
    });
    records_.reserve(layers_.size());
    for (std::size_t b = 0; b < bones; ++b) {
        // The sum in instruction order, as GetMatrix adds.
        float weightSum = 0.0f;
        for (const Layer& layer : layers_)
            if (b < static_cast<std::size_t>(layer.count) && layer.active[b]) weightSum += layer.weight;
        records_.clear();
        for (std::size_t k = 0; k < layers_.size(); ++k) {
            Layer& layer = layers_[sortPerBone_ ? k : order_[k]];
            if (b >= static_cast<std::size_t>(layer.count) || !layer.active[b]) continue;
            const dx8::BoneSample& sample = layer.samples[b];
            BoneContribution record;
            record.rotation =
                D3DXQUATERNION(sample.rotation[0], sample.rotation[1], sample.rotation[2], sample.rotation[3]);
            record.translation = D3DXVECTOR3(sample.translation[0], sample.translation[1], sample.translation[2]);
            if (!DecomposedScale(sample, record.scale)) {
                const D3DXMATRIX matrix = layer.set->GetMatrixFromTime(layer.frame, static_cast<int>(b));
                D3DXMatrixDecompose(&record.scale, nullptr, &record.translation, &matrix);
            }
            record.weight = layer.weight;
            record.priority = layer.priority;
            records_.push_back(record);
        }
        D3DXMATRIX result;
        const bool blend = !records_.empty() && weightSum != 0.0f;
        if (blend) {
            if (sortPerBone_) SortContributions(records_.data(), records_.size());
            result = BlendSorted(records_.data(), records_.size());
        }
        if (!blend || !IsFinite(result)) {
            ReferenceSet* reference = library->GetReferenceSet();
            result = reference ? reference->GetMatrix(static_cast<int>(b)) : D3DXMATRIX();
        }
        matrices_[b] = result;
    }
}

}  // namespace kinemixer
