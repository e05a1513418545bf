// A played interpolate set keeps the keys of matrices keyed on an even frame
// grid in its sampling tables only. Against a twin set that was never played
// and the previous sampling (to the bit): sampling, the spans the blender
// reads, the key queries, saving, the tracks read back, edits and copies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bench/baseline/previous_sampling.h"
#include "dx8_test_util.h"
#include "host/dx8/spans.h"

using namespace dx8test;

namespace {

// Reads the tracks as the set holds them, without putting keys back.
class Probe : public Zyn_DX8_MatrixInterpolateSet {
public:
    std::size_t HeldKeys(int i) const {
        const dx8::MatrixTrack& t = tracks_[static_cast<std::size_t>(i)];
        return t.rotationKeys.size() + t.scaleKeys.size() + t.translationKeys.size();
    }
};

template <class T>
bool SameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

std::vector<std::uint8_t> Save(Orn_Channel& channel) {
    OrnFileSaver saver;
    saver.OpenMemory();
    EXPECT_TRUE(channel.SaveChannel(saver)) << saver.Error();
    return {saver.GetBuffer(), saver.GetBuffer() + saver.GetBufferSize()};
}

D3DXQUATERNION Turn(float x, float y, float z, float angle) {
    D3DXQUATERNION q;
    const D3DXVECTOR3 axis(x, y, z);
    D3DXQuaternionRotationAxis(&q, &axis, angle);
    return q;
}

// Whether matrix `i` of Rig is kept in the played form (even whole-frame keys).
constexpr bool kPlayed[] = {true, true, true, true, false, false, true};

// Matrices of every kind the played form takes, and two it does not.
void Rig(Zyn_DX8_MatrixInterpolateSet& set) {
    const D3DXMATRIX rest = Translation(0.5f, 1.0f, -2.0f);
    auto track = [&](const char* name, int parent) {
        dx8::MatrixTrack t;
        t.hasName = true;
        t.name = name;
        t.parent = parent;
        t.rest = rest;
        return t;
    };
    // 0: all three tracks, keys every 2 frames from frame 3, arcs up to 2.5
    // rad and keys on the far side (the shorter arc takes the negated key).
    dx8::MatrixTrack full = track("Full", -1);
    for (int k = 0; k < 20; ++k) {
        const auto tick = static_cast<std::uint32_t>(3 + 2 * k) * dx8::kTicksPerFrame;
        D3DXQUATERNION q = Turn(0.3f, 1.0f, -0.2f, 0.8f * static_cast<float>(k * k % 7) - 2.5f);
        if (k % 3 == 1) q = D3DXQUATERNION(-q.x, -q.y, -q.z, -q.w);
        full.rotationKeys.push_back({tick, q});
        full.scaleKeys.push_back({tick, D3DXVECTOR3(1.0f, 1.0f + 0.1f * static_cast<float>(k % 4), 0.7f)});
        full.translationKeys.push_back({tick, D3DXVECTOR3(0.1f * static_cast<float>(k), -1.0f, 3.0f)});
    }
    set.SetMatrixFrames(0, full);
    // 1: one rotation key only.
    dx8::MatrixTrack single = track("Single", 0);
    single.rotationKeys = {{5 * dx8::kTicksPerFrame, Turn(0, 0, 1, 1.0f)}};
    set.SetMatrixFrames(1, single);
    // 2: a root with rotation and translation keys, no scale, every frame.
    dx8::MatrixTrack moving = track("Moving", -1);
    for (int k = 0; k < 40; ++k) {
        const auto tick = static_cast<std::uint32_t>(k) * dx8::kTicksPerFrame;
        moving.rotationKeys.push_back({tick, Turn(1, 0, 0, 0.05f * static_cast<float>(k))});
        moving.translationKeys.push_back({tick, D3DXVECTOR3(static_cast<float>(k), 0.0f, 0.5f)});
    }
    set.SetMatrixFrames(2, moving);
    // 3: rotation and scale keys, five frames apart, starting at frame 0.
    dx8::MatrixTrack scaled = track("Scaled", 2);
    for (int k = 0; k < 9; ++k) {
        const auto tick = static_cast<std::uint32_t>(5 * k) * dx8::kTicksPerFrame;
        scaled.rotationKeys.push_back({tick, Turn(0, 1, 0, 0.3f * static_cast<float>(k))});
        scaled.scaleKeys.push_back({tick, D3DXVECTOR3(2.0f, 0.5f * static_cast<float>(k + 1), 1.0f)});
    }
    set.SetMatrixFrames(3, scaled);
    // 4: keys off the frame grid; 5: no keys (both keep today's tables).
    dx8::MatrixTrack off = full;
    off.name = "Off";
    for (auto& key : off.rotationKeys) key.tick += 7;
    for (auto& key : off.scaleKeys) key.tick += 7;
    for (auto& key : off.translationKeys) key.tick += 7;
    set.SetMatrixFrames(4, off);
    set.SetMatrixFrames(5, track("Rest", 4));
    // 6: the full matrix under another parent.
    full.name = "Again";
    full.parent = 3;
    set.SetMatrixFrames(6, full);
}

std::vector<float> Frames() {
    std::vector<float> frames = {-3.0f, -0.0f, 0.0f, 2.999f, 3.0f, 4.0f, 5.0f, 44.0f, 90.0f, 1e30f};
    for (float f = -1.0f; f < 50.0f; f += 25.0f / 60.0f) frames.push_back(f);
    for (float f = 48.0f; f > -2.0f; f -= 1.3f) frames.push_back(f);  // backwards: the search, not the next span
    return frames;
}

// Every answer of `set` (played) against the previous sampling of `twin`'s tracks.
void ExpectSamplesAsTwin(Probe& set, Zyn_DX8_MatrixInterpolateSet& twin) {
    previous_sampling::Tables oracle(twin);
    const int n = set.GetMatrixCount();
    std::vector<dx8::SampleCursor> cursors(static_cast<std::size_t>(n)), spanCursors(cursors), oracleCursors(cursors);
    std::vector<dx8::BoneSample> samples(static_cast<std::size_t>(n));
    for (float f : Frames()) {
        set.SampleMatrices(f, n, cursors.data(), samples.data());
        dx8::SpanReader::Prepare(set);
        const std::int64_t ticks = dx8::spans::WholeTicks(dx8::spans::SampleFrame(f));
        for (int b = 0; b < n; ++b) {
            const D3DXMATRIX expected = oracle.GetMatrixFromTime(f, b);
            ASSERT_TRUE(SameBits(set.GetMatrixFromTime(f, b), expected)) << "frame " << f << " matrix " << b;
            // The whole-skeleton sampling composes to the same matrix, and
            // its rotation is the latest one.
            const dx8::BoneSample& s = samples[static_cast<std::size_t>(b)];
            const D3DXQUATERNION current = set.GetCurrentSlerpQuaterion(b);
            ASSERT_EQ(std::memcmp(&current, s.rotation, sizeof current), 0) << "frame " << f << " matrix " << b;
            d3dx_simd::Float4 scale, q, move, rows[4];
            std::memcpy(&scale, s.scale, sizeof scale);
            std::memcpy(&q, s.rotation, sizeof q);
            std::memcpy(&move, s.translation, sizeof move);
            d3dx_simd::ScaledRotationRows(scale, q, move, rows);
            ASSERT_EQ(std::memcmp(rows, &expected, sizeof expected), 0) << "frame " << f << " matrix " << b;
            // The span the blender reads.
            if (set.GetUseLinearCalculation()) continue;
            dx8::MatrixSpan got;
            previous_sampling::MatrixSpan want;
            dx8::SpanReader::Find(set, static_cast<std::size_t>(b), ticks, spanCursors[static_cast<std::size_t>(b)],
                                  got);
            oracle.Find(static_cast<std::size_t>(b), ticks, oracleCursors[static_cast<std::size_t>(b)], want);
            ASSERT_EQ(got.from, want.from) << "frame " << f << " matrix " << b;
            ASSERT_EQ(got.to, want.to) << "frame " << f << " matrix " << b;
            // The vector rows' fourth lanes are 0 here; the previous
            // sampling left the keys' ticks in them.
            for (int r = 0; r < dx8::MatrixSpan::kRows; ++r) {
                const int lanes = r < dx8::MatrixSpan::kScaleA ? 4 : 3;
                ASSERT_EQ(std::memcmp(&got.rows[r], &want.rows[r], lanes * sizeof(float)), 0)
                    << "frame " << f << " matrix " << b << " row " << r;
                if (lanes == 3) {
                    ASSERT_EQ(got.rows[r][3], 0.0f);
                }
            }
        }
    }
}

struct Options {
    const char* name;
    bool linear, noMovement;
};
constexpr Options kOptions[] = {{"slerp", false, false}, {"linear", true, false}, {"no movement", false, true}};

TEST(PlayedKeys, SamplingAndSpansMatchThePreviousSamplingToTheBit) {
    for (const Options& options : kOptions) {
        SCOPED_TRACE(options.name);
        Probe set;
        Zyn_DX8_MatrixInterpolateSet twin;
        for (Zyn_DX8_MatrixInterpolateSet* s : {static_cast<Zyn_DX8_MatrixInterpolateSet*>(&set), &twin}) {
            Rig(*s);
            s->SetUseLinearCalculation(options.linear);
            s->SetMatrixNoMovement(options.noMovement);
        }
        set.GetMatrixFromTime(0.0f, 0);  // played: the tables built, the keys moved into them
        for (int b = 0; b < set.GetMatrixCount(); ++b)
            EXPECT_EQ(set.HeldKeys(b) == 0, kPlayed[b] || b == 5) << "matrix " << b;
        ExpectSamplesAsTwin(set, twin);
        // A copy of the played set answers the same.
        Probe copy;
        static_cast<Zyn_DX8_MatrixInterpolateSet&>(copy) = set;
        ExpectSamplesAsTwin(copy, twin);
    }
}

TEST(PlayedKeys, QueriesAndSavingAnswerAsBeforePlaying) {
    Probe set;
    Zyn_DX8_MatrixInterpolateSet twin;
    Rig(set);
    Rig(twin);
    set.GetMatrixFromTime(10.0f, 2);
    ASSERT_EQ(set.HeldKeys(0), 0u);
    for (int b = -1; b <= set.GetMatrixCount(); ++b) {
        EXPECT_EQ(set.GetKeyCount(b), twin.GetKeyCount(b)) << "matrix " << b;
        EXPECT_EQ(set.GetHighestFrameOfQueternion(b), twin.GetHighestFrameOfQueternion(b)) << "matrix " << b;
        for (int k = -1; k <= twin.GetKeyCount(b); ++k)
            EXPECT_EQ(set.GetFrameNrForQuaternionItem(b, k), twin.GetFrameNrForQuaternionItem(b, k))
                << "matrix " << b << " key " << k;
        EXPECT_STREQ(set.GetMatrixName(b), twin.GetMatrixName(b));
    }
    set.UpdateStartEndFrame();
    twin.UpdateStartEndFrame();
    EXPECT_EQ(set.GetStartFrame(), twin.GetStartFrame());
    EXPECT_EQ(set.GetEndFrame(), twin.GetEndFrame());
    EXPECT_EQ(Save(set), Save(twin));
    EXPECT_EQ(set.HeldKeys(0), 0u) << "neither the queries nor a save put the keys back";
    EXPECT_EQ(set.GetTracks(), twin.GetTracks());
    EXPECT_EQ(set.HeldKeys(0), 3u * 20u);
}

TEST(PlayedKeys, EditsOfAPlayedSetKeepTheOtherKeys) {
    Probe set;
    Zyn_DX8_MatrixInterpolateSet twin;
    Rig(set);
    Rig(twin);
    dx8::MatrixTrack edited = *twin.GetTrack(3);
    edited.rotationKeys.pop_back();
    edited.scaleKeys.pop_back();
    auto other = [] {
        Zyn_DX8_MatrixInterpolateSet* s = new Zyn_DX8_MatrixInterpolateSet;
        Rig(*s);
        s->PositionChangeLength(0.5f);
        return s;
    };
    Zyn_DX8_MatrixInterpolateSet* source = other();
    Zyn_DX8_MatrixInterpolateSet* playedSource = other();
    playedSource->GetMatrixFromTime(1.0f, 0);  // its keys held in its tables
    using Edit = void (*)(Zyn_DX8_MatrixInterpolateSet&, const dx8::MatrixTrack&, Zyn_DX8_MatrixInterpolateSet*);
    const struct {
        const char* name;
        Edit edit;
    } edits[] = {
        {"set matrix frames",
         [](Zyn_DX8_MatrixInterpolateSet& s, const dx8::MatrixTrack& t, Zyn_DX8_MatrixInterpolateSet*) {
             s.SetMatrixFrames(3, t);
         }},
        {"create motion frame",
         [](Zyn_DX8_MatrixInterpolateSet& s, const dx8::MatrixTrack& t, Zyn_DX8_MatrixInterpolateSet*) {
             s.CreateMotionFrame("New", 1, t.rest);
         }},
        {"change length",
         [](Zyn_DX8_MatrixInterpolateSet& s, const dx8::MatrixTrack&, Zyn_DX8_MatrixInterpolateSet*) {
             s.PositionChangeLength(1.5f);
         }},
        {"rotations of another set",
         [](Zyn_DX8_MatrixInterpolateSet& s, const dx8::MatrixTrack&, Zyn_DX8_MatrixInterpolateSet* from) {
             s.SetNewMatrixInterpolateSetForQuaternions(from);
         }},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        Probe played;
        Zyn_DX8_MatrixInterpolateSet fresh;
        Rig(played);
        Rig(fresh);
        played.GetMatrixFromTime(7.0f, 0);
        ASSERT_EQ(played.HeldKeys(0), 0u);
        e.edit(played, edited, playedSource);
        e.edit(fresh, edited, source);
        EXPECT_EQ(played.GetTracks(), fresh.GetTracks());
        played.GetMatrixFromTime(7.0f, 0);  // played again after the edit
        ExpectSamplesAsTwin(played, fresh);
    }
    delete source;
    delete playedSource;
}

}  // namespace
