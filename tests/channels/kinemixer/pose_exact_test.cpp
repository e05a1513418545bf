// The pose skips steps whose results it knows (a scale that stays, a unit
// scale) and reads the reference pose once per edit. Each case sits on the
// boundary of such a step or of one it could take (a translation that stays,
// tracks keyed at other ticks, one or two layers), and every answer must
// equal, bit for bit, the blender these steps were added to
// (bench/baseline/previous_blender.h) playing the same library.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "bench/baseline/pose_reference.h"
#include "bench/baseline/previous_blender.h"
#include "tests/channels/kinemixer/kinemixer_test_util.h"

namespace {

constexpr int kBones = 13;  // a last block of one bone

using TrackEdit = std::function<void(dx8::MatrixTrack&, int bone, int motion)>;

float NextUp(float v) { return std::nextafter(v, 2.0f * v + 1.0f); }

void SetScales(dx8::MatrixTrack& track, D3DXVECTOR3 value) {
    for (auto& key : track.scaleKeys) key.value = value;
}
void SetTranslations(dx8::MatrixTrack& track, D3DXVECTOR3 value) {
    for (auto& key : track.translationKeys) key.value = value;
}

struct Case {
    const char* name;
    TrackEdit edit;
    int instructions;  // of the four groups, the first n play
};

const Case kCases[] = {
    {"scale keys of exactly 1", [](dx8::MatrixTrack& t, int, int) { SetScales(t, {1, 1, 1}); }, 4},
    {"scale 1 but one bone 1 + ulp at one key",
     [](dx8::MatrixTrack& t, int bone, int) {
         SetScales(t, {1, 1, 1});
         if (bone == 5) t.scaleKeys[3].value.y = NextUp(1.0f);
     },
     4},
    {"scale 1 but one bone 1 - ulp throughout",
     [](dx8::MatrixTrack& t, int bone, int) { SetScales(t, {1, bone == 12 ? std::nextafter(1.0f, 0.0f) : 1.0f, 1}); },
     4},
    {"no scale keys", [](dx8::MatrixTrack& t, int, int) { t.scaleKeys.clear(); }, 4},
    {"a scale that stays, not 1", [](dx8::MatrixTrack& t, int, int) { SetScales(t, {1.5f, 0.5f, 2.0f}); }, 4},
    {"a mirrored scale that stays", [](dx8::MatrixTrack& t, int, int) { SetScales(t, {-1, 1, 1}); }, 4},
    {"a translation that stays", [](dx8::MatrixTrack& t, int, int) { SetTranslations(t, {0.25f, -1, 3}); }, 4},
    {"a translation that stays at -0",
     [](dx8::MatrixTrack& t, int, int) { SetTranslations(t, {-0.0f, 0.0f, -0.0f}); },
     4},
    {"one layer, a translation that stays at -0",
     [](dx8::MatrixTrack& t, int, int) { SetTranslations(t, {-0.0f, 0.5f, -0.0f}); },
     1},
    {"a translation that stays but for one ulp",
     [](dx8::MatrixTrack& t, int bone, int) {
         SetTranslations(t, {0.25f, -1, 3});
         if (bone == 2) t.translationKeys[7].value.x = NextUp(0.25f);
     },
     4},
    {"translation keys a tick after the others",
     [](dx8::MatrixTrack& t, int bone, int) {
         if (bone % 4 == 1)
             for (auto& key : t.translationKeys) key.tick += 1;
     },
     4},
    {"scale keys a tick after the others on every bone",
     [](dx8::MatrixTrack& t, int, int) {
         for (auto& key : t.scaleKeys) key.tick += 1;
     },
     4},
    {"one layer, unit scale", [](dx8::MatrixTrack& t, int, int) { t.scaleKeys.clear(); }, 1},
    {"two layers of one priority", [](dx8::MatrixTrack&, int, int) {}, 2},
    {"every track keyed as it comes", [](dx8::MatrixTrack&, int, int) {}, 4},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PoseExact : public ::testing::TestWithParam<Case> {};

TEST_P(PoseExact, AnswersAsTheBlenderBefore) {
    const Case& c = GetParam();
    kinebank_test::TestEngine env;
    Zyn_Kinebank* library = env.NewLibrary();
    kinebank_test::LibraryRecord record;
    const auto names = kinebank_test::BoneNames(kBones);
    record.Reference(names).MotionCount(3).FileMotion("a", names).FileMotion("b", names).FileMotion("c", names);
    ASSERT_TRUE(record.LoadInto(library));
    for (int m = 0; m < 3; ++m) {
        Zyn_DX8_MatrixInterpolateSet* set = library->GetMotion(m)->GetInterpolateSet();
        pose_reference::FillRandomRig(*set, kBones, 20, 2.0, 300 + static_cast<unsigned>(m));
        for (int b = 0; b < kBones; ++b) {
            dx8::MatrixTrack track = set->GetTracks()[static_cast<std::size_t>(b)];
            c.edit(track, b, m);
            ASSERT_TRUE(set->SetMatrixFrames(b, track));
        }
        library->GetMotion(m)->length = 50.0f;
    }
    library->AddDummySet("Main Motion");
    library->AddDummySet("Half");
    for (int b = 0; b < kBones; b += 2) library->GetDummySet(1)->SetMatrixActive(b, false);
    auto* blender = static_cast<Zyn_Kinemixer*>(env.engine.CreateChannelOfType(kKinemixerType, 0, 0));
    ASSERT_NE(blender, nullptr);
    auto previous = std::make_unique<previous_blender::Zyn_Kinemixer>();
    ASSERT_TRUE(blender->SetChild(library, 1, 0));
    ASSERT_TRUE(previous->SetChild(library, 1, 0));
    const int motions[] = {0, 1, 2, 0}, masks[] = {0, 0, 1, 0}, priorities[] = {0, 0, 1, 1};
    const float weights[] = {1.0f, 0.5f, 0.75f, 0.5f};
    for (int g = 0; g < 4; ++g) {
        ASSERT_TRUE(library->AddNewMotionDummyGroup(motions[g], masks[g]));
        library->GetMotionDummyGroup(g)->SetLooping(true);
        library->GetMotionDummyGroup(g)->priority = priorities[g];
    }
    for (int g = 0; g < c.instructions; ++g) {
        blender->AddInstruction(g);
        blender->SetInstructionBlendingModifier(g, weights[g]);
        previous->AddInstruction(g);
        previous->SetInstructionBlendingModifier(g, weights[g]);
    }
    blender->GoToFrame(3, 17);
    previous->GoToFrame(3, 17);
    for (int f = 0; f < 90; ++f) {
        // Two frames in nine paused (the pose of the frame before, unless
        // something changed: a weight, then a priority written directly).
        const bool paused = f % 9 >= 7;
        if (f == 43 || f == 52) {
            ASSERT_TRUE(paused);
        }
        if (f == 43) {
            blender->SetInstructionBlendingModifier(0, 0.25f);
            previous->SetInstructionBlendingModifier(0, 0.25f);
        }
        if (f == 52) library->GetMotionDummyGroup(1)->priority = 1;
        env.engine.BeginFrame(paused ? 0 : f % 5 == 4 ? 40 : 17);
        for (int b = 0; b < kBones; ++b) {
            const D3DXMATRIX now = blender->GetMatrix(b), before = previous->GetMatrix(b);
            ASSERT_EQ(std::memcmp(&now, &before, sizeof now), 0) << c.name << ", frame " << f << ", bone " << b;
        }
    }
    previous->SetChild(nullptr, 1, 0);
}

// Bones no instruction reaches (masked, or weights of 0) take the reference
// pose, which is kept from frame to frame: an edit of the reference set, and
// weights that come and go, are seen at the next frame.
TEST(PoseExactReference, FollowsEditsAndWeights) {
    kinebank_test::TestEngine env;
    Zyn_Kinebank* library = env.NewLibrary();
    kinebank_test::LibraryRecord record;
    const auto names = kinebank_test::BoneNames(kBones);
    record.Reference(names).MotionCount(1).FileMotion("a", names);
    ASSERT_TRUE(record.LoadInto(library));
    pose_reference::FillRandomRig(*library->GetMotion(0)->GetInterpolateSet(), kBones, 20, 2.0, 7);
    library->GetMotion(0)->length = 50.0f;
    library->AddDummySet("Main Motion");
    library->AddDummySet("Half");
    for (int b = 0; b < kBones; b += 2) library->GetDummySet(1)->SetMatrixActive(b, false);
    ASSERT_TRUE(library->AddNewMotionDummyGroup(0, 1));
    library->GetMotionDummyGroup(0)->SetLooping(true);
    auto* blender = static_cast<Zyn_Kinemixer*>(env.engine.CreateChannelOfType(kKinemixerType, 0, 0));
    ASSERT_NE(blender, nullptr);
    auto previous = std::make_unique<previous_blender::Zyn_Kinemixer>();
    ASSERT_TRUE(blender->SetChild(library, 1, 0));
    ASSERT_TRUE(previous->SetChild(library, 1, 0));
    blender->AddInstruction(0);
    previous->AddInstruction(0);
    Zyn_DX8_MatrixInterpolateSet* reference = library->GetReferenceSet()->GetInterpolateSet();
    for (int f = 0; f < 40; ++f) {
        if (f == 10 || f == 25) {  // a bone the mask leaves out moves in the reference pose
            dx8::MatrixTrack track = reference->GetTracks()[4];
            D3DXMatrixTranslation(&track.rest, 0.5f * static_cast<float>(f), 1.0f, -2.0f);
            ASSERT_TRUE(reference->SetMatrixFrames(4, track));
        }
        if (f == 15 || f == 20) {  // no weight at all, then the weight back
            blender->SetInstructionBlendingModifier(0, f == 15 ? 0.0f : 1.0f);
            previous->SetInstructionBlendingModifier(0, f == 15 ? 0.0f : 1.0f);
        }
        env.engine.BeginFrame(17);
        for (int b = 0; b < kBones; ++b) {
            const D3DXMATRIX now = blender->GetMatrix(b), before = previous->GetMatrix(b);
            ASSERT_EQ(std::memcmp(&now, &before, sizeof now), 0) << "frame " << f << ", bone " << b;
        }
    }
    EXPECT_EQ(blender->GetMatrix(4).m[3][0], 12.5f);
    previous->SetChild(nullptr, 1, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, PoseExact, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

}  // namespace
