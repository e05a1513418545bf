// Compressed interpolate sets: the error bound at the virtual points, the
// lossless default, what the set answers and saves once compressed, and the
// repacking of saved compressed keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "captured_motion.h"
#include "host/dx8/compress.h"
#include "host/dx8/compressed.h"
#include "host/stream/stream.h"

namespace {

capture::Options Short(int fps) {
    capture::Options options;
    options.seconds = 2.0;
    options.fps = fps;
    return options;
}

bool SameBits(const D3DXMATRIX& a, const D3DXMATRIX& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Frames on and between keys, before the first and past the last.
std::vector<float> Probes(float length) {
    std::vector<float> frames = {-3.0f, 0.0f, length, length + 7.0f};
    for (float f = 0.0f; f < length; f += 0.37f) frames.push_back(f);
    return frames;
}

// Every answer the same bit for bit, or (for `rounding` > 0) every element
// within that many of its own magnitude: the compressed keys and the same
// keys held plainly are sampled by the same steps, the interpolation factor
// rounded differently.
void ExpectSameAnswers(Zyn_DX8_MatrixInterpolateSet& a, Zyn_DX8_MatrixInterpolateSet& b, const char* what,
                       float rounding = 0.0f) {
    ASSERT_EQ(a.GetMatrixCount(), b.GetMatrixCount()) << what;
    for (float f : Probes(50.0f))
        for (int i = 0; i < a.GetMatrixCount(); ++i) {
            const D3DXMATRIX ma = a.GetMatrixFromTime(f, i), mb = b.GetMatrixFromTime(f, i);
            if (rounding == 0.0f) {
                ASSERT_TRUE(SameBits(ma, mb)) << what << ": matrix " << i << " at frame " << f;
                continue;
            }
            for (int k = 0; k < 16; ++k)
                ASSERT_NEAR((&ma._11)[k], (&mb._11)[k], rounding * (1.0f + std::fabs((&ma._11)[k])))
                    << what << ": matrix " << i << " element " << k << " at frame " << f;
        }
}

std::unique_ptr<Zyn_DX8_MatrixInterpolateSet> Reloaded(Zyn_DX8_MatrixInterpolateSet& set) {
    OrnFileSaver saver;
    saver.OpenMemory();
    EXPECT_TRUE(set.SaveChannel(saver));
    OrnFileLoader loader;
    loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    auto loaded = std::make_unique<Zyn_DX8_MatrixInterpolateSet>();
    EXPECT_TRUE(loaded->LoadChannel(loader, nullptr));
    return loaded;
}

TEST(CompressTest, LargestErrorStaysWithinEachTolerance) {
    struct Case {
        double tolerance;  // cm
        int fps;
        double noise;
    };
    const Case cases[] = {
        {0.002, 60, 1e-4}, {0.01, 30, 1e-4}, {0.01, 120, 1e-4}, {0.01, 60, 0.0}, {0.05, 60, 1e-3}, {0.5, 30, 1e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tolerance " << c.tolerance << " cm at " << c.fps << " fps, noise "
                                        << c.noise);
        capture::Options options = Short(c.fps);
        options.angleNoise = c.noise;
        Zyn_DX8_MatrixInterpolateSet original, set;
        capture::Fill(original, options);
        set = original;
        dx8::CompressionSettings settings;
        settings.tolerance = c.tolerance;
        const dx8::CompressionResult result = dx8::CompressInterpolateSet(set, settings);
        ASSERT_TRUE(result.compressed) << result.problem;
        EXPECT_TRUE(set.IsCompressed());
        EXPECT_LE(result.maxError, c.tolerance);
        EXPECT_LE(result.p99Error, result.maxError);
        EXPECT_LT(result.bytesAfter, result.bytesBefore);
        EXPECT_LE(result.keysAfter, result.keysBefore);
        // Measured again through the set's own sampling, as players read it.
        const dx8::PointError error = dx8::MeasurePointError(original, set, settings.pointDistance);
        EXPECT_LE(error.max, c.tolerance);
        EXPECT_NEAR(error.max, result.maxError, 1e-9);
        EXPECT_EQ(error.samples, (2 * result.frames - 1) * result.bones);
        for (int i = 0; i < set.GetMatrixCount(); ++i)
            ASSERT_EQ(set.GetHighestFrameOfQueternion(i), original.GetHighestFrameOfQueternion(i)) << "matrix " << i;
    }
}

TEST(CompressTest, LargerTolerancesKeepFewerKeys) {
    Zyn_DX8_MatrixInterpolateSet original;
    capture::Fill(original, Short(60));
    std::size_t previous = ~std::size_t{0};
    for (double tolerance : {0.001, 0.01, 0.1, 1.0}) {
        Zyn_DX8_MatrixInterpolateSet set(original);
        const dx8::CompressionResult result = dx8::CompressInterpolateSet(set, {tolerance, 3.0});
        ASSERT_TRUE(result.compressed) << tolerance;
        EXPECT_LT(result.bytesAfter, previous) << tolerance;
        previous = result.bytesAfter;
    }
}

TEST(CompressTest, NoToleranceKeepsEveryAnswer) {
    Zyn_DX8_MatrixInterpolateSet original;
    capture::Fill(original, Short(30));
    for (double tolerance : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
        Zyn_DX8_MatrixInterpolateSet set(original);
        const dx8::CompressionResult result = dx8::CompressInterpolateSet(set, {tolerance, 3.0});
        EXPECT_FALSE(result.compressed) << tolerance;
        EXPECT_FALSE(set.IsCompressed()) << tolerance;
        EXPECT_EQ(set.GetTracks(), original.GetTracks()) << tolerance;
        ExpectSameAnswers(set, original, "no tolerance");
    }
}

TEST(CompressTest, CompressedSetAnswersThroughEveryReader) {
    Zyn_DX8_MatrixInterpolateSet original, set;
    capture::Fill(original, Short(60));
    set = original;
    ASSERT_TRUE(dx8::CompressInterpolateSet(set, {0.01, 3.0}).compressed);
    const int n = set.GetMatrixCount();
    // The blender's whole-skeleton sampling gives what GetMatrixFromTime composes.
    std::vector<dx8::SampleCursor> cursors(static_cast<std::size_t>(n));
    std::vector<dx8::BoneSample> samples(cursors.size());
    for (float f : Probes(50.0f)) {
        set.SampleMatrices(f, n, cursors.data(), samples.data());
        for (int i = 0; i < n; ++i) {
            const D3DXMATRIX m = set.GetMatrixFromTime(f, i);
            const D3DXQUATERNION q = set.GetCurrentSlerpQuaterion(i);
            const dx8::BoneSample& s = samples[static_cast<std::size_t>(i)];
            ASSERT_EQ(std::memcmp(&q, s.rotation, sizeof q), 0) << "matrix " << i << " at " << f;
            ASSERT_EQ(m._41, s.translation[0]) << "matrix " << i << " at " << f;
        }
    }
    // Key queries: the kept rotation keys, in order, the last one the original's.
    for (int i = 0; i < n; ++i) {
        const int keys = set.GetKeyCount(i);
        ASSERT_GE(keys, 2);
        ASSERT_LE(keys, original.GetKeyCount(i));
        EXPECT_EQ(set.GetFrameNrForQuaternionItem(i, 0), original.GetFrameNrForQuaternionItem(i, 0));
        EXPECT_EQ(set.GetFrameNrForQuaternionItem(i, keys - 1), original.GetHighestFrameOfQueternion(i));
        EXPECT_EQ(set.GetFrameNrForQuaternionItem(i, keys), 0u);
    }
    set.UpdateStartEndFrame();
    original.UpdateStartEndFrame();
    EXPECT_EQ(set.GetStartFrame(), original.GetStartFrame());
    EXPECT_EQ(set.GetEndFrame(), original.GetEndFrame());
    // A copy shares the compressed keys and answers the same.
    Zyn_DX8_MatrixInterpolateSet copy(set);
    EXPECT_TRUE(copy.IsCompressed());
    ExpectSameAnswers(copy, set, "copy");
}

TEST(CompressTest, ChangingTracksPutsTheKeysBack) {
    Zyn_DX8_MatrixInterpolateSet set;
    capture::Fill(set, Short(30));
    ASSERT_TRUE(dx8::CompressInterpolateSet(set, {0.01, 3.0}).compressed);
    Zyn_DX8_MatrixInterpolateSet before(set);
    dx8::MatrixTrack track = *set.GetTrack(1);
    track.rotationKeys = {{0, D3DXQUATERNION(0, 0, 0, 1)}};
    ASSERT_TRUE(set.SetMatrixFrames(1, track));
    EXPECT_FALSE(set.IsCompressed());
    EXPECT_EQ(set.GetKeyCount(1), 1);
    for (float f : Probes(50.0f))
        for (int i = 0; i < set.GetMatrixCount(); ++i) {
            if (i == 1) continue;
            const D3DXMATRIX a = set.GetMatrixFromTime(f, i), b = before.GetMatrixFromTime(f, i);
            for (int k = 0; k < 16; ++k)
                ASSERT_NEAR((&a._11)[k], (&b._11)[k], 1e-5f * (1.0f + std::fabs((&b._11)[k]))) << i << " at " << f;
        }
}

TEST(CompressTest, SavedKeysPlayAsCompressedAndRepackBitForBit) {
    for (int fps : {30, 120}) {
        Zyn_DX8_MatrixInterpolateSet set;
        capture::Options options = Short(fps);
        capture::Fill(set, options);
        const dx8::CompressionResult first = dx8::CompressInterpolateSet(set, {0.01, 3.0});
        ASSERT_TRUE(first.compressed);
        // A reader that knows nothing of compression plays the saved keys as
        // the compressed set plays them.
        auto loaded = Reloaded(set);
        EXPECT_FALSE(loaded->IsCompressed());
        EXPECT_EQ(loaded->GetTracks().size(), set.GetTracks().size());
        ExpectSameAnswers(*loaded, set, "saved keys", 1e-5f);
        const dx8::CompressionResult repacked = dx8::RepackInterpolateSet(*loaded);
        ASSERT_TRUE(repacked.compressed);
        EXPECT_TRUE(loaded->IsCompressed());
        EXPECT_EQ(repacked.keysAfter, first.keysAfter);
        EXPECT_EQ(repacked.bytesAfter, first.bytesAfter) << fps << " fps: every track quantised again";
        ExpectSameAnswers(*loaded, set, "repacked");
    }
}

TEST(CompressTest, RepackOfOrdinaryKeysIsLossless) {
    Zyn_DX8_MatrixInterpolateSet original, set;
    capture::Fill(original, Short(30));
    set = original;
    ASSERT_TRUE(dx8::RepackInterpolateSet(set).compressed);
    ExpectSameAnswers(set, original, "repacked original keys", 1e-5f);
}

TEST(CompressTest, QuantisedRangeGivesItsValuesBack) {
    struct Case {
        float lo, hi;
        bool fits;
    };
    const Case cases[] = {{-1.0f, 1.0f, true}, {0.25f, 0.25f, true}, {-0.3f, 0.7f, true},
                          {1000.0f, 1000.001f, false}, {0.0f, 1e30f, true}, {1.0f, -1.0f, false}};
    for (const Case& c : cases) {
        dx8::CompressedMotion::Range range;
        const float lo[3] = {c.lo, c.lo, c.lo}, hi[3] = {c.hi, c.hi, c.hi};
        ASSERT_EQ(range.Fit(lo, hi), c.fits) << c.lo << ".." << c.hi;
        if (!c.fits) continue;
        for (float t : {0.0f, 0.3f, 1.0f}) {
            const float v[3] = {c.lo + t * (c.hi - c.lo), c.lo, c.hi};
            std::uint16_t q[3], again[3];
            float back[3], twice[3];
            range.Encode(v, q);
            range.Decode(q, back);
            range.Encode(back, again);
            range.Decode(again, twice);
            for (int k = 0; k < 3; ++k) {
                EXPECT_LE(std::fabs(back[k] - v[k]), 0.5 * range.step[k]) << c.lo << ".." << c.hi;
                EXPECT_EQ(back[k], twice[k]) << "quantising a decoded value gives it back";
            }
        }
    }
}

}  // namespace
