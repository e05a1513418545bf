// The blend of one bone: weights within a priority, layering across
// priorities, masks and matrices a motion lacks, the reference pose; and
// the frame pass that advances and removes instructions once per frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/channels/kinemixer/kinemixer_test_util.h"

using namespace kinemixer_test;

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<Pose> All(const Pose& pose) { return std::vector<Pose>(Rig::kBones, pose); }

Pose Mix(const Pose& a, const Pose& b, float t) {
    Pose p;
    p.translation = {a.translation.x + t * (b.translation.x - a.translation.x),
                     a.translation.y + t * (b.translation.y - a.translation.y),
                     a.translation.z + t * (b.translation.z - a.translation.z)};
    p.scale = {a.scale.x + t * (b.scale.x - a.scale.x), a.scale.y + t * (b.scale.y - a.scale.y),
               a.scale.z + t * (b.scale.z - a.scale.z)};
    D3DXQuaternionSlerp(&p.rotation, &a.rotation, &b.rotation, t);
    return p;
}

struct Player {
    Pose pose;
    int priority;
    float weight;
};

class Blend : public ::testing::Test {
protected:
    // Starts one instruction per player, in order, at its weight.
    void Play(const std::vector<Player>& players) {
        for (const Player& p : players) {
            const int group = rig.PoseGroup(All(p.pose), p.priority);
            rig.blender->AddInstruction(group);
            rig.blender->SetInstructionBlendingModifier(group, p.weight);
        }
    }
    D3DXMATRIX Reference(int bone) { return rig.library->GetReferenceSet()->GetMatrix(bone); }

    Rig rig;
};

}  // namespace

TEST_F(Blend, WeightsWithinAndAcrossPriorities) {
    const Pose a = TurnedZ(0, 1), b = TurnedZ(kPi / 2, 5);
    Pose scaled = Moved(2, 2);
    scaled.scale = {2, 3, 4};
    struct Case {
        const char* what;
        std::vector<Player> players;
        Pose expected;
    } cases[] = {
        {"one at 0.3: its own pose", {{b, 0, 0.3f}}, b},
        {"one at 2: its own pose", {{scaled, 3, 2.0f}}, scaled},
        {"equal priority 1 and 3: 0.75 towards the heavier", {{b, 2, 3}, {a, 2, 1}}, Mix(a, b, 0.75f)},
        // The level of weights 1 and 3 weighs 2 over the level below it.
        {"level weight is the half-sum", {{scaled, 0, 1}, {a, 2, 1}, {b, 2, 3}}, Mix(scaled, Mix(a, b, 0.75f), 2.0f)},
        {"priority 5 at 0.25 over priority 0", {{a, 0, 1}, {b, 5, 0.25f}}, Mix(a, b, 0.25f)},
        {"priority 5 at 1 hides priority 0", {{a, 0, 0.25f}, {b, 5, 1}}, b},
        {"priority 5 at 0 leaves priority 0", {{a, 0, 1}, {b, 5, 0}}, a},
        {"order of adding does not matter", {{b, 5, 0.25f}, {a, 0, 1}}, Mix(a, b, 0.25f)},
        {"zero weight within a level", {{a, 1, 0}, {b, 1, 1}}, b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.blender->SetMotionCommand(-1);
        rig.blender->RemoveInstructionInstantly(-1);
        Play(c.players);
        for (int bone = 0; bone < Rig::kBones; ++bone)
            EXPECT_TRUE(Near(rig.blender->GetMatrix(bone), c.expected.Matrix()));
    }
}

TEST_F(Blend, ThreeEqualWeightsGiveAQuarterAQuarterAndAHalf) {
    const Pose poses[] = {Moved(4), Moved(0, 8), Moved(0, 0, 16)};
    Play({{poses[0], 1, 1}, {poses[1], 1, 1}, {poses[2], 1, 1}});
    // Which of the equal records gets the half is not fixed.
    const D3DXMATRIX result = rig.blender->GetMatrix(0);
    const float shares[] = {result._41 / 4, result._42 / 8, result._43 / 16};
    std::vector<float> sorted(std::begin(shares), std::end(shares));
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[0], 0.25f, 1e-6f);
    EXPECT_NEAR(sorted[1], 0.25f, 1e-6f);
    EXPECT_NEAR(sorted[2], 0.5f, 1e-6f);
}

TEST_F(Blend, MasksAndMissingMatricesDropContributions) {
    const Pose a = Moved(7), b = Moved(0, 9);
    const int masked = rig.Mask({1, 2});
    rig.blender->AddInstruction(rig.PoseGroup(All(a), 0));
    rig.blender->AddInstruction(rig.PoseGroup({b, b, b}, 5, masked));  // no matrix for bone 3
    EXPECT_TRUE(Near(rig.blender->GetMatrix(0), b.Matrix()));
    EXPECT_TRUE(Near(rig.blender->GetMatrix(1), a.Matrix())) << "masked out";
    EXPECT_TRUE(Near(rig.blender->GetMatrix(3), a.Matrix())) << "not in the motion";

    // Nothing animates bone 2 or 3 now: the reference pose.
    rig.blender->RemoveInstructionInstantly(0);
    EXPECT_TRUE(Near(rig.blender->GetMatrix(2), Reference(2)));
    EXPECT_TRUE(Near(rig.blender->GetMatrix(3), Reference(3)));
    // A dummy set that is gone drops the group everywhere.
    rig.library->RemoveDummySet(masked);
    EXPECT_TRUE(Near(rig.blender->GetMatrix(0), Reference(0)));
}

TEST_F(Blend, WeightsThatSumToZeroGiveTheReferencePose) {
    Play({{Moved(7), 0, 0}, {Moved(0, 9), 5, 0}});
    EXPECT_TRUE(Near(rig.blender->GetMatrix(1), Reference(1)));
    // The next bone starts with nothing left over from the last.
    rig.blender->SetInstructionBlendingModifier(0, 1);
    EXPECT_TRUE(Near(rig.blender->GetMatrix(2), Moved(7).Matrix()));
}

TEST_F(Blend, WithoutLibraryOrReferenceSet) {
    const int group = rig.FileGroup(0, 50, true);
    rig.blender->AddInstruction(group);
    ASSERT_TRUE(rig.blender->SetChild(nullptr, 1, 0));
    EXPECT_EQ(rig.Frame(40), D3DXMATRIX()) << "fallbackMatrix is the identity";
    ASSERT_TRUE(rig.blender->SetChild(rig.library, 1, 0));
    EXPECT_EQ(rig.blender->GetAnimationCurrentFrame(group), 0.0f) << "no time passes without a library";

    // A library without reference set and nothing to blend: the identity.
    Zyn_Kinebank* bare = rig.env.NewLibrary();
    ASSERT_TRUE(rig.blender->SetChild(bare, 1, 0));
    EXPECT_EQ(rig.Frame(40), D3DXMATRIX());
}

// Motion matrices that cannot be decomposed, weights that extrapolate out of
// the finite numbers, and weights of opposite sign that cancel in a merge
// give finite matrices.
TEST_F(Blend, DegenerateInputStaysFinite) {
    Pose flat = Moved(3);
    flat.scale = {0, 0, 0};
    const Pose far = Moved(3e38f);
    struct Case {
        const char* what;
        std::vector<Player> players;
    } cases[] = {{"zero scale", {{flat, 0, 1}}},
                 {"zero scale under a level", {{flat, 0, 1}, {Moved(1), 1, 0.5f}}},
                 {"extrapolated past the floats", {{Moved(-3e38f), 0, 1}, {far, 1, 1e6f}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.blender->SetMotionCommand(-1);
        rig.blender->RemoveInstructionInstantly(-1);
        Play(c.players);
        const D3DXMATRIX m = rig.blender->GetMatrix(1);
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isfinite(m.m[r][k])) << r << k;
    }
}

TEST_F(Blend, OnlyTheFirstCallOfAFrameAdvances) {
    const int group = rig.FileGroup(0, 1000, true);
    rig.blender->AddInstruction(group);
    rig.env.engine.BeginFrame(40);
    for (int bone = 0; bone < Rig::kBones; ++bone) rig.blender->GetMatrix(bone);
    rig.blender->GetMatrix(0);
    EXPECT_EQ(rig.blender->GetAnimationCurrentFrame(group), 1.0f);
    rig.Frame(80);
    EXPECT_EQ(rig.blender->GetAnimationCurrentFrame(group), 3.0f);
}

TEST_F(Blend, TimeScaleFactor) {
    struct Case {
        float factor;
        std::uint32_t milliseconds;
        float frame;  // from frame 10
        float stored;
    } cases[] = {{2000, 1, 35, 1000}, {1000, 1, 35, 1000}, {0.5f, 80, 11, 0.5f},
                 {0, 40, 10, 0},      {-1, 40, 9, -1},     {kNaN, 40, 10, kNaN}};
    auto* scale = static_cast<Zyn_DX8_ValueChannel*>(rig.env.engine.CreateChannelOfType(dx8::kValueChannelType, 0, 0));
    ASSERT_TRUE(rig.blender->SetChild(scale, 0, 0));
    const int group = rig.FileGroup(0, 1000, true);
    rig.blender->AddInstruction(group);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        rig.blender->GoToFrame(group, 10);
        scale->SetValue(c.factor);
        rig.Frame(c.milliseconds);
        EXPECT_EQ(rig.blender->GetAnimationCurrentFrame(group), c.frame);
        if (std::isnan(c.stored)) {
            EXPECT_TRUE(std::isnan(scale->GetValue()));
        } else {
            EXPECT_EQ(scale->GetValue(), c.stored);
        }
    }
}

// An instruction that finishes in the frame pass is removed at once and
// contributes nothing; the one that moves up into its place is advanced in
// the same pass; a paused one is neither advanced nor removed but blends.
TEST_F(Blend, FramePassRemovesFinishedInstructionsAndAdvancesTheRest) {
    const int ending = rig.FileGroup(0, 50, false);
    const int next = rig.PoseGroup(All(Moved(6)), 0);
    const int paused = rig.PoseGroup(All(Moved(0, 6)), 0);
    rig.blender->AddInstruction(ending);
    rig.blender->AddInstruction(next);
    rig.blender->AddInstruction(paused);
    rig.blender->GoToFrame(ending, 48);
    rig.blender->GetInstruction(2)->SetPlaying(false);
    rig.blender->TimedInstructionRemoval(paused, 0);
    const D3DXMATRIX result = rig.Frame(40, 1);
    EXPECT_FALSE(rig.blender->IsInstructionActive(ending));
    ASSERT_EQ(rig.blender->GetInstructionCount(), 2);
    EXPECT_EQ(rig.blender->GetAnimationCurrentFrame(next), 1.0f);
    EXPECT_TRUE(rig.blender->IsInstructionActive(paused)) << "paused: its zero-length fade-out waits";
    EXPECT_EQ(rig.blender->GetAnimationCurrentFrame(paused), 0.0f);
    EXPECT_TRUE(Near(result, Moved(6).Matrix())) << "the paused one weighs 0, the ended one is gone";
}

// Frames far out of range and time scales that are not finite neither hang
// nor give anything but finite matrices.
TEST_F(Blend, ExtremeTimesStayFinite) {
    auto* scale = static_cast<Zyn_DX8_ValueChannel*>(rig.env.engine.CreateChannelOfType(dx8::kValueChannelType, 0, 0));
    ASSERT_TRUE(rig.blender->SetChild(scale, 0, 0));
    const int looping = rig.FileGroup(0, 50, true, 10, 40);
    const int live = rig.PoseGroup(All(Moved(1)), 0);
    rig.blender->AddInstruction(looping);
    rig.blender->AddTimedInstruction(live, 1000);
    struct Case {
        float factor;
        std::uint32_t milliseconds;
    } cases[] = {{1000, 0xFFFFFFFFu}, {1000, 0xFFFFFFFFu}, {1, 40}, {kInf, 40}, {-kInf, 40}, {kNaN, 40}, {-kInf, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.factor << " x " << c.milliseconds);
        scale->SetValue(c.factor);
        rig.env.engine.BeginFrame(c.milliseconds);
        for (int bone = 0; bone < Rig::kBones; ++bone) {
            const D3DXMATRIX m = rig.blender->GetMatrix(bone);
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 4; ++k) ASSERT_TRUE(std::isfinite(m.m[r][k]));
        }
        for (int i = 0; i < rig.blender->GetInstructionCount(); ++i) {
            MotionInstruction* instruction = rig.blender->GetInstruction(i);
            instruction->ApplyFrameToMotion();
            EXPECT_TRUE(std::isfinite(instruction->GetWeight()));
        }
    }
}
