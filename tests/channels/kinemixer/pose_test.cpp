// The blender answers a frame from one evaluation of the whole pose. Every
// answer must equal the previous bone-by-bone evaluation (the oracle in
// bench/baseline/blend_reference.h), in any order of calls and whatever
// changes between two calls of one frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/baseline/blend_reference.h"
#include "bench/baseline/pose_reference.h"
#include "tests/channels/kinemixer/kinemixer_test_util.h"

namespace {

using kinemixer_test::Near;

constexpr int kBones = 24;
constexpr float kTolerance = 1e-6f;

// Three keyframed file motions of kBones bones (random keys over 2 s, 50
// frames), a half mask, and four groups in two priorities: group 2 masked,
// group 3 playing motion 0 like group 0 but at another frame.
class PoseRig {
public:
    PoseRig() {
        library = env.NewLibrary();
        kinebank_test::LibraryRecord record;
        const auto names = kinebank_test::BoneNames(kBones);
        record.Reference(names).MotionCount(3).FileMotion("a", names).FileMotion("b", names).FileMotion("c", names);
        EXPECT_TRUE(record.LoadInto(library));
        for (int m = 0; m < 3; ++m) {
            pose_reference::FillRandomRig(*library->GetMotion(m)->GetInterpolateSet(), kBones, 20, 2.0,
                                          100 + static_cast<unsigned>(m));
            library->GetMotion(m)->length = 50.0f;
        }
        library->AddDummySet("Main Motion");
        library->AddDummySet("Half");
        for (int b = 0; b < kBones; b += 2) library->GetDummySet(1)->SetMatrixActive(b, false);
        blender = static_cast<Zyn_Kinemixer*>(env.engine.CreateChannelOfType(kKinemixerType, 0, 0));
        EXPECT_NE(blender, nullptr);
        EXPECT_TRUE(blender->SetChild(library, 1, 0));
        const int motions[] = {0, 1, 2, 0}, masks[] = {0, 0, 1, 0}, priorities[] = {0, 0, 1, 1};
        const float weights[] = {1.0f, 0.5f, 0.75f, 0.5f};
        for (int g = 0; g < 4; ++g) {
            EXPECT_TRUE(library->AddNewMotionDummyGroup(motions[g], masks[g]));
            library->GetMotionDummyGroup(g)->SetLooping(true);
            library->GetMotionDummyGroup(g)->priority = priorities[g];
            blender->AddInstruction(g);
            blender->SetInstructionBlendingModifier(g, weights[g]);
        }
        blender->GoToFrame(3, 17);
        EXPECT_EQ(blender->GetInstructionCount(), 4);
    }

    // One frame of `ms`: every bone in `order`, each answer against the
    // oracle; `between(k)` runs before the k-th request.
    void Frame(std::uint32_t ms, const std::vector<int>& order, const std::function<void(int)>& between,
               const std::string& what) {
        env.engine.BeginFrame(ms);
        for (std::size_t k = 0; k < order.size(); ++k) {
            between(static_cast<int>(k));
            const int bone = order[k];
            const D3DXMATRIX answer = blender->GetMatrix(bone);
            EXPECT_TRUE(Near(answer, blend_reference::BlendBone(*blender, bone), kTolerance))
                << what << ", frame " << frames << ", request " << k << " (bone " << bone << ")";
        }
        ++frames;
    }

    kinebank_test::TestEngine env;
    Zyn_Kinebank* library = nullptr;
    Zyn_Kinemixer* blender = nullptr;
    int frames = 0;
};

std::vector<int> InOrder() {
    std::vector<int> order(kBones + 2);  // and two bones past the skeleton
    std::iota(order.begin(), order.end(), 0);
    return order;
}

std::vector<int> Shuffled(unsigned seed) {
    std::vector<int> order = InOrder();
    order.push_back(order[3]);  // a bone asked twice
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    return order;
}

TEST(KinemixerPose, EveryOrderOfCallsAnswersAsBoneByBone) {
    PoseRig rig;
    const auto none = [](int) {};
    for (int f = 0; f < 40; ++f)
        rig.Frame(f % 2 ? 17 : 40, f % 3 ? Shuffled(static_cast<unsigned>(f)) : InOrder(), none, "plain");
    // A frame asked for no bone at all, then frames of zero milliseconds.
    rig.env.engine.BeginFrame(40);
    for (int f = 0; f < 3; ++f) rig.Frame(0, InOrder(), none, "zero time");
}

// A change between two requests of one frame: the rest of the frame, and
// the frames after, answer as bone by bone.
struct Change {
    const char* what;
    std::function<void(PoseRig&)> apply;
};

TEST(KinemixerPose, AChangeBetweenTwoRequestsIsSeenAtOnce) {
    const std::vector<Change> changes = {
        {"blending modifier", [](PoseRig& r) { r.blender->SetInstructionBlendingModifier(1, 3.0f); }},
        {"jump to a frame", [](PoseRig& r) { r.blender->GoToFrame(0, 33); }},
        {"instruction's own jump", [](PoseRig& r) { r.blender->GetInstruction(2)->GoToFrame(5); }},
        {"instruction's own weight", [](PoseRig& r) { r.blender->GetInstruction(0)->SetBlendingModifier(0.1f); }},
        {"fade-out started", [](PoseRig& r) { r.blender->TimedInstructionRemoval(2, 400.0f); }},
        {"instruction removed", [](PoseRig& r) { r.blender->RemoveInstructionInstantly(1); }},
        {"motion command", [](PoseRig& r) { r.blender->SetMotionCommand(2); }},
        {"instruction added",
         [](PoseRig& r) {
             r.blender->RemoveInstructionInstantly(3);
             r.blender->AddInstruction(3);
         }},
        {"group removed", [](PoseRig& r) { r.library->RemoveMotionDummyGroup(0); }},
        {"group's mask changed", [](PoseRig& r) { r.library->GetMotionDummyGroup(0)->SetDummySetIndex(1); }},
        {"priority written", [](PoseRig& r) { r.library->GetMotionDummyGroup(1)->priority = 7; }},
        {"motion length written", [](PoseRig& r) { r.library->GetMotion(0)->length = 9.5f; }},
        {"motion removed", [](PoseRig& r) { r.library->RemoveMotion(1); }},
        {"motion replaced by a live one",
         [](PoseRig& r) {
             auto* set = static_cast<Zyn_DX8_MatrixInterpolateSet*>(
                 r.env.engine.CreateChannelOfType(dx8::kMatrixInterpolateSetType, 0, 0));
             kinemixer_test::Rig::SetPoses(set, {kinemixer_test::Moved(1), kinemixer_test::TurnedZ(0.5f, 2)});
             EXPECT_TRUE(r.library->SetChild(set, 0, -1));
             EXPECT_TRUE(r.library->AddNewMotionFromChild(0, 2));
         }},
        {"motion reloaded (new keys)",
         [](PoseRig& r) {
             pose_reference::FillRandomRig(*r.library->GetMotion(0)->GetInterpolateSet(), kBones, 7, 1.0, 999);
         }},
        {"mask edited",
         [](PoseRig& r) {
             r.library->GetDummySet(1)->SetMatrixActive(0, true);
             r.library->GetDummySet(1)->SetMatrixActive(11, false);
             r.library->GetDummySet(0)->SetMatrixActive(20, false);
         }},
        {"one track changed",
         [](PoseRig& r) {
             Zyn_DX8_MatrixInterpolateSet* set = r.library->GetMotion(1)->GetInterpolateSet();
             dx8::MatrixTrack track = *set->GetTrack(15);
             for (auto& key : track.translationKeys) key.value.y += 3.0f;
             set->SetMatrixFrames(15, track);
         }},
        {"linear rotations",
         [](PoseRig& r) { r.library->GetMotion(2)->GetInterpolateSet()->SetUseLinearCalculation(true); }},
        {"no movement", [](PoseRig& r) { r.library->GetMotion(0)->GetInterpolateSet()->SetMatrixNoMovement(true); }},
        {"weight envelope edited",
         [](PoseRig& r) {
             auto* envelope = static_cast<Zyn_DX8_WeightEnvelope*>(r.library->GetMotion(0)->GetWeightEnvelope());
             envelope->SetKeyValue(envelope->AddKey(30.0f), 0.2f);
         }},
        {"library unlinked", [](PoseRig& r) { r.blender->SetChild(nullptr, 1, 0); }},
        {"time scale changed",
         [](PoseRig& r) {
             auto* scale =
                 static_cast<Zyn_DX8_ValueChannel*>(r.env.engine.CreateChannelOfType(dx8::kValueChannelType, 0, 0));
             scale->SetValue(2.5f);
             EXPECT_TRUE(r.blender->SetChild(scale, 0, 0));
         }},
    };
    for (const Change& change : changes) {
        for (int at : {1, 9}) {
            PoseRig rig;
            const auto none = [](int) {};
            rig.Frame(40, InOrder(), none, change.what);
            rig.Frame(
                17, InOrder(),
                [&](int k) {
                    if (k == at) change.apply(rig);
                },
                change.what);
            // A second change within the same frame, and the frames after.
            rig.Frame(
                40, Shuffled(7),
                [&](int k) {
                    if (k == at || k == at + 4) rig.blender->GoToFrame(1, k);
                },
                change.what);
            for (int f = 0; f < 4; ++f)
                rig.Frame(f % 2 ? 17 : 40, Shuffled(static_cast<unsigned>(f)), none, change.what);
        }
    }
}

// Two instructions playing one motion at different frames, and more
// instructions than the presorted order serves (equal weights and priorities,
// so the order of the sort decides the blend).
TEST(KinemixerPose, ManyInstructionsOnOneMotion) {
    PoseRig rig;
    for (int g = 4; g < 22; ++g) {
        ASSERT_TRUE(rig.library->AddNewMotionDummyGroup(g % 3, g % 2));
        rig.library->GetMotionDummyGroup(g)->SetLooping(true);
        rig.library->GetMotionDummyGroup(g)->priority = g % 4 == 0 ? 1 : 0;
        rig.blender->AddInstruction(g);
        rig.blender->GoToFrame(g, g);
    }
    ASSERT_EQ(rig.blender->GetInstructionCount(), 22);
    for (int f = 0; f < 10; ++f)
        rig.Frame(
            17, Shuffled(static_cast<unsigned>(f)), [](int) {}, "22 instructions");
}

// Bones keyed at ticks of their own (and, on every third bone, translation
// keys apart from the rotation's), so that the bones sampled together leave
// their spans at different frames and only some of them are found again.
// Within a frame, the answers from the kept spans equal to the bit those of
// an evaluation that finds every span afresh (after an edit), and stay
// within the tolerance of the bone-by-bone oracle.
TEST(KinemixerPose, BonesLeavingTheirSpansAtDifferentFramesAnswerAsFoundAfresh) {
    PoseRig rig;
    for (int m = 0; m < 3; ++m) {
        Zyn_DX8_MatrixInterpolateSet* set = rig.library->GetMotion(m)->GetInterpolateSet();
        for (int b = 0; b < kBones; ++b) {
            dx8::MatrixTrack track = set->GetTracks()[static_cast<std::size_t>(b)];
            const std::uint32_t step = 96 + 37 * static_cast<std::uint32_t>((b + m) % 5);
            for (std::size_t k = 0; k < track.rotationKeys.size(); ++k) {
                const auto tick = static_cast<std::uint32_t>(k) * step;
                track.rotationKeys[k].tick = tick;
                track.scaleKeys[k].tick = tick;
                track.translationKeys[k].tick = b % 3 == 0 ? tick + 13 : tick;
            }
            ASSERT_TRUE(set->SetMatrixFrames(b, track));
        }
    }
    std::vector<D3DXMATRIX> kept(kBones);
    for (int f = 0; f < 60; ++f) {
        rig.env.engine.BeginFrame(f % 4 == 3 ? 40 : 17);
        for (int b = 0; b < kBones; ++b) kept[static_cast<std::size_t>(b)] = rig.blender->GetMatrix(b);
        velmora::NoteChannelEdit();
        for (int b = 0; b < kBones; ++b) {
            const D3DXMATRIX afresh = rig.blender->GetMatrix(b);
            EXPECT_EQ(std::memcmp(&afresh, &kept[static_cast<std::size_t>(b)], sizeof afresh), 0)
                << "frame " << f << ", bone " << b;
            EXPECT_TRUE(Near(afresh, blend_reference::BlendBone(*rig.blender, b), kTolerance))
                << "frame " << f << ", bone " << b;
        }
    }
}

}  // namespace
