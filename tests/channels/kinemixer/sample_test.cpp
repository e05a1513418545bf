// The blender with a real library of the bundled sample character: one
// motion played by the blender poses the character as the motion's own
// interpolate set does, and a masked layer replaces exactly its bones.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "examples/sample/sample.h"
#include "tests/channels/kinemixer/kinemixer_test_util.h"

using namespace kinemixer_test;
namespace sample = velmora::sample;

namespace {

const std::string kSample = VELMORA_SOURCE_DIR "/examples/sample/";

// Plays an interpolate set directly: its matrices at a frame the test sets.
class DirectPlayer : public Zyn_DX8_MatrixInterpolateSet {
public:
    // Reads the source at exactly the frame the test chose, with no playing time of its own. The
    // source must be set before the first matrix is requested.
    D3DXMATRIX GetMatrix(int i) override { return source->GetMatrixFromTime(frame, i); }
    bool IsValidMatrix(int i) override { return source && source->IsValidMatrix(i); }

    Zyn_DX8_MatrixInterpolateSet* source = nullptr;
    float frame = 0.0f;
};

class Sample : public ::testing::Test {
protected:
    // The order of loading fixes the motion indexes used by the tests: the walk is 0 and the wave
    // is 1. Link 1 is the blender's library link.
    void SetUp() override {
        library = env.NewLibrary();
        ASSERT_TRUE(library->SetReferenceSet((kSample + "character.x").c_str()));
        ASSERT_TRUE(library->AddNewMotionFromXFile((kSample + "walk.x").c_str(), -1));
        ASSERT_TRUE(library->AddNewMotionFromXFile((kSample + "wave.x").c_str(), -1));
        blender = static_cast<Zyn_Kinemixer*>(env.engine.CreateChannelOfType(kKinemixerType, 0, 0));
        ASSERT_NE(blender, nullptr);
        ASSERT_TRUE(blender->SetChild(library, 1, 0));
    }

    // A looping group of motion `motion` over dummy set `dummySet`.
    int Group(int motion, int dummySet, int priority) {
        EXPECT_TRUE(library->AddNewMotionDummyGroup(motion, dummySet));
        const int index = library->GetMotionDummyGroupCount() - 1;
        library->GetMotionDummyGroup(index)->SetLooping(true);
        library->GetMotionDummyGroup(index)->priority = priority;
        return index;
    }

    // Link 0 takes the character's object data and link 1 whatever supplies the matrices. The
    // blender and the direct player both fit there, so two characters can differ in their matrix
    // source alone.
    Zyn_DX8_SkinnedCharacter* Character(Orn_Channel* matrices) {
        auto* character =
            static_cast<Zyn_DX8_SkinnedCharacter*>(env.engine.CreateChannelOfType(dx8::kSkinnedCharacterType, 0, 0));
        EXPECT_TRUE(character->SetChild(library->GetReferenceSetObjectData(), 0, 0));
        EXPECT_TRUE(character->SetChild(matrices, 1, 0));
        return character;
    }

    TestEngine env;
    Zyn_Kinebank* library = nullptr;
    Zyn_Kinemixer* blender = nullptr;
};

}  // namespace

TEST_F(Sample, OneInstructionPosesTheCharacterAsItsMotionDoes) {
    const int walk = Group(0, 0, 0);
    blender->AddInstruction(walk);
    MotionSet* motion = library->GetMotion(0);
    DirectPlayer direct;
    direct.source = motion->GetInterpolateSet();
    Zyn_DX8_SkinnedCharacter* blended = Character(blender);
    Zyn_DX8_SkinnedCharacter* played = Character(&direct);

    // Collects distinct frames: 32 steps over a 30-frame loop revisit two of them, so the set must
    // end up with 30.
    std::set<float> frames;
    for (int step = 0; step < 32; ++step) {  // a loop of the 30-frame walk and a little more
        env.engine.BeginFrame(40);
        // The blended character has to go first. Its matrix requests advance the blender and put
        // the motion at the new frame, which is then copied to the direct player. In the other
        // order the two would be compared one frame apart.
        ASSERT_TRUE(blended->Evaluate());
        direct.frame = motion->GetCurrentFrame();  // where the blender sampled the motion
        frames.insert(direct.frame);
        ASSERT_TRUE(played->Evaluate());
        const auto& expected = played->GetWorldMatrices();
        const auto& actual = blended->GetWorldMatrices();
        // Checked before the loop, which indexes both arrays by the same bone number.
        ASSERT_EQ(actual.size(), sample::FrameNames().size());
        for (std::size_t bone = 0; bone < actual.size(); ++bone)
            ASSERT_TRUE(Near(actual[bone], expected[bone])) << "frame " << direct.frame << " bone " << bone;
    }
    EXPECT_EQ(frames.size(), 30u) << "every frame of the loop was visited";
}

TEST_F(Sample, UpperBodyLayerReplacesExactlyItsBones) {
    const std::vector<std::string> names = sample::FrameNames();
    const std::set<std::string> upper = {"Chest",         "Neck",          "Head",     "LeftShoulder",
                                         "LeftUpperArm",  "LeftLowerArm",  "LeftHand", "RightShoulder",
                                         "RightUpperArm", "RightLowerArm", "RightHand"};
    library->AddDummySet("Upper Body");
    DummySet* mask = library->GetDummySet(1);
    ASSERT_NE(mask, nullptr);
    // Every bone is set explicitly, on or off, so the mask does not depend on what a new dummy set
    // starts with.
    for (std::size_t bone = 0; bone < names.size(); ++bone)
        mask->SetMatrixActive(static_cast<int>(bone), upper.count(names[bone]) > 0);
    blender->AddInstruction(Group(0, 0, 0));
    // The walk covers dummy set 0 at priority 0, and the wave covers only the mask, set 1, at
    // priority 5. On the masked bones the higher priority must win outright, with no share of the
    // walk left.
    blender->AddInstruction(Group(1, 1, 5));
    MotionSet* walk = library->GetMotion(0);
    MotionSet* wave = library->GetMotion(1);

    for (int step = 0; step < 50; ++step) {  // the whole wave
        env.engine.BeginFrame(40);
        for (std::size_t bone = 0; bone < names.size(); ++bone) {
            const int i = static_cast<int>(bone);
            // Must come before the expected value is read: the first request of a frame advances
            // both instructions and moves their motions, and GetCurrentFrame below depends on
            // that.
            const D3DXMATRIX actual = blender->GetMatrix(i);
            MotionSet* source = upper.count(names[bone]) ? wave : walk;
            const D3DXMATRIX expected = source->GetInterpolateSet()->GetMatrixFromTime(source->GetCurrentFrame(), i);
            ASSERT_TRUE(Near(actual, expected)) << "step " << step << " bone " << names[bone];
        }
    }
}
