// Instruction arithmetic: frame steps, fades, the end of play and looping,
// driven by AdvanceTime on instructions of a real blender and library.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/channels/kinemixer/kinemixer_test_util.h"

using namespace kinemixer_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class Instruction : public ::testing::Test {
protected:
    // An instruction started by the blender for a group of `length` frames.
    MotionInstruction* Start(float length, bool looping, float loopStart = -1.0f, float loopEnd = -1.0f) {
        const int group = rig.FileGroup(0, length, looping, loopStart, loopEnd);
        rig.blender->SetMotionCommand(group);
        return rig.Instruction(group);
    }
    // Weight with the motion at the instruction's frame, as the blend asks.
    static float Weight(MotionInstruction* instruction) {
        instruction->ApplyFrameToMotion();
        return instruction->GetWeight();
    }

    Rig rig;
};

}  // namespace

TEST_F(Instruction, StartsAtFrameZeroAtFullWeight) {
    MotionInstruction* instruction = Start(50, false);
    ASSERT_NE(instruction, nullptr);
    EXPECT_EQ(instruction->GetCurrentFrame(), 0.0f);
    EXPECT_TRUE(instruction->IsPlaying());
    EXPECT_FALSE(instruction->IsFinished());
    EXPECT_FALSE(instruction->IsFadingOut());
    EXPECT_EQ(Weight(instruction), 1.0f);
}

TEST_F(Instruction, FramesStepBySpeed) {
    struct Case {
        float speed;
        float milliseconds;
        float frame;
    } cases[] = {{1, 40, 21}, {2, 40, 22}, {-1, 40, 19}, {0.5f, 80, 21}, {0, 40, 20}, {kNaN, 40, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        MotionInstruction* instruction = Start(50, false);
        instruction->GoToFrame(20);
        instruction->SetTimingModifier(c.speed);
        instruction->AdvanceTime(c.milliseconds);
        EXPECT_EQ(instruction->GetCurrentFrame(), c.frame);
        EXPECT_FALSE(instruction->IsFinished());
    }
}

TEST_F(Instruction, FadeInRisesOverItsFramesAndClears) {
    const int group = rig.FileGroup(0, 1000, false);
    rig.blender->AddTimedInstruction(group, 1000);  // 25 frames
    MotionInstruction* instruction = rig.Instruction(group);
    for (int advance = 0; advance <= 26; ++advance) {
        SCOPED_TRACE(advance);
        EXPECT_NEAR(Weight(instruction), std::min(advance, 25) / 25.0f, 1e-6f);
        instruction->AdvanceTime(40);
    }
}

TEST_F(Instruction, FadeOutFinishesOnlyOnceItsFramesRunBelowZero) {
    MotionInstruction* instruction = Start(1000, false);
    instruction->StartFadeOut(1000);  // 25 frames
    for (int advance = 0; advance < 25; ++advance) {
        EXPECT_FLOAT_EQ(Weight(instruction), (25 - advance) / 25.0f) << advance;
        EXPECT_TRUE(instruction->IsFadingOut());
        instruction->AdvanceTime(40);
    }
    // Exactly 0 frames left: still playing, at weight 0.
    EXPECT_TRUE(instruction->IsPlaying());
    EXPECT_FALSE(instruction->IsFinished());
    EXPECT_EQ(Weight(instruction), 0.0f);
    instruction->AdvanceTime(40);
    EXPECT_TRUE(instruction->IsFinished());
    EXPECT_FALSE(instruction->IsPlaying());
    EXPECT_FALSE(instruction->IsFadingOut());
}

// Fades of no length (0 ms, or a length that is no number) are over at
// once: a fade-in is complete, a fade-out done and the instruction finishes
// on its next advance even when time stands still. Endless fades never get
// anywhere. No weight is ever NaN.
TEST_F(Instruction, FadesOfNoLengthOrEndlessGiveFiniteWeights) {
    struct Case {
        bool fadeIn;
        float milliseconds;
        float weight;         // before any advance
        bool finishesAtOnce;  // on an advance of 0 ms
    } cases[] = {{true, 0, 1, false},    {true, kNaN, 1, false},  {true, kInf, 0, false}, {false, 0, 0, true},
                 {false, kNaN, 0, true}, {false, kInf, 1, false}, {false, -0.0f, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.fadeIn ? "fade-in " : "fade-out ") << c.milliseconds);
        MotionInstruction* instruction = Start(1000, false);
        if (c.fadeIn) instruction->StartFadeIn(c.milliseconds);
        else instruction->StartFadeOut(c.milliseconds);
        EXPECT_EQ(Weight(instruction), c.weight);
        instruction->AdvanceTime(0);
        EXPECT_EQ(instruction->IsFinished(), c.finishesAtOnce);
        if (!c.finishesAtOnce) {
            EXPECT_EQ(Weight(instruction), c.weight);
        }
    }
}

TEST_F(Instruction, PlayEndsAtLengthMinusOneOrBelowZero) {
    struct Case {
        int from;
        float speed;
        float milliseconds;
        bool finished;
    } cases[] = {{47, 1, 40, false}, {48, 1, 40, true}, {47, 1, 120, true}, {1, -1, 40, false}, {0, -1, 20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " speed " << c.speed);
        MotionInstruction* instruction = Start(50, false);
        instruction->GoToFrame(c.from);
        instruction->SetTimingModifier(c.speed);
        instruction->AdvanceTime(c.milliseconds);
        EXPECT_EQ(instruction->IsFinished(), c.finished);
        EXPECT_EQ(instruction->IsPlaying(), !c.finished);
    }
}

TEST_F(Instruction, LoopingWrapsByOneLoopLength) {
    // Loop points 10 and 40 of a 50-frame motion.
    MotionInstruction* instruction = Start(50, true, 10, 40);
    instruction->GoToFrame(38);
    instruction->AdvanceTime(200);  // 5 frames
    EXPECT_EQ(instruction->GetCurrentFrame(), 13.0f);
    // After the first wrap backwards play wraps below the loop start.
    instruction->GoToFrame(11);
    instruction->SetTimingModifier(-1);
    instruction->AdvanceTime(120);
    EXPECT_EQ(instruction->GetCurrentFrame(), 38.0f);
    // An advance longer than the loop wraps once, not by a modulo.
    instruction->SetTimingModifier(1);
    instruction->AdvanceTime(40 * 70);
    EXPECT_EQ(instruction->GetCurrentFrame(), 78.0f);
    EXPECT_FALSE(instruction->IsFinished());

    // Before the first wrap: backwards through the lead-in and below 0,
    // never wrapped and never finished.
    rig.blender->SetMotionCommand(0);
    instruction = rig.Instruction(0);
    instruction->GoToFrame(12);
    instruction->SetTimingModifier(-1);
    for (int i = 0; i < 15; ++i) instruction->AdvanceTime(40);
    EXPECT_EQ(instruction->GetCurrentFrame(), -3.0f);
    EXPECT_FALSE(instruction->IsFinished());

    // Without loop points: the loop is the whole motion.
    instruction = Start(50, true);
    instruction->GoToFrame(48);
    instruction->AdvanceTime(200);
    EXPECT_EQ(instruction->GetCurrentFrame(), 3.0f);
}

TEST_F(Instruction, StopLoopingPlaysOutPastTheLoopEnd) {
    MotionInstruction* instruction = Start(50, true, 10, 40);
    instruction->GoToFrame(38);
    instruction->StopLooping();
    EXPECT_FALSE(instruction->IsFadingOut());
    instruction->AdvanceTime(200);
    EXPECT_EQ(instruction->GetCurrentFrame(), 43.0f);
    EXPECT_TRUE(instruction->IsFadingOut()) << "past the loop end counts as fading out";
    EXPECT_FALSE(instruction->IsFinished());
    instruction->AdvanceTime(240);
    EXPECT_TRUE(instruction->IsFinished());
}

TEST_F(Instruction, FadingOutPastTheLoopEnd) {
    struct Case {
        float loopEnd;
        int frame;
        bool fadingOut;
    } cases[] = {{40, 41, true}, {40, 40, false}, {-1.00005f, 5, false}, {-0.99995f, 5, false}, {-1.0002f, 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loopEnd);
        MotionInstruction* instruction = Start(50, false, -1, c.loopEnd);
        instruction->GoToFrame(c.frame);
        EXPECT_EQ(instruction->IsFadingOut(), c.fadingOut);
    }
}

TEST_F(Instruction, BlendingModifierRefusesNegativesAndNaN) {
    MotionInstruction* instruction = Start(50, false);
    for (float value : {-0.5f, kNaN}) {
        instruction->SetBlendingModifier(value);
        EXPECT_EQ(Weight(instruction), 1.0f) << value;
    }
    instruction->SetBlendingModifier(2.0f);
    EXPECT_EQ(Weight(instruction), 2.0f);
    instruction->SetBlendingModifier(kInf);
    EXPECT_EQ(Weight(instruction), 0.0f) << "a weight that is no finite number counts as 0";
}

TEST_F(Instruction, LookupsFollowTheLibrary) {
    MotionInstruction* instruction = Start(50, false);
    instruction->GoToFrame(1000);
    EXPECT_EQ(instruction->GetCurrentFrame(), 1000.0f) << "no wrapping, no clamping";
    EXPECT_EQ(instruction->GetMotion(), rig.library->GetMotion(0));
    EXPECT_EQ(instruction->GetDummySet(), rig.library->GetDummySet(0));
    EXPECT_EQ(instruction->GetMotionDummyGroup(), rig.library->GetMotionDummyGroup(0));

    // The motion goes: frames stay, the weight is 0, the next advance ends play.
    rig.library->RemoveMotion(0);
    instruction->GoToFrame(12);
    EXPECT_EQ(instruction->GetCurrentFrame(), 1000.0f);
    EXPECT_EQ(instruction->ApplyFrameToMotion(), nullptr);
    EXPECT_EQ(instruction->GetWeight(), 0.0f);
    EXPECT_FALSE(instruction->IsFadingOut());
    instruction->AdvanceTime(40);
    EXPECT_TRUE(instruction->IsFinished());
    EXPECT_TRUE(instruction->IsPlaying()) << "a lost group or motion leaves playing as it was";

    // Unlinked library: nothing is found.
    rig.blender->SetMotionCommand(1);
    instruction = rig.Instruction(1);
    ASSERT_TRUE(rig.blender->SetChild(nullptr, 1, 0));
    EXPECT_EQ(instruction->GetMotionDummyGroup(), nullptr);
    instruction->AdvanceTime(40);
    EXPECT_TRUE(instruction->IsFinished());
}

TEST_F(Instruction, SetPlayingTrueClearsTheEnd) {
    MotionInstruction* instruction = Start(50, false);
    instruction->StartFadeOut(0);
    instruction->AdvanceTime(40);
    ASSERT_TRUE(instruction->IsFinished());
    instruction->SetPlaying(true);
    EXPECT_FALSE(instruction->IsFinished());
    EXPECT_FALSE(instruction->IsFadingOut());
    instruction->Restart();
    EXPECT_EQ(instruction->GetCurrentFrame(), 0.0f);
}
