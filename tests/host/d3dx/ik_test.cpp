// Two-bone solving, checked by forward kinematics: the solution's turns
// applied to the bones' world matrices must put the end where it says, keep
// the bones' lengths, and put the middle joint where the pole asks.
#include "host/d3dx/ik.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/host/d3dx/d3dx_test_util.h"

namespace {

using velmora::ApplyTwoBone;
using velmora::SolveTwoBone;
using velmora::TwoBoneChain;
using velmora::TwoBoneOutcome;
using velmora::TwoBoneSolution;

D3DXVECTOR3 Sub(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float Length(const D3DXVECTOR3& v) { return D3DXVec3Length(&v); }
D3DXVECTOR3 Joint(const D3DXMATRIX& m) { return {m._41, m._42, m._43}; }
D3DXVECTOR3 Unit(const D3DXVECTOR3& v) {
    D3DXVECTOR3 u;
    return *D3DXVec3Normalize(&u, &v);
}

// A leg's three world matrices: the upper bone hangs from `hip` along -Y
// (length a), turned by `thigh` about X and `yaw` about Y; the lower bone
// (length b) bends by `knee` about X at the middle joint; the end turns by
// `ankle` about X. Row vectors: a child's world is its local times its
// parent's world.
struct Leg {
    D3DXMATRIX upper, lower, end;
    TwoBoneChain Chain() const { return {Joint(upper), Joint(lower), Joint(end)}; }
};
Leg MakeLeg(D3DXVECTOR3 hip, float a, float b, float thigh, float knee, float ankle, float yaw = 0) {
    D3DXMATRIX rx, ry, t;
    Leg leg;
    D3DXMatrixRotationX(&rx, thigh);
    D3DXMatrixRotationY(&ry, yaw);
    D3DXMatrixTranslation(&t, hip.x, hip.y, hip.z);
    leg.upper = rx * ry * t;
    D3DXMatrixRotationX(&rx, knee);
    D3DXMatrixTranslation(&t, 0, -a, 0);
    leg.lower = rx * t * leg.upper;
    D3DXMatrixRotationX(&rx, ankle);
    D3DXMatrixTranslation(&t, 0, -b, 0);
    leg.end = rx * t * leg.lower;
    return leg;
}

// Equal bit for bit, NaN included.
template <class T>
bool SameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(TwoBone, PutsTheEndOnTheTargetOrAsCloseAsTheChainReaches) {
    const D3DXVECTOR3 hip{0.1f, 0.9f, 0.2f};
    const float a = 0.42f, b = 0.4f;
    struct Case {
        const char* what;
        Leg leg;
        D3DXVECTOR3 target;
        D3DXVECTOR3 pole;
        bool keepEnd;
        TwoBoneOutcome outcome;
        // Where the end must come to stand when the target is out of reach.
        float reachedDistance = 0;
    };
    const Leg bent = MakeLeg(hip, a, b, 0.5f, -0.9f, 0.4f);
    const Leg straight = MakeLeg(hip, a, b, 0, 0, 0);
    const Case cases[] = {
        {"reachable in front, knee forwards", bent, {0.1f, 0.4f, 0.0f}, {0, 0, -1}, true, TwoBoneOutcome::Reached},
        {"reachable, end rotation not kept", bent, {0.2f, 0.3f, 0.1f}, {0, 0, -1}, false, TwoBoneOutcome::Reached},
        {"reachable, knee to the side", bent, {0.3f, 0.5f, 0.3f}, {1, 0.2f, 0}, true, TwoBoneOutcome::Reached},
        {"reachable, a turned chain", MakeLeg(hip, 0.3f, 0.25f, 1.2f, -1.4f, 0.3f, 2.0f), {0.4f, 0.6f, -0.1f},
         {0, -1, 1}, true, TwoBoneOutcome::Reached},
        {"a straight chain bends towards the pole", straight, {0.1f, 0.3f, 0.2f}, {0, 0, -1}, true,
         TwoBoneOutcome::Reached},
        {"out of reach: stretched towards it", bent, {1.0f, -0.5f, -0.6f}, {0, 0, -1}, true,
         TwoBoneOutcome::OutOfReach, a + b},
        {"a straight chain out of reach", straight, {0.1f, -1.0f, 0.2f}, {0, 0, -1}, true,
         TwoBoneOutcome::OutOfReach, a + b},
        {"target at the root: folded", bent, hip, {0, 0, -1}, true, TwoBoneOutcome::OutOfReach, a - b},
        {"nearer than the bones fold", bent, {0.1f, 0.89f, 0.205f}, {0, 0, -1}, true, TwoBoneOutcome::OutOfReach,
         a - b},
        {"pole along the chain: the bend keeps its plane", bent, {0.1f, 0.35f, 0.1f}, Sub({0.1f, 0.35f, 0.1f}, hip),
         true, TwoBoneOutcome::Reached},
        {"no pole at all", bent, {0.1f, 0.35f, 0.1f}, {0, 0, 0}, true, TwoBoneOutcome::Reached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TwoBoneChain chain = c.leg.Chain();
        const TwoBoneSolution s = SolveTwoBone(chain, c.target, c.pole, c.keepEnd);
        ASSERT_EQ(s.outcome, c.outcome);
        Leg moved = c.leg;
        ApplyTwoBone(s, chain, &moved.upper, &moved.lower, &moved.end);
        const D3DXVECTOR3 root = Joint(moved.upper), middle = Joint(moved.lower), end = Joint(moved.end);
        // Forward kinematics agrees with what the solution says, and the bones keep their lengths.
        EXPECT_TRUE(d3dx_test::vectorsNear(root, chain.root, 1e-6f));
        EXPECT_TRUE(d3dx_test::vectorsNear(middle, s.middle, 1e-5f));
        EXPECT_TRUE(d3dx_test::vectorsNear(end, s.end, 1e-5f));
        EXPECT_NEAR(Length(Sub(middle, root)), Length(Sub(chain.middle, chain.root)), 1e-5f);
        EXPECT_NEAR(Length(Sub(end, middle)), Length(Sub(chain.end, chain.middle)), 1e-5f);
        // Each bone turned rigidly: its rows stay unit and perpendicular.
        for (const D3DXMATRIX* m : {&moved.upper, &moved.lower, &moved.end})
            EXPECT_NEAR(D3DXMatrixDeterminant(m), 1.0f, 1e-5f);

        const D3DXVECTOR3 toTarget = Sub(c.target, root);
        if (c.outcome == TwoBoneOutcome::Reached) {
            EXPECT_TRUE(d3dx_test::vectorsNear(end, c.target, 1e-4f));
        } else {
            EXPECT_NEAR(Length(Sub(end, root)), c.reachedDistance, 1e-4f);
            // Along the line to the target (the chain's own aim when the target is the root).
            const D3DXVECTOR3 aim = Length(toTarget) > 1e-6f ? Unit(toTarget) : Unit(Sub(chain.end, chain.root));
            const D3DXVECTOR3 along = Unit(Sub(end, root));
            EXPECT_GT(D3DXVec3Dot(&along, &aim), 1.0f - 1e-5f);
        }
        // The middle joint in the plane of the aim and the pole, on the pole's side.
        const D3DXVECTOR3 aim = Unit(Sub(end, root));
        D3DXVECTOR3 normal;
        const float poleAlong = D3DXVec3Dot(&c.pole, &aim);
        const D3DXVECTOR3 poleAcross{c.pole.x - poleAlong * aim.x, c.pole.y - poleAlong * aim.y,
                                     c.pole.z - poleAlong * aim.z};
        const D3DXVECTOR3 knee = Sub(middle, root);
        if (Length(poleAcross) > 1e-3f * Length(c.pole)) {
            D3DXVec3Cross(&normal, &aim, &poleAcross);
            normal = Unit(normal);
            EXPECT_NEAR(D3DXVec3Dot(&knee, &normal), 0.0f, 1e-5f);
            // Stretched or folded, the middle joint is on the line: no side to be on.
            if (c.outcome == TwoBoneOutcome::Reached) {
                EXPECT_GT(D3DXVec3Dot(&knee, &poleAcross), 0.0f);
            }
        } else {
            // No side asked for: the bend stays in the plane it had (here the YZ plane through the hip).
            EXPECT_NEAR(middle.x, hip.x, 1e-5f);
        }
        // The end's world rotation as it was, when asked.
        if (c.keepEnd) {
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(moved.end.m[r][k], c.leg.end.m[r][k], 1e-5f) << r << k;
        }
    }
}

// A target where the end already is, with the pole on the side the middle
// joint already is: nothing to do, so nothing moves (a locked foot that has
// not slid must leave the leg as the pose has it).
TEST(TwoBone, LeavesAChainOnItsTargetAsItIs) {
    for (const Leg& leg : {MakeLeg({0, 0.9f, 0}, 0.42f, 0.4f, 0.5f, -0.9f, 0.4f),
                           MakeLeg({0.3f, 1.3f, -2}, 0.3f, 0.25f, -0.2f, -0.1f, 0, 1.0f)}) {
        const TwoBoneChain chain = leg.Chain();
        const D3DXVECTOR3 knee = Sub(chain.middle, chain.root);
        const TwoBoneSolution s = SolveTwoBone(chain, chain.end, knee, true);
        EXPECT_EQ(s.outcome, TwoBoneOutcome::Reached);
        Leg moved = leg;
        ApplyTwoBone(s, chain, &moved.upper, &moved.lower, &moved.end);
        EXPECT_TRUE(d3dx_test::matricesNear(moved.upper, leg.upper, 1e-6f));
        EXPECT_TRUE(d3dx_test::matricesNear(moved.lower, leg.lower, 1e-6f));
        EXPECT_TRUE(d3dx_test::matricesNear(moved.end, leg.end, 1e-6f));
    }
}

// A target in the plane the chain bends in (or, straight, the plane of the
// pole) moves the bones within that plane: they turn about its normal and
// never roll about themselves (a knee keeps bending about its hinge).
TEST(TwoBone, TurnsTheBonesAboutTheHingeWithoutRollingThem) {
    const D3DXVECTOR3 hip{0, 0.9f, 0};
    for (const Leg& leg :
         {MakeLeg(hip, 0.42f, 0.4f, 0, 0, 0), MakeLeg(hip, 0.42f, 0.4f, 0.5f, -0.9f, 0.4f)}) {
        for (const D3DXVECTOR3 target : {D3DXVECTOR3{0, 0.3f, 0.1f}, D3DXVECTOR3{0, 0.2f, -0.3f}}) {
            const TwoBoneChain chain = leg.Chain();
            const TwoBoneSolution s = SolveTwoBone(chain, target, {0, 0, -1}, true);
            ASSERT_EQ(s.outcome, TwoBoneOutcome::Reached);
            Leg moved = leg;
            ApplyTwoBone(s, chain, &moved.upper, &moved.lower, &moved.end);
            // The hinge is X: each bone's first row stays (1, 0, 0).
            for (const D3DXMATRIX* m : {&moved.upper, &moved.lower, &moved.end})
                EXPECT_TRUE(d3dx_test::vectorsNear({m->_11, m->_12, m->_13}, {1, 0, 0}, 1e-5f));
            EXPECT_LT(s.middle.z, 0.0f);  // the knee forwards, towards the pole
        }
    }
}

// Input it cannot work with gives the chain back unchanged, bit for bit.
TEST(TwoBone, NonFiniteInputOrABoneOfNoLengthLeavesTheChainUnchanged) {
    const Leg leg = MakeLeg({0, 0.9f, 0}, 0.42f, 0.4f, 0.5f, -0.9f, 0.4f);
    const TwoBoneChain good = leg.Chain();
    struct Case {
        std::string what;
        TwoBoneChain chain;
        D3DXVECTOR3 target;
        D3DXVECTOR3 pole;
    };
    std::vector<Case> cases;
    for (float bad : {kNaN, kInf, -kInf}) {
        const std::string v = std::to_string(bad);
        cases.push_back({"target " + v, good, {0, bad, 0}, {0, 0, -1}});
        cases.push_back({"pole " + v, good, {0, 0.3f, 0}, {bad, 0, 0}});
        TwoBoneChain chain = good;
        chain.root.z = bad;
        cases.push_back({"root " + v, chain, {0, 0.3f, 0}, {0, 0, -1}});
        chain = good;
        chain.middle.x = bad;
        cases.push_back({"middle " + v, chain, {0, 0.3f, 0}, {0, 0, -1}});
        chain = good;
        chain.end.y = bad;
        cases.push_back({"end " + v, chain, {0, 0.3f, 0}, {0, 0, -1}});
    }
    TwoBoneChain folded = good;
    folded.middle = folded.root;
    cases.push_back({"an upper bone of no length", folded, {0, 0.3f, 0}, {0, 0, -1}});
    folded = good;
    folded.end = folded.middle;
    cases.push_back({"a lower bone of no length", folded, {0, 0.3f, 0}, {0, 0, -1}});
    TwoBoneChain huge = good;
    huge.end = {3e38f, 0, 0};
    cases.push_back({"bones longer than floats square", huge, {0, 0.3f, 0}, {0, 0, -1}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TwoBoneSolution s = SolveTwoBone(c.chain, c.target, c.pole, true);
        EXPECT_EQ(s.outcome, TwoBoneOutcome::Unchanged);
        EXPECT_EQ(s.rootTurn, D3DXQUATERNION());
        EXPECT_EQ(s.middleTurn, D3DXQUATERNION());
        EXPECT_EQ(s.endTurn, D3DXQUATERNION());
        EXPECT_TRUE(SameBits(s.middle, c.chain.middle));
        EXPECT_TRUE(SameBits(s.end, c.chain.end));
        Leg moved = leg;
        ApplyTwoBone(s, c.chain, &moved.upper, &moved.lower, &moved.end);
        EXPECT_TRUE(SameBits(moved.upper, leg.upper));
        EXPECT_TRUE(SameBits(moved.lower, leg.lower));
        EXPECT_TRUE(SameBits(moved.end, leg.end));
    }
}

// The turns are in the sense of the D3DX matrices: TurnAbout keeps its point
// and turns directions as RotationQuaternion does.
TEST(TwoBone, TurnAboutKeepsItsPoint) {
    D3DXQUATERNION q;
    const D3DXVECTOR3 axis{0.3f, -1, 0.5f}, point{1, 2, 3}, direction{0, 1, 0};
    D3DXQuaternionRotationAxis(&q, &axis, 0.7f);
    const D3DXMATRIX m = velmora::TurnAbout(point, q);
    D3DXVECTOR3 kept, turned, expected;
    D3DXVec3TransformCoord(&kept, &point, &m);
    EXPECT_TRUE(d3dx_test::vectorsNear(kept, point, 1e-6f));
    D3DXMATRIX r;
    D3DXMatrixRotationQuaternion(&r, &q);
    D3DXVec3TransformNormal(&turned, &direction, &m);
    D3DXVec3TransformNormal(&expected, &direction, &r);
    EXPECT_TRUE(d3dx_test::vectorsNear(turned, expected, 1e-6f));
}

}  // namespace
