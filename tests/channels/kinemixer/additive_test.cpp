// Additive instructions on the bundled sample: the lean (the spine alone
// bends, authored from an upright first frame) added on top of the walk.
// Two blenders play the same library on the same ticks, one without the
// lean, so every answer of the leaned one is checked against the plain one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "examples/sample/sample.h"
#include "tests/channels/kinemixer/kinemixer_test_util.h"

using namespace kinemixer_test;
namespace sample = velmora::sample;

namespace {

const std::string kSample = VELMORA_SOURCE_DIR "/examples/sample/";

bool Same(const D3DXMATRIX& a, const D3DXMATRIX& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

D3DXQUATERNION RotationOf(const D3DXMATRIX& m) {
    D3DXVECTOR3 scale, translation;
    D3DXQUATERNION rotation;
    D3DXMatrixDecompose(&scale, &rotation, &translation, &m);
    return rotation;
}

// The angle of the rotation that takes a to b, from the axis part of
// conj(a) * b (an arc cosine of their dot product would lose small angles).
double AngleBetween(const D3DXQUATERNION& a, const D3DXQUATERNION& b) {
    const double aw = a.w, ax = -a.x, ay = -a.y, az = -a.z, bw = b.w, bx = b.x, by = b.y, bz = b.z;
    const double w = aw * bw - ax * bx - ay * by - az * bz;
    const double x = aw * bx + ax * bw + ay * bz - az * by;
    const double y = aw * by - ax * bz + ay * bw + az * bx;
    const double z = aw * bz + ax * by - ay * bx + az * bw;
    return 2.0 * std::atan2(std::sqrt(x * x + y * y + z * z), std::fabs(w));
}

// q's rotation, its angle scaled by `weight` about the same axis.
D3DXQUATERNION Scaled(const D3DXQUATERNION& q, float weight) {
    const D3DXQUATERNION positive = q.w < 0 ? D3DXQUATERNION(-q.x, -q.y, -q.z, -q.w) : q;
    const float sine = std::sqrt(positive.x * positive.x + positive.y * positive.y + positive.z * positive.z);
    if (sine == 0.0f) return D3DXQUATERNION();
    const D3DXVECTOR3 axis(positive.x / sine, positive.y / sine, positive.z / sine);
    D3DXQUATERNION out;
    D3DXQuaternionRotationAxis(&out, &axis, weight * 2.0f * std::atan2(sine, positive.w));
    return out;
}

// `blended` with its rotation followed by `delta` (about the parent's axes)
// or, with `first`, preceded by it; scale and translation kept.
D3DXMATRIX Turned(const D3DXMATRIX& blended, const D3DXQUATERNION& delta, bool first = false) {
    D3DXVECTOR3 scale, translation;
    D3DXQUATERNION rotation;
    D3DXMatrixDecompose(&scale, &rotation, &translation, &blended);
    const D3DXMATRIX turn = [&] {
        D3DXMATRIX m;
        D3DXMatrixRotationQuaternion(&m, &delta);
        return m;
    }();
    D3DXMATRIX r;
    D3DXMatrixRotationQuaternion(&r, &rotation);
    const D3DXMATRIX rotated = first ? turn * r : r * turn;
    D3DXQUATERNION q;
    D3DXQuaternionRotationMatrix(&q, &rotated);
    D3DXMATRIX out;
    D3DXMatrixTransformation(&out, nullptr, nullptr, &scale, nullptr, &q, &translation);
    return out;
}

class Additive : public ::testing::Test {
protected:
    enum Motion { kWalk, kLean, kIdle };

    void SetUp() override {
        library = env.NewLibrary();
        ASSERT_TRUE(library->SetReferenceSet((kSample + "character.x").c_str()));
        for (const char* file : {"walk.x", "lean.x", "idle.x"})
            ASSERT_TRUE(library->AddNewMotionFromXFile((kSample + file).c_str(), -1)) << file;
        walk = Group(kWalk, true);
        lean = Group(kLean, false);
        plain = NewBlender();
        leaned = NewBlender();
        bones = static_cast<int>(sample::FrameNames().size());
        for (int b = 0; b < bones; ++b)
            if (sample::FrameNames()[static_cast<std::size_t>(b)] == "Spine") spine = b;
        ASSERT_GE(spine, 0);
    }

    Zyn_Kinemixer* NewBlender() {
        auto* blender = static_cast<Zyn_Kinemixer*>(env.engine.CreateChannelOfType(kKinemixerType, 0, 0));
        EXPECT_NE(blender, nullptr);
        EXPECT_TRUE(blender->SetChild(library, 1, 0));
        return blender;
    }

    int Group(int motion, bool looping, int dummySet = 0) {
        EXPECT_TRUE(library->AddNewMotionDummyGroup(motion, dummySet));
        const int index = library->GetMotionDummyGroupCount() - 1;
        library->GetMotionDummyGroup(index)->SetLooping(looping);
        return index;
    }

    MotionInstruction* Instruction(Zyn_Kinemixer* blender, int group) {
        for (int i = 0; i < blender->GetInstructionCount(); ++i)
            if (blender->GetInstruction(i)->GetMotionDummyGroupIndex() == group) return blender->GetInstruction(i);
        return nullptr;
    }

    // The rotation additive play of `motion` gives bone b at `frame` from
    // `reference`: the one that follows the reference rotation to the frame's.
    D3DXQUATERNION Delta(int motion, int b, float frame, float reference) {
        Zyn_DX8_MatrixInterpolateSet* set = library->GetMotion(motion)->GetInterpolateSet();
        set->GetMatrixFromTime(reference, b);
        D3DXQUATERNION from = set->GetCurrentSlerpQuaterion(b), inverse, delta;
        set->GetMatrixFromTime(frame, b);
        const D3DXQUATERNION to = set->GetCurrentSlerpQuaterion(b);
        D3DXQuaternionInverse(&inverse, &from);
        D3DXQuaternionMultiply(&delta, &inverse, &to);
        return delta;
    }

    // Every bone of both blenders in one rendered frame of 40 ms.
    void Frame(std::vector<D3DXMATRIX>& without, std::vector<D3DXMATRIX>& with) {
        env.engine.BeginFrame(40);
        without.resize(static_cast<std::size_t>(bones));
        with.resize(static_cast<std::size_t>(bones));
        for (int b = 0; b < bones; ++b) {
            without[static_cast<std::size_t>(b)] = plain->GetMatrix(b);
            with[static_cast<std::size_t>(b)] = leaned->GetMatrix(b);
        }
    }

    TestEngine env;
    Zyn_Kinebank* library = nullptr;
    Zyn_Kinemixer *plain = nullptr, *leaned = nullptr;
    int walk = -1, lean = -1, bones = 0, spine = -1;
};

}  // namespace

// The spine is the walk's turned by the lean's delta about the spine's
// parent axes, the angle scaled by the weight; every other bone is the
// walk's to the bit. The lean's first frame is upright: the delta grows from
// nothing as the lean plays.
TEST_F(Additive, LeanOnTheWalkTurnsTheSpineAloneByTheWeightedDelta) {
    for (const float weight : {1.0f, 0.5f, 2.0f}) {
        SCOPED_TRACE("weight " + std::to_string(weight));
        plain->SetMotionCommand(walk);
        leaned->SetMotionCommand(walk);
        leaned->AddAdditiveInstruction(lean, 0.0f, 0.0f);
        leaned->SetInstructionBlendingModifier(lean, weight);
        ASSERT_TRUE(leaned->GetInstruction(1) && leaned->GetInstruction(1)->IsAdditive());
        std::vector<D3DXMATRIX> without, with;
        double largest = 0;
        for (int step = 0; step < 60; ++step) {
            Frame(without, with);
            const float frame = leaned->GetAnimationCurrentFrame(lean);
            const D3DXQUATERNION delta = Delta(kLean, spine, frame, 0.0f);
            for (int b = 0; b < bones; ++b) {
                const auto k = static_cast<std::size_t>(b);
                if (b != spine) {
                    ASSERT_TRUE(Same(with[k], without[k])) << "step " << step << " bone " << b;
                    continue;
                }
                ASSERT_TRUE(Near(with[k], Turned(without[k], Scaled(delta, weight)), 2e-6f)) << "step " << step;
                const double angle = AngleBetween(RotationOf(without[k]), RotationOf(with[k]));
                EXPECT_NEAR(angle, weight * AngleBetween(D3DXQUATERNION(), delta), 2e-5) << "step " << step;
                largest = std::max(largest, angle);
                // The other order of the product is another pose: the test tells them apart.
                if (angle > 0.05) {
                    ASSERT_FALSE(Near(with[k], Turned(without[k], Scaled(delta, weight), true), 1e-4f));
                }
            }
        }
        EXPECT_GT(largest, 0.1 * weight) << "the lean was seen";
    }
}

// Where the delta is nothing, or does not reach a bone, the leaned blender
// answers as the plain one to the bit.
TEST_F(Additive, NoDeltaLeavesEveryBoneAsTheBlendMadeIt) {
    library->AddDummySet("No Spine");
    const int noSpine = library->GetDummySetCount() - 1;
    library->GetDummySet(noSpine)->SetMatrixActive(spine, false);
    const int masked = Group(kLean, false, noSpine);
    struct Case {
        const char* what;
        int group;
        float weight, reference;
        int pausedAt;  // -1: plays
    } cases[] = {
        {"weight 0", lean, 0.0f, 0.0f, -1},
        {"the spine masked out", masked, 1.0f, 0.0f, -1},
        {"paused at its reference frame", lean, 1.0f, 37.0f, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plain->SetMotionCommand(walk);
        leaned->SetMotionCommand(walk);
        leaned->AddAdditiveInstruction(c.group, c.reference, 0.0f);
        leaned->SetInstructionBlendingModifier(c.group, c.weight);
        if (c.pausedAt >= 0) {
            leaned->GoToFrame(c.group, c.pausedAt);
            Instruction(leaned, c.group)->SetPlaying(false);
        }
        std::vector<D3DXMATRIX> without, with;
        for (int step = 0; step < 40; ++step) {
            Frame(without, with);
            for (std::size_t b = 0; b < without.size(); ++b)
                ASSERT_TRUE(Same(with[b], without[b])) << "step " << step << " bone " << b;
        }
    }
}

// With a reference frame other than the first, the delta is measured from
// it: paused at the first (upright) frame, a lean referred to its frame 37
// (well bent) straightens the spine by that bend, the other way.
TEST_F(Additive, ReferenceFrameIsWhereTheDeltaIsMeasuredFrom) {
    plain->SetMotionCommand(walk);
    leaned->SetMotionCommand(walk);
    leaned->AddAdditiveInstruction(lean, 37.0f, 0.0f);
    Instruction(leaned, lean)->SetPlaying(false);
    std::vector<D3DXMATRIX> without, with;
    Frame(without, with);
    const D3DXQUATERNION delta = Delta(kLean, spine, 0.0f, 37.0f);
    const auto k = static_cast<std::size_t>(spine);
    EXPECT_TRUE(Near(with[k], Turned(without[k], delta), 2e-6f));
    EXPECT_GT(AngleBetween(D3DXQUATERNION(), delta), 0.2);
}

// Two additive layers follow each other in instruction order: the idle's
// sway (about Z) after the lean (about an axis between X and Z), which do
// not commute.
TEST_F(Additive, LayersAddInInstructionOrder) {
    const int idle = Group(kIdle, true);
    plain->SetMotionCommand(walk);
    leaned->SetMotionCommand(walk);
    leaned->AddAdditiveInstruction(lean, 0.0f, 0.0f);
    leaned->AddAdditiveInstruction(idle, 0.0f, 0.0f);
    std::vector<D3DXMATRIX> without, with;
    for (int step = 0; step < 20; ++step) Frame(without, with);
    const D3DXQUATERNION first = Delta(kLean, spine, leaned->GetAnimationCurrentFrame(lean), 0.0f);
    const D3DXQUATERNION second = Delta(kIdle, spine, leaned->GetAnimationCurrentFrame(idle), 0.0f);
    const auto k = static_cast<std::size_t>(spine);
    EXPECT_TRUE(Near(with[k], Turned(Turned(without[k], first), second), 2e-6f));
    EXPECT_FALSE(Near(with[k], Turned(Turned(without[k], second), first), 1e-5f));
}

// Additive instructions alone: every bone starts from the reference pose.
TEST_F(Additive, AloneItAddsOnTheReferencePose) {
    leaned->AddAdditiveInstruction(lean, 0.0f, 0.0f);
    std::vector<D3DXMATRIX> without, with;
    for (int step = 0; step < 30; ++step) Frame(without, with);
    ReferenceSet* reference = library->GetReferenceSet();
    const D3DXQUATERNION delta = Delta(kLean, spine, leaned->GetAnimationCurrentFrame(lean), 0.0f);
    for (int b = 0; b < bones; ++b) {
        const D3DXMATRIX rest = reference->GetMatrix(b);
        if (b == spine) {
            EXPECT_TRUE(Near(with[static_cast<std::size_t>(b)], Turned(rest, delta), 2e-6f));
        } else {
            EXPECT_TRUE(Same(with[static_cast<std::size_t>(b)], rest)) << "bone " << b;
        }
    }
}

// The frame's pose and the bone-by-bone path (which a frame takes after a
// second change within it) give the same answers, and a change of the
// additive layers within a frame is seen at the next call.
TEST_F(Additive, PoseAndBoneByBoneAgreeAndChangesAreSeen) {
    const int idle = Group(kIdle, true);
    leaned->SetMotionCommand(walk);
    leaned->AddAdditiveInstruction(lean, 0.0f, 0.0f);
    leaned->AddAdditiveInstruction(idle, 5.0f, 0.0f);
    leaned->SetInstructionBlendingModifier(idle, 0.7f);
    for (int step = 0; step < 25; ++step) {
        env.engine.BeginFrame(40);
        std::vector<D3DXMATRIX> pose;
        for (int b = 0; b < bones; ++b) pose.push_back(leaned->GetMatrix(b));
        // Two changes that change nothing: the rest of the frame goes bone by bone.
        for (int change = 0; change < 2; ++change) {
            leaned->SetInstructionBlendingModifier(walk, 1.0f);
            leaned->GetMatrix(0);
        }
        leaned->SetInstructionBlendingModifier(walk, 1.0f);
        for (int b = 0; b < bones; ++b)
            ASSERT_TRUE(Near(leaned->GetMatrix(b), pose[static_cast<std::size_t>(b)], 1e-6f))
                << "step " << step << " bone " << b;
    }
    env.engine.BeginFrame(40);
    const D3DXMATRIX before = leaned->GetMatrix(spine);
    leaned->RemoveInstructionInstantly(lean);
    leaned->RemoveInstructionInstantly(idle);
    const D3DXMATRIX after = leaned->GetMatrix(spine);
    const D3DXMATRIX walking =
        library->GetMotion(kWalk)->GetInterpolateSet()->GetMatrixFromTime(leaned->GetAnimationCurrentFrame(walk), spine);
    EXPECT_FALSE(Near(before, walking, 1e-3f));
    EXPECT_TRUE(Near(after, walking));
}

TEST_F(Additive, AddAdditiveInstructionRefusesAsAddInstructionDoes) {
    leaned->AddAdditiveInstruction(lean, 0.0f, 0.0f);
    leaned->AddAdditiveInstruction(lean, 3.0f, 0.0f);  // the group plays already
    leaned->AddInstruction(lean);
    leaned->AddAdditiveInstruction(99, 0.0f, 0.0f);  // no such group
    ASSERT_EQ(leaned->GetInstructionCount(), 1);
    MotionInstruction* instruction = leaned->GetInstruction(0);
    EXPECT_TRUE(instruction->IsAdditive());
    EXPECT_EQ(instruction->GetReferenceFrame(), 0.0f);
    EXPECT_FALSE(instruction->IsFadingOut());
    // A fade-in as AddTimedInstruction starts it; a plain start has full weight.
    leaned->AddAdditiveInstruction(walk, 0.0f, 1000.0f);
    env.engine.BeginFrame(40);
    leaned->GetMatrix(0);
    EXPECT_NEAR(Instruction(leaned, walk)->GetWeight(), 1.0f / 25.0f, 1e-6f);
    EXPECT_EQ(Instruction(leaned, lean)->GetWeight(), 1.0f);
}
