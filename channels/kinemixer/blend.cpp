// The blend: per rendered frame the instructions advance once; per bone the
// running motions are gathered, merged within a priority and layered across
// priorities, then composed into one matrix.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/additive.h"
#include "channels/kinemixer/blender.h"
#include "channels/kinemixer/pose.h"
#include "channels/kinemixer/resolve.h"
#include "host/engine/engine.h"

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
    const auto& channels = pose_->Channels(tickChannel, GetChild(0));
    Zyn_DX8_TickCountChannel* ticks = channels.ticks;
    float elapsed = ticks ? static_cast<float>(ticks->GetFrameTicks()) : 0.0f;
    if (Zyn_DX8_ValueChannel* scale = channels.scale) {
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
    // While the pose holds, nothing was edited: the link still leads to the
    // library it was evaluated with, which need not be asked for again.
    Zyn_Kinebank* library;
    bool newFrame;
    if (pose_->Holds(poseRevision_)) [[likely]] {
        library = pose_->Library();
        newFrame = engineInterface && pose_->FirstCallOfFrame(engineInterface->GetRenderCount());
        if (!newFrame)
            if (const D3DXMATRIX* matrix = pose_->Matrix(i)) [[likely]]
                return *matrix;
    } else {
        library = Library();
        if (!library) return fallbackMatrix;
        newFrame = engineInterface && pose_->FirstCallOfFrame(engineInterface->GetRenderCount());
    }
    if (newFrame) {
        AdvanceInstructions();
        pose_->NewFrame();
    }
    if (const D3DXMATRIX* matrix = pose_->Find(instructions, library, poseRevision_, i)) [[likely]]
        return *matrix;
    // Bone by bone, out of the line of the pose's answer, which then needs no
    // room on the stack.
    auto boneByBone = [this, library, i]() __attribute__((noinline)) {
        float weightSum = 0.0f;
        bool additive = false;
        for (int position = 0; position < instructions.GetItemCount(); ++position) {
            MotionInstruction* instruction = instructions.GetItem(position);
            if (!instruction) continue;
            if (instruction->IsAdditive()) [[unlikely]] {
                additive = true;  // added on top below
                continue;
            }
            kinemixer::Resolved found;
            if (!kinemixer::Resolve(*instruction, kinemixer::FromLibrary{library}, found)) continue;
            if (!found.set->IsValidMatrix(i) || !found.dummySet->GetMatrixActive(i)) continue;
            MotionSet* motion = found.motion;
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
            record.priority = found.group->priority;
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
        if (additive) result = kinemixer::AddOnTop(instructions, library, i, result);
        return result;
    };
    return boneByBone();
}
