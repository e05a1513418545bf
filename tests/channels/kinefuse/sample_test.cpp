// One blender playing groups of two libraries of the sample character
// through a combiner poses every bone as the same instructions played by a
// blender on each library directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channels/kinefuse/combiner.h"
#include "examples/sample/sample.h"
#include "tests/channels/kinemixer/kinemixer_test_util.h"

using namespace kinemixer_test;

namespace {

const std::string kSample = VELMORA_SOURCE_DIR "/examples/sample/";

// An instruction: a group of library 0 or 1 by its index there.
struct Play {
    int library;
    int group;
};

struct Case {
    const char* name;
    std::vector<Play> plays;
};

class CombinedSample : public ::testing::Test {
protected:
    void SetUp() override {
        // Library 0: walk (group 0, looping) and wave (group 1).
        // Library 1: idle (group 0, looping) and wave on the upper body at
        // priority 5 (group 1, looping).
        const std::vector<std::string> names = velmora::sample::FrameNames();
        const auto chest = std::find(names.begin(), names.end(), "Chest");
        const auto legs = std::find(names.begin(), names.end(), "LeftUpperLeg");
        ASSERT_TRUE(chest < legs);
        for (auto it = chest; it != legs; ++it) upper.push_back(static_cast<int>(it - names.begin()));
        bones = static_cast<int>(names.size());

        libraries[0] = NewLibrary({"walk.x", "wave.x"});
        libraries[1] = NewLibrary({"idle.x", "wave.x"});
        Group(libraries[0], 0, 0, true, 0);
        Group(libraries[0], 1, 0, false, 0);
        Group(libraries[1], 0, 0, true, 0);
        libraries[1]->AddDummySet("Upper Body");
        DummySet* mask = libraries[1]->GetDummySet(1);
        ASSERT_NE(mask, nullptr);
        for (int bone = 0; bone < bones; ++bone)
            mask->SetMatrixActive(bone, std::count(upper.begin(), upper.end(), bone) > 0);
        Group(libraries[1], 1, 1, true, 5);

        combiner = static_cast<Zyn_Kinebank*>(env.engine.CreateChannelOfType(kKinefuseType, 0, 0));
        ASSERT_NE(combiner, nullptr);
        for (Zyn_Kinebank* library : libraries) ASSERT_TRUE(combiner->SetChild(library, 0, -1));
        ASSERT_EQ(combiner->GetMotionDummyGroupCount(), 4);
    }

    Zyn_Kinebank* NewLibrary(const std::vector<std::string>& motions) {
        Zyn_Kinebank* library = env.NewLibrary();
        EXPECT_TRUE(library->SetReferenceSet((kSample + "character.x").c_str()));
        for (const std::string& motion : motions)
            EXPECT_TRUE(library->AddNewMotionFromXFile((kSample + motion).c_str(), -1)) << motion;
        return library;
    }

    static void Group(Zyn_Kinebank* library, int motion, int dummySet, bool looping, int priority) {
        ASSERT_TRUE(library->AddNewMotionDummyGroup(motion, dummySet));
        MotionDummyGroup* group = library->GetMotionDummyGroup(library->GetMotionDummyGroupCount() - 1);
        group->SetLooping(looping);
        group->priority = priority;
    }

    Zyn_Kinemixer* NewBlender(Orn_Channel* library) {
        auto* blender = static_cast<Zyn_Kinemixer*>(env.engine.CreateChannelOfType(kKinemixerType, 0, 0));
        EXPECT_NE(blender, nullptr);
        EXPECT_TRUE(blender->SetChild(library, 1, 0)) << "the blender's library link takes a combiner";
        return blender;
    }

    TestEngine env;
    Zyn_Kinebank* libraries[2] = {nullptr, nullptr};
    Zyn_Kinebank* combiner = nullptr;
    std::vector<int> upper;  // the bones of the upper-body mask
    int bones = 0;
};

}  // namespace

TEST_F(CombinedSample, PosesEqualThoseOfEachLibraryPlayedDirectly) {
    const std::vector<Case> cases = {
        {"nothing playing: the first library's reference pose", {}},
        {"walk of the first library", {{0, 0}}},
        {"idle of the second library", {{1, 0}}},
        {"wave, once, of the first library", {{0, 1}}},
        {"walk of the first under the second's upper-body wave", {{0, 0}, {1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zyn_Kinemixer* combined = NewBlender(combiner);
        Zyn_Kinemixer* direct[2] = {NewBlender(libraries[0]), NewBlender(libraries[1])};
        bool plays[2] = {false, false};
        for (const Play& p : c.plays) {
            combined->AddInstruction(p.library == 0 ? p.group : libraries[0]->GetMotionDummyGroupCount() + p.group);
            direct[p.library]->AddInstruction(p.group);
            plays[p.library] = true;
        }
        for (int step = 0; step < 60; ++step) {  // past the end of the wave
            env.engine.BeginFrame(40);
            for (int bone = 0; bone < bones; ++bone) {
                // The second library's layer covers the bones of its mask;
                // the rest is the first library's (its reference pose when
                // nothing of it plays).
                const bool second = plays[1] && (!plays[0] || std::count(upper.begin(), upper.end(), bone) > 0);
                const D3DXMATRIX expected = direct[second ? 1 : 0]->GetMatrix(bone);
                ASSERT_TRUE(Near(combined->GetMatrix(bone), expected)) << "step " << step << " bone " << bone;
            }
        }
        ASSERT_EQ(combined->GetInstructionCount(), direct[0]->GetInstructionCount() + direct[1]->GetInstructionCount());
        for (Orn_Channel* blender : {static_cast<Orn_Channel*>(combined), static_cast<Orn_Channel*>(direct[0]),
                                     static_cast<Orn_Channel*>(direct[1])})
            env.engine.DestroyChannel(blender);
    }
}
