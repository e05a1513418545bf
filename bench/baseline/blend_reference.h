// The blender's previous per-bone GetMatrix, kept as the oracle of the tests
// and the baseline of the benchmarks: for one bone, every instruction's group,
// motion and dummy set looked up, the motion set to the instruction's frame
// and asked for the bone's matrix and rotation, the matrix decomposed, the
// contributions sorted, merged within a priority and layered across
// priorities, and composed again. It drives the blender and the library only
// through their virtual operations and public fields, and does not advance
// time: call it after the frame's first GetMatrix of the blender.
//
// Header-only; include it from test and benchmark code only.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/blender.h"
#include "host/d3dx/d3dx.h"

namespace blend_reference {

namespace detail {

inline void MoveTowards(BoneContribution& a, const BoneContribution& b, float t) {
    auto lerp = [t](D3DXVECTOR3& x, const D3DXVECTOR3& y) {
        x = {x.x + t * (y.x - x.x), x.y + t * (y.y - x.y), x.z + t * (y.z - x.z)};
    };
    lerp(a.translation, b.translation);
    lerp(a.scale, b.scale);
    D3DXQuaternionSlerp(&a.rotation, &a.rotation, &b.rotation, t);
}

inline void Merge(BoneContribution& a, const BoneContribution& b) {
    float t = 0.0f;
    if (b.weight != 0.0f) {
        t = b.weight / (a.weight + b.weight);
        if (!std::isfinite(t)) t = 0.5f;
    }
    MoveTowards(a, b, t);
    a.weight = (a.weight + b.weight) * 0.5f;
}

inline bool IsFinite(const D3DXMATRIX& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m.m[r][c])) return false;
    return true;
}

}  // namespace detail

// Bone i of the blender's current frame, evaluated bone by bone.
inline D3DXMATRIX BlendBone(Zyn_Kinemixer& blender, int i) {
    auto* library = static_cast<Zyn_Kinebank*>(blender.GetChild(1));
    if (!library) return D3DXMATRIX();
    std::vector<BoneContribution> records;
    float weightSum = 0.0f;
    for (int position = 0; position < blender.GetInstructionCount(); ++position) {
        MotionInstruction* instruction = blender.GetInstruction(position);
        if (!instruction) continue;
        MotionDummyGroup* group = library->GetMotionDummyGroup(instruction->GetMotionDummyGroupIndex());
        if (!group) continue;
        MotionSet* motion = instruction->ApplyFrameToMotion();
        DummySet* dummySet = group->GetDummySet();
        if (!motion || !dummySet) continue;
        Zyn_DX8_MatrixInterpolateSet* set = motion->GetInterpolateSet();
        if (!set || !set->IsValidMatrix(i) || !dummySet->GetMatrixActive(i)) continue;
        const float weight = instruction->GetWeight();
        weightSum += weight;
        const D3DXMATRIX matrix = motion->GetMatrix(i);
        BoneContribution record;
        record.rotation = motion->GetQuaternion(i);
        D3DXMatrixDecompose(&record.scale, nullptr, &record.translation, &matrix);
        record.weight = weight;
        record.priority = group->priority;
        records.push_back(record);
    }
    D3DXMATRIX result;
    const bool blend = !records.empty() && weightSum != 0.0f;
    if (blend) {
        std::sort(records.begin(), records.end(), [](const BoneContribution& a, const BoneContribution& b) {
            return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
        });
        BoneContribution out{};
        bool layered = false;
        BoneContribution level = records.front();
        for (std::size_t k = 1; k <= records.size(); ++k) {
            const bool end = k == records.size();
            if (!end && records[k].priority == level.priority) {
                detail::Merge(level, records[k]);
                continue;
            }
            if (layered) detail::MoveTowards(out, level, level.weight);
            else out = level;
            layered = true;
            if (!end) level = records[k];
        }
        D3DXMatrixTransformation(&result, nullptr, nullptr, &out.scale, nullptr, &out.rotation, &out.translation);
    }
    if (!blend || !detail::IsFinite(result)) {
        ReferenceSet* reference = library->GetReferenceSet();
        result = reference ? reference->GetMatrix(i) : D3DXMATRIX();
    }
    return result;
}

}  // namespace blend_reference
