// A blender and a library made by the engine from their plug-in files and
// driven only through their virtual interfaces, as the host does: the
// library gets a reference set of named bones, file motions (whose length
// and loop points a test sets directly) and link motions that hold one
// fixed pose per bone.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "channels/kinemixer/blender.h"
#include "tests/channels/kinebank/library_records.h"

namespace kinemixer_test {

using kinebank_test::TestEngine;

// Scale, rotation and translation of one bone.
struct Pose {
    D3DXVECTOR3 scale{1, 1, 1};
    D3DXQUATERNION rotation;
    D3DXVECTOR3 translation;

    D3DXMATRIX Matrix() const {
        D3DXMATRIX m;
        D3DXMatrixTransformation(&m, nullptr, nullptr, &scale, nullptr, &rotation, &translation);
        return m;
    }
};

inline Pose Moved(float x, float y = 0, float z = 0) {
    Pose p;
    p.translation = {x, y, z};
    return p;
}

inline Pose TurnedZ(float angle, float x = 0) {
    Pose p = Moved(x);
    const D3DXVECTOR3 axis(0, 0, 1);
    D3DXQuaternionRotationAxis(&p.rotation, &axis, angle);
    return p;
}

inline ::testing::AssertionResult Near(const D3DXMATRIX& actual, const D3DXMATRIX& expected, float tolerance = 1e-5f) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!(std::fabs(actual.m[r][c] - expected.m[r][c]) <= tolerance))
                return ::testing::AssertionFailure() << "element [" << r << "][" << c << "] is " << actual.m[r][c]
                                                     << ", expected " << expected.m[r][c];
    return ::testing::AssertionSuccess();
}

class Rig {
public:
    static constexpr int kBones = 4;

    Rig() {
        library = env.NewLibrary();
        // The reference pose of bone i is a move by (i, 0, 0); two file
        // motions of the same bones, 25 frames long.
        kinebank_test::LibraryRecord record;
        record.Reference(kinebank_test::BoneNames(kBones)).MotionCount(2);
        record.FileMotion("first", kinebank_test::BoneNames(kBones))
            .FileMotion("second", kinebank_test::BoneNames(kBones));
        EXPECT_TRUE(record.LoadInto(library));
        library->AddDummySet("Main Motion");
        blender = NewBlender();
        EXPECT_TRUE(blender->SetChild(library, 1, 0));
    }

    Zyn_Kinemixer* NewBlender() {
        Orn_Channel* channel = env.engine.CreateChannelOfType(kKinemixerType, 0, 0);
        EXPECT_NE(channel, nullptr) << "the Kinemixer plug-in was not found in " VELMORA_PLUGIN_BUILD_DIR;
        return static_cast<Zyn_Kinemixer*>(channel);
    }

    // A group playing file motion `motion` (0 or 1) with the given length and
    // loop points; returns its index.
    int FileGroup(int motion, float length, bool looping, float loopStart = -1.0f, float loopEnd = -1.0f) {
        MotionSet* set = library->GetMotion(motion);
        set->length = length;
        set->loopStartPosition = loopStart;
        set->loopEndPosition = loopEnd;
        return Group(motion, looping, 0);
    }

    // A group playing a link motion that holds `poses` (one per bone, fewer
    // leaves the last bones without a matrix); returns its index.
    int PoseGroup(const std::vector<Pose>& poses, int priority, int dummySet = 0) {
        auto* set = static_cast<Zyn_DX8_MatrixInterpolateSet*>(
            env.engine.CreateChannelOfType(dx8::kMatrixInterpolateSetType, 0, 0));
        SetPoses(set, poses);
        EXPECT_TRUE(library->SetChild(set, 0, -1));
        EXPECT_TRUE(library->AddNewMotionFromChild(links++, -1));
        return Group(library->GetMotionCount() - 1, true, priority, dummySet);
    }

    static void SetPoses(Zyn_DX8_MatrixInterpolateSet* set, const std::vector<Pose>& poses) {
        for (std::size_t i = 0; i < poses.size(); ++i)
            set->CreateMotionFrame(("Bone" + std::to_string(i)).c_str(), -1, poses[i].Matrix());
    }

    int Group(int motion, bool looping, int priority, int dummySet = 0) {
        EXPECT_TRUE(library->AddNewMotionDummyGroup(motion, dummySet));
        const int index = library->GetMotionDummyGroupCount() - 1;
        MotionDummyGroup* group = library->GetMotionDummyGroup(index);
        group->SetLooping(looping);
        group->priority = priority;
        return index;
    }

    // A new dummy set with the listed bones switched off; returns its index.
    int Mask(const std::vector<int>& off) {
        library->AddDummySet("Mask");
        const int index = library->GetDummySetCount() - 1;
        for (int bone : off) library->GetDummySet(index)->SetMatrixActive(bone, false);
        return index;
    }

    // The instruction playing `group`.
    MotionInstruction* Instruction(int group) {
        for (int i = 0; i < blender->GetInstructionCount(); ++i)
            if (blender->GetInstruction(i)->GetMotionDummyGroupIndex() == group) return blender->GetInstruction(i);
        return nullptr;
    }

    // One rendered frame of `milliseconds`, its first matrix request.
    D3DXMATRIX Frame(std::uint32_t milliseconds, int bone = 0) {
        env.engine.BeginFrame(milliseconds);
        return blender->GetMatrix(bone);
    }

    TestEngine env;
    Zyn_Kinebank* library = nullptr;
    Zyn_Kinemixer* blender = nullptr;
    int links = 0;
};

}  // namespace kinemixer_test
