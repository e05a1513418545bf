// Compressed interpolate sets: the error bound at the virtual points, the
// lossless default, what the set answers and saves once compressed, and the
// repacking of saved compressed keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "captured_motion.h"
#include "host/dx8/compress.h"
#include "host/dx8/compressed.h"
#include "host/stream/stream.h"

namespace {

// Holds sets that CompressInterpolateSet or RepackInterpolateSet has changed in place against an
// untouched copy of the same motion, either a generated walk or a hand-shaped three-bone chain.
// ExpectSameAnswers samples both sets at the frames from Probes: bit for bit where both hold their
// keys in the same form, and within 1e-5 where one holds plain keys and the other compressed ones.
// Reloaded sends a set through SaveChannel and LoadChannel in memory, which gives plain keys that
// can be repacked. The last test goes below the sets and builds a CompressedMotion by hand, so
// that each stored value is known beforehand.
capture::Options Short(int fps) {
    capture::Options options;
    options.seconds = 2.0;
    options.fps = fps;
    return options;
}

// Stricter than comparing floats: +0 and -0 differ here, while two NaNs of one bit pattern are
// equal.
bool SameBits(const D3DXMATRIX& a, const D3DXMATRIX& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Frames on and between keys, before the first and past the last.
std::vector<float> Probes(float length) {
    // The ends come first and the sweep starts again at 0, so a reader walking the list in order
    // also jumps back from beyond the end.
    std::vector<float> frames = {-3.0f, 0.0f, length, length + 7.0f};
    // For a length of 50 the steps go 0, 0.37, 0.74 and so on, which lands mostly between whole
    // frames.
    for (float f = 0.0f; f < length; f += 0.37f) frames.push_back(f);
    return frames;
}

// Every answer the same bit for bit, or (for `rounding` > 0) every element
// within that many of its own magnitude: the compressed keys and the same
// keys held plainly are sampled by the same steps, the interpolation factor
// rounded differently.
void ExpectSameAnswers(Zyn_DX8_MatrixInterpolateSet& a, Zyn_DX8_MatrixInterpolateSet& b, const char* what,
                       float rounding = 0.0f) {
    // An ASSERT here leaves only this helper; the calling test goes on with its next statement.
    // The counts must agree first, because one index runs over both sets.
    ASSERT_EQ(a.GetMatrixCount(), b.GetMatrixCount()) << what;
    for (float f : Probes(50.0f))
        for (int i = 0; i < a.GetMatrixCount(); ++i) {
            const D3DXMATRIX ma = a.GetMatrixFromTime(f, i), mb = b.GetMatrixFromTime(f, i);
            // Zero selects the bitwise comparison rather than a tolerance of nothing, so even the
            // sign of a zero counts.
            if (rounding == 0.0f) {
                ASSERT_TRUE(SameBits(ma, mb)) << what << ": matrix " << i << " at frame " << f;
                continue;
            }
            // The sixteen floats are walked in row order from _11. The allowance is relative for
            // large elements and absolute near zero: with a rounding of 1e-5, an element of 9 may
            // be off by 1e-4 and an element of 0 by 1e-5.
            for (int k = 0; k < 16; ++k)
                ASSERT_NEAR((&ma._11)[k], (&mb._11)[k], rounding * (1.0f + std::fabs((&ma._11)[k])))
                    << what << ": matrix " << i << " element " << k << " at frame " << f;
        }
}

std::unique_ptr<Zyn_DX8_MatrixInterpolateSet> Reloaded(Zyn_DX8_MatrixInterpolateSet& set) {
    // Declared before the loader, the saver is destroyed after it, so the buffer handed over below
    // stays valid for the whole load.
    OrnFileSaver saver;
    saver.OpenMemory();
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed save is reported and the function still returns a set.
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
        // Key ticks a whole number apart (200) and not (53 or 54).
        {0.01, 24, 1e-4}, {0.01, 90, 1e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tolerance " << c.tolerance << " cm at " << c.fps << " fps, noise "
                                        << c.noise);
        // Fill rounds each key time to a whole tick: at 24 fps the keys fall on 200, 400, 600, but
        // at 90 fps on 53, 107, 160, so their spacing is uneven.
        capture::Options options = Short(c.fps);
        options.angleNoise = c.noise;
        Zyn_DX8_MatrixInterpolateSet original, set;
        capture::Fill(original, options);
        // Compression changes the set in place; the original stays as it was and is what the error
        // is measured against.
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
        // F frames and the F - 1 gaps between them give 2F - 1 samples for each bone. With 121
        // frames and 52 bones that is 241 * 52 = 12532.
        EXPECT_EQ(error.samples, (2 * result.frames - 1) * result.bones);
        // Losing the last rotation key would shorten the motion, even with every remaining sample
        // within the tolerance.
        for (int i = 0; i < set.GetMatrixCount(); ++i)
            ASSERT_EQ(set.GetHighestFrameOfQueternion(i), original.GetHighestFrameOfQueternion(i)) << "matrix " << i;
    }
}

TEST(CompressTest, LargerTolerancesKeepFewerKeys) {
    Zyn_DX8_MatrixInterpolateSet original;
    capture::Fill(original, Short(60));
    // The largest std::size_t, so the first tolerance passes the strict comparison whatever its
    // size.
    std::size_t previous = ~std::size_t{0};
    for (double tolerance : {0.001, 0.01, 0.1, 1.0}) {
        // Each tolerance starts from the original keys. Compressing one set repeatedly would add
        // up the errors and compare sizes of different inputs.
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
    // NaN needs a case of its own because every ordering comparison with it is false, so a plain
    // check for tolerance <= 0 would let it through. An infinite tolerance must be refused too,
    // not read as leave to drop everything.
    for (double tolerance : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
        Zyn_DX8_MatrixInterpolateSet set(original);
        const dx8::CompressionResult result = dx8::CompressInterpolateSet(set, {tolerance, 3.0});
        EXPECT_FALSE(result.compressed) << tolerance;
        EXPECT_FALSE(set.IsCompressed()) << tolerance;
        // The refusal has to come before any key is touched: the tracks themselves stay equal, not
        // just what they sample to.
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
        // The cursors are carried from probe to probe, including the jump back after the frame
        // past the end, so a stale cursor would show up here.
        set.SampleMatrices(f, n, cursors.data(), samples.data());
        for (int i = 0; i < n; ++i) {
            const D3DXMATRIX m = set.GetMatrixFromTime(f, i);
            // This call takes no time, so it has to follow GetMatrixFromTime for the same matrix
            // directly; it is compared as the rotation at frame f.
            const D3DXQUATERNION q = set.GetCurrentSlerpQuaterion(i);
            const dx8::BoneSample& s = samples[static_cast<std::size_t>(i)];
            ASSERT_EQ(std::memcmp(&q, s.rotation, sizeof q), 0) << "matrix " << i << " at " << f;
            ASSERT_EQ(m._41, s.translation[0]) << "matrix " << i << " at " << f;
        }
    }
    // Key queries: the kept rotation keys, in order, the last one the original's.
    for (int i = 0; i < n; ++i) {
        // Fill keys every joint at every frame, so a track starts with 121 rotation keys at 60
        // fps. Compression may drop keys between the first and the last, but those two must stay.
        const int keys = set.GetKeyCount(i);
        ASSERT_GE(keys, 2);
        ASSERT_LE(keys, original.GetKeyCount(i));
        EXPECT_EQ(set.GetFrameNrForQuaternionItem(i, 0), original.GetFrameNrForQuaternionItem(i, 0));
        EXPECT_EQ(set.GetFrameNrForQuaternionItem(i, keys - 1), original.GetHighestFrameOfQueternion(i));
        // An index one past the last key answers 0 instead of reading beyond the kept keys.
        EXPECT_EQ(set.GetFrameNrForQuaternionItem(i, keys), 0u);
    }
    // Both sets work their range out anew, so the comparison covers what the compressed keys give
    // and not a range copied along with the set.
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
    // This copy stays compressed while the change below takes the other set out of that form, so
    // it also shows that a copy does not depend on the set it came from.
    Zyn_DX8_MatrixInterpolateSet before(set);
    dx8::MatrixTrack track = *set.GetTrack(1);
    track.rotationKeys = {{0, D3DXQUATERNION(0, 0, 0, 1)}};
    ASSERT_TRUE(set.SetMatrixFrames(1, track));
    EXPECT_FALSE(set.IsCompressed());
    EXPECT_EQ(set.GetKeyCount(1), 1);
    for (float f : Probes(50.0f))
        for (int i = 0; i < set.GetMatrixCount(); ++i) {
            // Only the changed matrix is left out, although the neck, the head and both arms
            // descend from it. Their answers must not change, because a matrix is given relative
            // to its parent.
            if (i == 1) continue;
            const D3DXMATRIX a = set.GetMatrixFromTime(f, i), b = before.GetMatrixFromTime(f, i);
            for (int k = 0; k < 16; ++k)
                ASSERT_NEAR((&a._11)[k], (&b._11)[k], 1e-5f * (1.0f + std::fabs((&b._11)[k]))) << i << " at " << f;
        }
}

TEST(CompressTest, SavedKeysPlayAsCompressedAndRepackBitForBit) {
    for (int fps : {30, 90, 120}) {
        Zyn_DX8_MatrixInterpolateSet set;
        capture::Options options = Short(fps);
        capture::Fill(set, options);
        const dx8::CompressionResult first = dx8::CompressInterpolateSet(set, {0.01, 3.0});
        ASSERT_TRUE(first.compressed);
        // A reader that knows nothing of compression plays the saved keys as
        // the compressed set plays them.
        auto loaded = Reloaded(set);
        // Saving writes ordinary keys, so a loaded set is not compressed until it is repacked.
        EXPECT_FALSE(loaded->IsCompressed());
        EXPECT_EQ(loaded->GetTracks().size(), set.GetTracks().size());
        // A tolerance is needed here because one side interpolates plain keys. After repacking,
        // both sides are sampled from the compressed form and the comparison below is exact.
        ExpectSameAnswers(*loaded, set, "saved keys", 1e-5f);
        const dx8::CompressionResult repacked = dx8::RepackInterpolateSet(*loaded);
        ASSERT_TRUE(repacked.compressed);
        EXPECT_TRUE(loaded->IsCompressed());
        EXPECT_EQ(repacked.keysAfter, first.keysAfter);
        // Every segment on a grid again (the fewest bits that give its values
        // back, which may be a bit off the ones their error chose).
        EXPECT_LE(std::fabs(static_cast<double>(repacked.bytesAfter) - static_cast<double>(first.bytesAfter)),
                  0.01 * static_cast<double>(first.bytesAfter))
            << fps << " fps: " << repacked.bytesAfter << " bytes repacked, " << first.bytesAfter << " compressed";
        ExpectSameAnswers(*loaded, set, "repacked");
    }
}

TEST(CompressTest, RepackOfOrdinaryKeysIsLossless) {
    Zyn_DX8_MatrixInterpolateSet original, set;
    capture::Fill(original, Short(30));
    set = original;
    ASSERT_TRUE(dx8::RepackInterpolateSet(set).compressed);
    // These keys never lay on a compression grid, so repacking has to keep their values as they
    // are; only the interpolation between them may round differently.
    ExpectSameAnswers(set, original, "repacked original keys", 1e-5f);
}

TEST(CompressTest, ReadersAtAnyFrameAnswerAsAFreshOne) {
    // The decoded samples kept per track serve whoever samples next: a reader
    // jumping back or skipping, sampling only some matrices, or sampling
    // between another reader's samples (a copy shares the form) gets what a
    // reader sampling that frame first gets.
    Zyn_DX8_MatrixInterpolateSet set;
    capture::Fill(set, Short(60));
    ASSERT_TRUE(dx8::CompressInterpolateSet(set, {0.01, 3.0}).compressed);
    Zyn_DX8_MatrixInterpolateSet copy(set);
    const int n = set.GetMatrixCount();
    std::vector<std::uint8_t> odd(static_cast<std::size_t>(n));
    // A nonzero entry asks for that matrix, so the masked pass samples matrices 1, 3, 5 and so on.
    for (int i = 0; i < n; ++i) odd[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 2);
    // The order matters: a small step on, a jump back, the same frame twice, then frames before
    // the start and past the end. The cursors also go from the unmasked pass into the masked one
    // without being reset.
    const float frames[] = {10.0f, 10.4f, 2.0f, 49.9f, 0.0f, 33.3f, 33.3f, 12.5f, -1.0f, 60.0f, 20.0f, 19.0f};
    std::vector<dx8::SampleCursor> cursors(static_cast<std::size_t>(n)), other(cursors.size());
    std::vector<dx8::BoneSample> got(cursors.size()), fresh(cursors.size()), elsewhere(cursors.size());
    for (bool masked : {false, true})
        for (float f : frames) {
            // Built and compressed anew for each frame, since a copy would share the compressed
            // form and with it the samples already decoded. The fixed seed makes it the same
            // motion.
            Zyn_DX8_MatrixInterpolateSet first;
            capture::Fill(first, Short(60));
            ASSERT_TRUE(dx8::CompressInterpolateSet(first, {0.01, 3.0}).compressed);
            std::vector<dx8::SampleCursor> own(cursors.size());
            first.SampleMatrices(f, n, own.data(), fresh.data());
            // Runs just before the set is sampled, so that the shared samples were last used at
            // another frame: for f = 10 the copy reads frame 40.
            copy.SampleMatrices(50.0f - f, n, other.data(), elsewhere.data());
            set.SampleMatrices(f, n, cursors.data(), got.data(), masked ? odd.data() : nullptr);
            // The masked pass checks odd matrices only; the even entries of got still hold what an
            // earlier frame left there.
            for (int i = masked ? 1 : 0; i < n; i += masked ? 2 : 1) {
                const auto k = static_cast<std::size_t>(i);
                ASSERT_EQ(std::memcmp(&got[k], &fresh[k], sizeof got[k]), 0)
                    << "matrix " << i << " at frame " << f << (masked ? " (masked)" : "");
                const D3DXMATRIX m = set.GetMatrixFromTime(f, i);
                ASSERT_EQ(std::memcmp(&m._41, fresh[k].translation, 3 * sizeof(float)), 0) << "matrix " << i;
            }
        }
}

TEST(CompressTest, UnusualTracksStayWithinTheToleranceAndRepackBitForBit) {
    // A three-bone chain at 30 fps, one track of it shaped as each case says.
    struct Case {
        const char* what;
        int bone, kind;  // 0 rotation, 1 scale, 2 translation
        // Called once per key, only for the track that bone and kind name. It may change the key's
        // value, its tick or the number of ticks; the other tracks keep their plain values.
        std::function<void(std::vector<std::uint32_t>& ticks, int k, D3DXQUATERNION& q, D3DXVECTOR3& v)> shape;
    };
    const auto turn = [](float angle) {
        D3DXQUATERNION q;
        const D3DXVECTOR3 axis(0.6f, 0.0f, 0.8f);
        D3DXQuaternionRotationAxis(&q, &axis, angle);
        return q;
    };
    // Each case strains something different. Near x = 7000, for instance, neighbouring floats are
    // about 0.0005 apart, a twentieth of the tolerance. The turning case passes a half turn at k =
    // 16, where the angle is 3.2 and w becomes negative.
    const Case cases[] = {
        {"far from the origin", 0, 2,
         [](auto&, int k, auto&, D3DXVECTOR3& v) { v = D3DXVECTOR3(7000.0f + 0.5f * k, -3000.0f, 0.001f * k); }},
        {"one component still", 1, 2, [](auto&, int k, auto&, D3DXVECTOR3& v) { v = D3DXVECTOR3(4, 0.2f * k, 4); }},
        {"turning past a half turn", 1, 0, [&](auto&, int k, D3DXQUATERNION& q, auto&) { q = turn(0.2f * k); }},
        {"rotations of both signs", 2, 0,
         [&](auto&, int k, D3DXQUATERNION& q, auto&) {
             q = turn(0.05f * k);
             // A quaternion and its negative are the same rotation, so every third key flips sign
             // without changing the pose. Interpolating the components without regard to sign
             // would swing through a false rotation.
             if (k % 3 == 0) q = D3DXQUATERNION(-q.x, -q.y, -q.z, -q.w);
         }},
        {"not of unit length", 1, 0,
         [&](auto&, int k, D3DXQUATERNION& q, auto&) {
             // The lengths run 1.00, 1.01 up to 1.04 and start over, so the length cannot be
             // assumed to be 1 or constant.
             const float length = 1.0f + 0.01f * static_cast<float>(k % 5);
             q = turn(0.03f * k);
             q = D3DXQUATERNION(q.x * length, q.y * length, q.z * length, q.w * length);
         }},
        {"scaled", 2, 1, [](auto&, int k, auto&, D3DXVECTOR3& v) { v = D3DXVECTOR3(1.0f + 0.01f * k, 0.5f, 2.0f); }},
        {"keyed off the grid", 2, 2,
         [](std::vector<std::uint32_t>& ticks, int k, auto&, D3DXVECTOR3& v) {
             // The offsets 0 to 6 repeat, so key 6 lies at 966 and key 7 at 1120. The gaps are 161
             // or 154 ticks, and the ticks still rise.
             ticks[static_cast<std::size_t>(k)] += static_cast<std::uint32_t>(k % 7);
             v = D3DXVECTOR3(0.1f * k, 10, 0);
         }},
        {"one key", 2, 0,
         [&](std::vector<std::uint32_t>& ticks, int, D3DXQUATERNION& q, auto&) {
             ticks.resize(1);
             q = turn(0.4f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Zyn_DX8_MatrixInterpolateSet original;
        for (int bone = 0; bone < 3; ++bone) {
            dx8::MatrixTrack track;
            // The first bone gets -1, which marks a root; each later one hangs from the bone
            // before it.
            track.parent = bone - 1;
            D3DXMatrixTranslation(&track.rest, 0, 10, 0);
            constexpr int kKeys = 61;
            for (int kind = 0; kind < 3; ++kind) {
                std::vector<std::uint32_t> ticks;
                for (int k = 0; k < kKeys; ++k) ticks.push_back(static_cast<std::uint32_t>(160 * k));
                // The size is read again on every pass because a shape may shorten the ticks: the
                // one-key case cuts them to one at k = 0, and the loop ends after that key.
                for (int k = 0; k < kKeys && k < static_cast<int>(ticks.size()); ++k) {
                    D3DXQUATERNION q = turn(0.3f * std::sin(0.1f * k + bone));
                    D3DXVECTOR3 v = kind == 1 ? D3DXVECTOR3(1, 1, 1) : D3DXVECTOR3(0, 10, 0);
                    if (bone == c.bone && kind == c.kind) c.shape(ticks, k, q, v);
                    if (k >= static_cast<int>(ticks.size())) break;
                    if (kind == 0) track.rotationKeys.push_back({ticks[static_cast<std::size_t>(k)], q});
                    else (kind == 1 ? track.scaleKeys : track.translationKeys).push_back({ticks[static_cast<std::size_t>(k)], v});
                }
            }
            ASSERT_TRUE(original.SetMatrixFrames(bone, track));
        }
        Zyn_DX8_MatrixInterpolateSet set(original);
        const dx8::CompressionResult result = dx8::CompressInterpolateSet(set, {0.01, 3.0});
        ASSERT_TRUE(result.compressed) << result.problem;
        EXPECT_LE(dx8::MeasurePointError(original, set, 3.0).max, 0.01);
        auto loaded = Reloaded(set);
        ASSERT_TRUE(dx8::RepackInterpolateSet(*loaded).compressed);
        ExpectSameAnswers(*loaded, set, "repacked");
        // Keys that never were compressed come back bit for bit as well (a
        // track of one value as its first and last key).
        Zyn_DX8_MatrixInterpolateSet packed(original);
        ASSERT_TRUE(dx8::RepackInterpolateSet(packed).compressed);
        dx8::MatrixTrack any = *packed.GetTrack(0);
        // Setting one track takes the whole set out of its compressed form, which is why all three
        // tracks can be compared below.
        ASSERT_TRUE(packed.SetMatrixFrames(0, any));  // puts the keys back into the tracks
        for (int i = 0; i < 3; ++i) {
            const dx8::MatrixTrack &back = *packed.GetTrack(i), &was = *original.GetTrack(i);
            auto same = [&](const auto& got, const auto& keys, const char* kind) {
                // Fewer keys may come back than went in, as a constant track keeps just its ends.
                // Each key that does come back must be found at its own tick with identical bits.
                ASSERT_LE(got.size(), keys.size()) << kind << " of " << i;
                for (const auto& key : got) {
                    const auto at = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.tick == key.tick; });
                    ASSERT_NE(at, keys.end()) << kind << " of " << i << " at " << key.tick;
                    ASSERT_EQ(std::memcmp(&at->value, &key.value, sizeof key.value), 0) << kind << " of " << i << " at " << key.tick;
                }
            };
            same(back.rotationKeys, was.rotationKeys, "rotation");
            same(back.scaleKeys, was.scaleKeys, "scale");
            same(back.translationKeys, was.translationKeys, "translation");
        }
    }
}

TEST(CompressTest, DifferencedSegmentsDecodeInAnyOrder) {
    // A translation track of 2.5 segments whose q swing widely (second
    // differences of both signs, the widest 15-bit ones) next to a plain
    // component and one of zeros; the last segment is too short to
    // difference. Each sample, reached moving on, going back or jumping,
    // must decode to origin + q * step exactly.
    using M = dx8::CompressedMotion;
    // Two full segments and a third of two samples. A second difference needs three samples, so
    // the third must be stored plainly.
    const std::uint32_t count = 2 * M::kSegmentSamples + 2;
    // Component 0 stays between 12768 and 58768 and fits 16 bits, and component 1 stays below 4096
    // and fits 12. At a spike the second difference is about -12000 from the spike and up to 1800
    // from the swing, too wide for 14 signed bits (8192) but within 15 (16384).
    auto q = [](std::uint32_t j, int c) -> std::uint32_t {
        if (c == 1) return (j * 7919u) % 4096u;
        if (c == 2) return 0;
        // A swing and, every 5th sample, a spike that makes the widest differences.
        return static_cast<std::uint32_t>(32768.0 + 20000.0 * std::sin(0.3 * j)) + (j % 5 == 0 ? 6000u : 0u);
    };
    M::BoneInput bone;
    D3DXMatrixIdentity(&bone.rest);
    M::TrackInput& track = bone.tracks[M::kTranslation];
    track.encoding = M::Encoding::kUniform;
    track.components = 3;
    track.rebuilt = M::kNoneRebuilt;
    const float base[3] = {-8.0f, 1.0f, 2.0f}, grid[3] = {0.25f, 0.5f, 1.0f};
    std::copy(base, base + 3, track.base);
    std::copy(grid, grid + 3, track.grid);
    const int shift = 8;
    for (std::uint32_t from = 0; from < count; from += M::kSegmentSamples) {
        M::SegmentInput segment;
        segment.shift = shift;
        segment.code[0] = static_cast<std::uint8_t>(M::BitsCode(16));
        segment.code[1] = static_cast<std::uint8_t>(M::BitsCode(12));
        segment.code[2] = 0;
        segment.k[0] = 3;
        const std::uint32_t to = std::min(count, from + M::kSegmentSamples);
        // Only component 0 of the full segments is differenced, so one segment mixes differenced,
        // plain and zero-width values.
        if (to - from > 2) segment.delta[0] = static_cast<std::uint8_t>(M::kMaxDeltaBits);
        for (std::uint32_t j = from; j < to; ++j)
            for (int c = 0; c < 3; ++c) segment.q.push_back(q(j, c));
        track.segments.push_back(segment);
    }
    for (M::TrackInput* other : {&bone.tracks[M::kRotation], &bone.tracks[M::kScale]}) other->encoding = M::Encoding::kRest;
    M::Grid samples;
    samples.count = count;
    // One sample per frame makes frame j fall exactly on sample j, so SampleOne below has nothing
    // to interpolate and can be compared exactly.
    samples.step = dx8::kTicksPerFrame;
    M motion({}, samples, {bone});
    // Origin and Step are the class's own, so a failure points to the unpacking of q and not to a
    // second copy of the grid formula.
    auto expected = [&](std::uint32_t j, int c) {
        return M::Origin(track, track.segments[j / M::kSegmentSamples], c) +
               static_cast<float>(q(j, c)) * M::Step(grid[c], shift);
    };
    std::vector<dx8::MatrixTrack> decoded(1);
    motion.DecodeInto(decoded);
    // Checked before the loop below, which indexes these keys by sample number.
    ASSERT_EQ(decoded[0].translationKeys.size(), count);
    std::vector<std::uint32_t> order;
    for (std::uint32_t j = 0; j < count; ++j) order.push_back(j);                        // moving on
    for (std::uint32_t j = count; j-- > 0;) order.push_back(j);                          // going back
    for (std::uint32_t j = 0; j < 5 * count; j += 7) order.push_back((j * 13) % count);  // jumping
    // One cursor serves all three orders, so every sample is also reached from whatever state the
    // previous one left.
    dx8::SampleCursor cursor;
    for (std::uint32_t j : order) {
        dx8::BoneSample out;
        motion.SampleOne(static_cast<float>(j), 0, cursor, out, false, false);
        const D3DXVECTOR3& key = decoded[0].translationKeys[j].value;
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(out.translation[c], expected(j, c)) << "sample " << j << " component " << c;
            ASSERT_EQ((&key.x)[c], expected(j, c)) << "decoded sample " << j << " component " << c;
        }
    }
    // The differences took fewer bits than the q would have.
    EXPECT_LT(M::SampleBits(track.segments[0], 3, M::kSegmentSamples), std::size_t{28} * M::kSegmentSamples);
}

}  // namespace
