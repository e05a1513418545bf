// Interpolate set sampling against the previous double-precision sampling
// (pose_reference::Sampler) on the same sets: every matrix element within
// 1e-5 and the recorded rotation the same, whatever the access order, on
// random rigs with awkward tracks and on the sample motions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench/baseline/pose_reference.h"
#include "dx8_test_util.h"
#include "host/ximport/import_channel.h"

using namespace dx8test;

namespace {

constexpr float kTol = 1e-5f;

// Frames a player asks for: stepping forwards at 25 and 60 rendered frames
// per second, backwards, jumps, exactly on keys, and before and after.
std::vector<float> AccessPattern(float last) {
    std::vector<float> frames;
    for (float f = -2.0f; f < last + 2.0f; f += 1.0f) frames.push_back(f);
    for (float f = 0.0f; f < last + 1.0f; f += 25.0f / 60.0f) frames.push_back(f);
    for (float f = last + 1.0f; f > -1.0f; f -= 0.77f) frames.push_back(f);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> anywhere(-5.0f, last + 5.0f);
    for (int k = 0; k < 300; ++k) frames.push_back(anywhere(rng));
    for (int k = 0; k <= static_cast<int>(last); ++k) frames.push_back(static_cast<float>(k));
    return frames;
}

void ExpectSameAsReference(Zyn_DX8_MatrixInterpolateSet& set, float last) {
    pose_reference::Sampler reference(set);
    for (float f : AccessPattern(last)) {
        for (int b = 0; b < set.GetMatrixCount(); ++b) {
            const D3DXMATRIX got = set.GetMatrixFromTime(f, b);
            const D3DXMATRIX expected = reference.GetMatrixFromTime(f, b);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    ASSERT_NEAR(got.m[r][c], expected.m[r][c], kTol)
                        << "frame " << f << " matrix " << b << " [" << r << "][" << c << "]";
            const D3DXQUATERNION q = set.GetCurrentSlerpQuaterion(b), e = reference.GetCurrentSlerpQuaterion(b);
            ASSERT_NEAR(q.x, e.x, kTol);
            ASSERT_NEAR(q.y, e.y, kTol);
            ASSERT_NEAR(q.z, e.z, kTol);
            ASSERT_NEAR(q.w, e.w, kTol);
        }
    }
}

// A random rig (100 keys over 4 s, ticks off the frame grid, sign-flipped
// keys) plus matrices with a rest pose and no keys, a single key, keys of
// equal ticks, large steps between rotation keys and only some tracks keyed.
void FillAwkwardRig(Zyn_DX8_MatrixInterpolateSet& set, unsigned seed) {
    pose_reference::FillRandomRig(set, 6, 100, 4.0, seed);
    pose_reference::FillRandomRig(set, 2, 10, 4.0, seed + 1, 3.0f);  // overwrites 0 and 1: steps up to 3 rad
    D3DXMATRIX rest;
    const D3DXVECTOR3 restScale(2.0f, 0.5f, 1.5f), restMove(1, 2, 3);
    const D3DXQUATERNION restTurn = QuatZ(0.7f);
    D3DXMatrixTransformation(&rest, nullptr, nullptr, &restScale, nullptr, &restTurn, &restMove);
    set.CreateMotionFrame("NoKeys", 0, rest);
    dx8::MatrixTrack single = *set.GetTrack(set.CreateMotionFrame("Single", 1, rest));
    single.rotationKeys = {{500, QuatZ(1.0f)}};
    single.translationKeys = {{7, {1, 1, 1}}};
    set.SetMatrixFrames(set.GetMatrixCount() - 1, single);
    dx8::MatrixTrack repeated = *set.GetTrack(2);
    repeated.name = "Repeated";
    repeated.parent = -1;
    repeated.rest = rest;
    repeated.scaleKeys.clear();
    repeated.rotationKeys.insert(repeated.rotationKeys.begin() + 10, repeated.rotationKeys[10]);  // equal ticks
    repeated.rotationKeys[11].value = QuatZ(2.0f);
    set.SetMatrixFrames(set.GetMatrixCount(), repeated);
}

TEST(SamplingOracle, RandomRigsMatchThePreviousSampling) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        EngineInterface engine;
        Zyn_DX8_MatrixInterpolateSet set;
        FillAwkwardRig(set, seed);
        ExpectSameAsReference(set, 100.0f);
    }
}

// The options change evaluation: linear rotations and roots without movement.
TEST(SamplingOracle, LinearRotationsAndNoMovementMatchThePreviousSampling) {
    EngineInterface engine;
    Zyn_DX8_MatrixInterpolateSet set;
    FillAwkwardRig(set, 4);
    set.GetMatrixFromTime(50.0f, 0);  // options switched after evaluations must take effect
    set.SetUseLinearCalculation(true);
    ExpectSameAsReference(set, 100.0f);
    set.SetMatrixNoMovement(true);
    ExpectSameAsReference(set, 100.0f);
    set.SetUseLinearCalculation(false);
    ExpectSameAsReference(set, 100.0f);
}

// The whole skeleton at once, with two readers' own cursors at different
// frames: the same scale, rotation and translation as GetMatrixFromTime
// (rotations exactly), and the set's own latest rotations untouched. The
// second reader leaves out every third matrix, which is then not written.
TEST(SamplingOracle, SampleMatricesGivesWhatGetMatrixFromTimeComposes) {
    EngineInterface engine;
    Zyn_DX8_MatrixInterpolateSet set;
    FillAwkwardRig(set, 5);
    const int count = set.GetMatrixCount();
    for (int options = 0; options < 3; ++options) {
        set.SetUseLinearCalculation(options == 1);
        set.SetMatrixNoMovement(options == 2);
        std::vector<dx8::SampleCursor> first(static_cast<std::size_t>(count)), second(first);
        std::vector<dx8::BoneSample> samples(static_cast<std::size_t>(count) + 1);
        std::vector<std::uint8_t> wanted(static_cast<std::size_t>(count));
        for (int b = 0; b < count; ++b) wanted[static_cast<std::size_t>(b)] = b % 3 != 1;
        const std::vector<float> frames = AccessPattern(100.0f);
        for (std::size_t k = 0; k < frames.size(); ++k) {
            for (int reader = 0; reader < 2; ++reader) {
                const float f = reader == 0 ? frames[k] : frames[frames.size() - 1 - k];
                for (dx8::BoneSample& sample : samples) sample.scale[0] = 42.0f;
                const D3DXQUATERNION latest = set.GetCurrentSlerpQuaterion(count - 1);
                set.SampleMatrices(f, count + 1, (reader == 0 ? first : second).data(), samples.data(),
                                   reader == 0 ? nullptr : wanted.data());
                ASSERT_EQ(samples.back().scale[0], 42.0f) << "wrote past the matrices";
                ASSERT_EQ(set.GetCurrentSlerpQuaterion(count - 1), latest) << "the set's own rotation changed";
                for (int b = 0; b < count; ++b) {
                    const dx8::BoneSample& sample = samples[static_cast<std::size_t>(b)];
                    if (reader == 1 && !wanted[static_cast<std::size_t>(b)]) {
                        ASSERT_EQ(sample.scale[0], 42.0f) << "wrote a matrix left out, " << b;
                        continue;
                    }
                    const D3DXVECTOR3 scale(sample.scale[0], sample.scale[1], sample.scale[2]);
                    const D3DXVECTOR3 move(sample.translation[0], sample.translation[1], sample.translation[2]);
                    const D3DXQUATERNION q(sample.rotation[0], sample.rotation[1], sample.rotation[2],
                                           sample.rotation[3]);
                    D3DXMATRIX composed;
                    D3DXMatrixTransformation(&composed, nullptr, nullptr, &scale, nullptr, &q, &move);
                    const D3DXMATRIX expected = set.GetMatrixFromTime(f, b);
                    ASSERT_EQ(q, set.GetCurrentSlerpQuaterion(b))
                        << "options " << options << " frame " << f << " matrix " << b;
                    for (int r = 0; r < 4; ++r)
                        for (int c = 0; c < 4; ++c)
                            ASSERT_NEAR(composed.m[r][c], expected.m[r][c], 1e-6f)
                                << "options " << options << " frame " << f << " matrix " << b;
                }
            }
        }
    }
}

TEST(SamplingOracle, SampleMotionsThroughTheImportChannelMatchThePreviousSampling) {
    EngineInterface engine;
    auto* importer = static_cast<Zyn_XFileImportChannel*>(engine.CreateChannelOfType(dx8::kXFileImportType, 0, 0));
    ASSERT_NE(importer, nullptr);
    for (const char* file : {"character.x", "walk.x", "wave.x", "idle.x"}) {
        SCOPED_TRACE(file);
        Orn_ChannelGroup group;
        const std::string path = std::string(VELMORA_SOURCE_DIR) + "/examples/sample/" + file;
        ASSERT_NE(importer->ImportFile(path.c_str(), &group), 0) << importer->GetLastError();
        int sets = 0;
        for (int c = 0; c < group.GetChannelCount(); ++c) {
            auto* set = dynamic_cast<Zyn_DX8_MatrixInterpolateSet*>(group.GetChannel(c));
            if (!set) continue;
            ++sets;
            set->UpdateStartEndFrame();
            ExpectSameAsReference(*set, set->GetEndFrame());
        }
        EXPECT_GT(sets, 0);
    }
}

// NaN is frame 0; infinities and frames beyond the float range of ticks are
// clamped to the ends; the results are finite and equal to the clamped ones.
TEST(SamplingOracle, NonFiniteAndHugeFramesAreClamped) {
    EngineInterface engine;
    Zyn_DX8_MatrixInterpolateSet set;
    FillAwkwardRig(set, 5);
    const float inf = std::numeric_limits<float>::infinity(), big = std::numeric_limits<float>::max();
    const struct {
        float frame, same;
    } cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {inf, 1000.0f},
        {-inf, -1000.0f},
        {1e30f, 1000.0f},
        {-1e30f, -1000.0f},
        {big, 1000.0f},
        {-big, -1000.0f},
    };
    for (const auto& c : cases) {
        for (int b = 0; b < set.GetMatrixCount(); ++b) {
            SCOPED_TRACE(std::to_string(c.frame) + " matrix " + std::to_string(b));
            const D3DXMATRIX got = set.GetMatrixFromTime(c.frame, b);
            ExpectNear(got, set.GetMatrixFromTime(c.same, b), 0.0f);
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 4; ++k) ASSERT_TRUE(std::isfinite(got.m[r][k]));
        }
    }
}

}  // namespace
