// The matrix interpolate set: evaluation over time, rest pose, names, key
// queries, copies and the plain settings.
#include <gtest/gtest.h>

#include <random>

#include "dx8_test_util.h"

using namespace dx8test;

namespace {

class InterpolateSetTest : public ::testing::Test {
protected:
    // Matrix 0: rotation 0 -> 90 degrees about z over ticks 0..4800, scale 1 -> 3
    // over 0..4800, translation (0,0,0) -> (10,0,0) over 0..9600.
    // Matrix 1 ("Rest"): no keys, rest = scale 2 * rotation z 30 deg * translation (1,2,3).
    // Matrix 2 (unnamed): only translation keys.
    void SetUp() override {
        dx8::MatrixTrack a;
        a.hasName = true;
        a.name = "Root";
        a.rotationKeys = {{4800, QuatZ(kPi / 2)}, {0, QuatZ(0)}};  // out of order on purpose
        a.scaleKeys = {{0, {1, 1, 1}}, {4800, {3, 3, 3}}};
        a.translationKeys = {{0, {0, 0, 0}}, {9600, {10, 0, 0}}};
        ASSERT_TRUE(set.SetMatrixFrames(0, a));

        D3DXVECTOR3 s(2, 2, 2), t(1, 2, 3);
        D3DXQUATERNION r = QuatZ(kPi / 6);
        D3DXMatrixTransformation(&restB, nullptr, nullptr, &s, nullptr, &r, &t);
        EXPECT_EQ(set.CreateMotionFrame("Rest", 0, restB), 1);

        EXPECT_EQ(set.CreateMotionFrame(nullptr, 1, Translation(0, 5, 0)), 2);
        dx8::MatrixTrack c = *set.GetTrack(2);
        c.translationKeys = {{0, {0, 0, 0}}, {192, {0, 0, 1}}};
        ASSERT_TRUE(set.SetMatrixFrames(2, c));
    }

    static D3DXMATRIX Compose(float scale, float angle, D3DXVECTOR3 t) {
        D3DXVECTOR3 s(scale, scale, scale);
        D3DXQUATERNION r = QuatZ(angle);
        D3DXMATRIX m;
        D3DXMatrixTransformation(&m, nullptr, nullptr, &s, nullptr, &r, &t);
        return m;
    }

    EngineInterface engine;
    Zyn_DX8_MatrixInterpolateSet set;
    D3DXMATRIX restB;
};

TEST_F(InterpolateSetTest, EvaluatesTracksClampedAtTheirEnds) {
    struct Case {
        float frame;
        float scale, angle;
        D3DXVECTOR3 translation;
    } cases[] = {
        {0.0f, 1, 0, {0, 0, 0}},           {12.5f, 2, kPi / 4, {2.5f, 0, 0}},  // tick 2400
        {25.0f, 3, kPi / 2, {5, 0, 0}},     // tick 4800: rotation and scale at their last key
        {37.5f, 3, kPi / 2, {7.5f, 0, 0}},  // translation still moving
        {100.0f, 3, kPi / 2, {10, 0, 0}},   // after every key
        {-10.0f, 1, 0, {0, 0, 0}},          // before every key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ExpectNear(set.GetMatrixFromTime(c.frame, 0), Compose(c.scale, c.angle, c.translation));
        ExpectSameRotation(set.GetCurrentSlerpQuaterion(0), QuatZ(c.angle));
    }
}

TEST_F(InterpolateSetTest, TracksWithoutKeysUseTheRestMatrix) {
    ExpectNear(set.GetMatrixFromTime(3.0f, 1), restB);
    ExpectSameRotation(set.GetCurrentSlerpQuaterion(1), QuatZ(kPi / 6));
    // Matrix 2 has translation keys only: rest rotation and scale (identity), keyed translation.
    ExpectNear(set.GetMatrixFromTime(0.5f, 2), Translation(0, 0, 0.5f));
}

TEST_F(InterpolateSetTest, RestPoseNamesAndKeyQueries) {
    ExpectNear(set.GetMatrix(1), restB, 0.0f);
    ExpectNear(set.GetMatrix(0), D3DXMATRIX(), 0.0f);
    EXPECT_EQ(set.GetMatrixCount(), 3);
    for (int i : {-1, 3}) {
        EXPECT_FALSE(set.IsValidMatrix(i));
        EXPECT_EQ(set.GetMatrixName(i), nullptr);
        EXPECT_EQ(set.GetHighestFrameOfQueternion(i), 0u);
        ExpectNear(set.GetMatrix(i), D3DXMATRIX(), 0.0f);
    }
    EXPECT_STREQ(set.GetMatrixName(0), "Root");
    EXPECT_STREQ(set.GetMatrixName(1), "Rest");
    EXPECT_EQ(set.GetMatrixName(2), nullptr);
    EXPECT_EQ(set.GetHighestFrameOfQueternion(0), 4800u);
    EXPECT_EQ(set.GetHighestFrameOfQueternion(2), 0u);  // translation keys do not count
    EXPECT_EQ(set.GetKeyCount(0), 2);
    EXPECT_EQ(set.GetFrameNrForQuaternionItem(0, 0), 0u);  // keys were sorted
    EXPECT_EQ(set.GetFrameNrForQuaternionItem(0, 1), 4800u);
    EXPECT_EQ(set.GetFrameNrForQuaternionItem(0, 2), 0u);

    // The dummy matrix answers for indices outside the set.
    set.SetDummyMatrix(Translation(7, 7, 7));
    ExpectNear(set.GetMatrixFromTime(1.0f, 9), Translation(7, 7, 7), 0.0f);
    ExpectNear(set.GetMatrix(-1), Translation(7, 7, 7), 0.0f);
    EXPECT_FALSE(set.SetMatrixFrames(5, dx8::MatrixTrack{}));
}

TEST_F(InterpolateSetTest, CopiesAreDeep) {
    Zyn_DX8_MatrixInterpolateSet copy(set);
    Zyn_DX8_MatrixInterpolateSet assigned;
    assigned = set;
    for (Zyn_DX8_MatrixInterpolateSet* other : {&copy, &assigned}) {
        EXPECT_EQ(other->GetTracks(), set.GetTracks());
        ExpectNear(other->GetMatrixFromTime(12.5f, 0), set.GetMatrixFromTime(12.5f, 0), 0.0f);
        ExpectNear(other->GetMatrixFromTime(4.0f, 1), restB);  // the rest decomposition came along
        other->SetMatrixFrames(0, dx8::MatrixTrack{});
        other->CreateMotionFrame("Extra", -1, D3DXMATRIX());
    }
    EXPECT_EQ(set.GetMatrixCount(), 3);
    EXPECT_STREQ(set.GetMatrixName(0), "Root");
    EXPECT_EQ(copy.GetChannelType()->typeGUID, dx8::kMatrixInterpolateSetType);
}

// The key cursor must give exactly what a fresh search gives, whatever the
// order of the requests.
TEST(InterpolateSetCursor, AnyAccessOrderGivesTheSameMatrices) {
    EngineInterface engine;
    Zyn_DX8_MatrixInterpolateSet played;
    FillAnimated(played, 3, 50);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> anywhere(-5.0f, 60.0f);
    std::vector<float> frames;
    for (float f = 0.0f; f < 55.0f; f += 0.37f) frames.push_back(f);   // playing forwards
    for (float f = 55.0f; f > -2.0f; f -= 1.3f) frames.push_back(f);   // backwards
    for (int k = 0; k < 200; ++k) frames.push_back(anywhere(random));  // jumps
    frames.push_back(49.0f);                                           // exactly the last key
    frames.push_back(10.0f);                                           // exactly a key
    for (float f : frames)
        for (int bone = 0; bone < 3; ++bone) {
            Zyn_DX8_MatrixInterpolateSet fresh(played);
            fresh.DoDependencyInit();  // forget the cursors
            const D3DXMATRIX expected = fresh.GetMatrixFromTime(f, bone);
            const D3DXMATRIX got = played.GetMatrixFromTime(f, bone);
            ASSERT_EQ(got, expected) << "frame " << f << " bone " << bone;
        }
}

TEST_F(InterpolateSetTest, PlainSettingsAndTimingOperations) {
    // Stored settings, as given.
    set.SetStartFrame(2.0f);
    set.SetEndFrame(30.0f);
    set.SetTimeScale(1.5f);
    set.SetTimeShift(-4.0f);
    set.SetLooping(true);
    set.SetMatrixMultNr(3);
    EXPECT_EQ(set.GetMatrixMultNr(), 3);
    // Timing does not change evaluation: the caller's frame is used as given.
    ExpectNear(set.GetMatrixFromTime(12.5f, 0), Compose(2, kPi / 4, {2.5f, 0, 0}));

    Zyn_DX8_MatrixInterpolateSet other;
    other.SyncMotionSetWithOtherMotionSet(&set);
    EXPECT_EQ(other.GetStartFrame(), 2.0f);
    EXPECT_EQ(other.GetEndFrame(), 30.0f);
    EXPECT_EQ(other.GetTimeScale(), 1.5f);
    EXPECT_EQ(other.GetTimeShift(), -4.0f);
    EXPECT_TRUE(other.GetLooping());
    other.SyncMotionSetWithOtherMotionSet(nullptr);

    // Start and end from the keys: ticks 0..9600 are frames 0..50.
    set.UpdateStartEndFrame();
    EXPECT_EQ(set.GetStartFrame(), 0.0f);
    EXPECT_EQ(set.GetEndFrame(), 50.0f);

    // Stretching doubles every tick; the same pose is reached at twice the frame.
    const D3DXMATRIX before = set.GetMatrixFromTime(12.5f, 0);
    set.PositionChangeLength(2.0f);
    EXPECT_EQ(set.GetHighestFrameOfQueternion(0), 9600u);
    EXPECT_EQ(set.GetEndFrame(), 100.0f);
    ExpectNear(set.GetMatrixFromTime(25.0f, 0), before);
    set.PositionChangeLength(0.0f);   // ignored
    set.PositionChangeLength(-1.0f);  // ignored
    EXPECT_EQ(set.GetHighestFrameOfQueternion(0), 9600u);

    // No movement: a root keeps its rest translation; a child does not.
    set.SetMatrixNoMovement(true);
    ExpectNear(Origin(set.GetMatrixFromTime(50.0f, 0)), D3DXVECTOR3(0, 0, 0));
    ExpectNear(Origin(set.GetMatrixFromTime(2.0f, 2)), D3DXVECTOR3(0, 0, 1));
    set.SetMatrixNoMovement(false);

    // Linear rotations end where slerp ends and stay unit length in between.
    set.SetUseLinearCalculation(true);
    set.GetMatrixFromTime(25.0f, 0);  // half-way between the rotation keys
    const D3DXQUATERNION q = set.GetCurrentSlerpQuaterion(0);
    EXPECT_NEAR(D3DXQuaternionLength(&q), 1.0f, 1e-5f);
    ExpectSameRotation(q, QuatZ(kPi / 4));
    set.SetUseLinearCalculation(false);

    // Rotation keys taken over from another set, matrix by matrix.
    Zyn_DX8_MatrixInterpolateSet source;
    dx8::MatrixTrack only;
    only.rotationKeys = {{100, QuatZ(1.0f)}};
    source.SetMatrixFrames(0, only);
    set.SetNewMatrixInterpolateSetForQuaternions(&source);
    EXPECT_EQ(set.GetHighestFrameOfQueternion(0), 100u);
    EXPECT_EQ(set.GetTrack(0)->translationKeys.size(), 2u);  // only rotations change
    set.SetNewMatrixInterpolateSetForQuaternions(nullptr);
    set.MoveSetDown();
    set.MoveSetUp();
    EXPECT_EQ(set.GetMatrixCount(), 3);
}

}  // namespace
