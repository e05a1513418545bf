// Single-precision slerp and decomposition against double-precision
// references: the exact slerp of the same inputs, and the previous
// double-precision decomposition.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "bench/baseline/pose_reference.h"
#include "d3dx_test_util.h"
#include "host/d3dx/d3dx.h"

namespace {

using namespace d3dx_test;

// The bound stated for D3DXQuaternionSlerp, per component, unit inputs, t in [0, 1].
constexpr double kSlerpBound = 3e-7;

double slerpError(const D3DXQUATERNION& a, const D3DXQUATERNION& b, float t) {
    D3DXQUATERNION r;
    D3DXQuaternionSlerp(&r, &a, &b, t);
    const auto exact = pose_reference::ExactSlerp(a, b, t);
    const float got[4] = {r.x, r.y, r.z, r.w};
    double worst = 0.0;
    for (int i = 0; i < 4; ++i) worst = std::max(worst, std::fabs(got[i] - exact[i]));
    return worst;
}

// Pairs at a given angle between the quaternions (0 to pi: beyond pi/2 the
// shorter arc flips b), on a dense grid of angles and factors, with the
// nearly equal and nearly opposite ends refined.
TEST(D3dxSlerpOracle, DenseGridOfAnglesAndFactorsWithinTheBound) {
    std::vector<double> angles;
    for (int i = 0; i <= 400; ++i) angles.push_back(std::numbers::pi * i / 400);
    for (double tiny = 1e-7; tiny < 1e-2; tiny *= 3) {
        angles.push_back(tiny);
        angles.push_back(std::numbers::pi - tiny);
        angles.push_back(std::numbers::pi / 2 + tiny);  // the arc decision's edge
        angles.push_back(std::numbers::pi / 2 - tiny);
    }
    const D3DXQUATERNION a = axisAngle(0.3f, -0.5f, 0.8f, 0.9f);
    // A unit quaternion perpendicular to a, to rotate a towards.
    D3DXQUATERNION p(-a.y, a.x, -a.w, a.z);
    double worst = 0.0;
    for (double angle : angles) {
        const D3DXQUATERNION b(static_cast<float>(a.x * std::cos(angle) + p.x * std::sin(angle)),
                               static_cast<float>(a.y * std::cos(angle) + p.y * std::sin(angle)),
                               static_cast<float>(a.z * std::cos(angle) + p.z * std::sin(angle)),
                               static_cast<float>(a.w * std::cos(angle) + p.w * std::sin(angle)));
        for (int k = 0; k <= 64; ++k) worst = std::max(worst, slerpError(a, b, k / 64.0f));
    }
    EXPECT_LE(worst, kSlerpBound);
}

TEST(D3dxSlerpOracle, RandomPairsWithinTheBoundAndNearThePreviousSlerp) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), unit(0.0f, 1.0f);
    double worstExact = 0.0, worstPrevious = 0.0;
    for (int n = 0; n < 20000; ++n) {
        D3DXQUATERNION a(u(rng), u(rng), u(rng), u(rng)), b(u(rng), u(rng), u(rng), u(rng));
        D3DXQuaternionNormalize(&a, &a);
        D3DXQuaternionNormalize(&b, &b);
        if (n % 4 == 1) {  // neighbouring keys: a small step from a
            const D3DXQUATERNION step = axisAngle(u(rng), u(rng), u(rng), 0.05f * u(rng));
            D3DXQuaternionMultiply(&b, &a, &step);
        }
        const float t = unit(rng);
        worstExact = std::max(worstExact, slerpError(a, b, t));
        D3DXQUATERNION r, previous;
        D3DXQuaternionSlerp(&r, &a, &b, t);
        pose_reference::Slerp(&previous, &a, &b, t);
        worstPrevious = std::max({worstPrevious, static_cast<double>(std::fabs(r.x - previous.x)),
                                  static_cast<double>(std::fabs(r.y - previous.y)),
                                  static_cast<double>(std::fabs(r.z - previous.z)),
                                  static_cast<double>(std::fabs(r.w - previous.w))});
    }
    EXPECT_LE(worstExact, kSlerpBound);
    EXPECT_LE(worstPrevious, 1e-6);
}

// Extrapolation (the blender layers with weights above 1) stays on the circle.
TEST(D3dxSlerpOracle, ExtrapolationFollowsTheExactSlerp) {
    const D3DXQUATERNION a = axisAngle(1, 2, 3, 0.4f), b = axisAngle(-1, 0.5f, 2, 2.4f);
    for (float t : {-1.0f, -0.25f, 1.5f, 2.0f, 3.0f}) EXPECT_LE(slerpError(a, b, t), 2e-6) << t;
}

void expectDecomposeLikeReference(const D3DXMATRIX& m, float tol) {
    D3DXVECTOR3 s, t, rs, rt;
    D3DXQUATERNION q, rq;
    EXPECT_EQ(D3DXMatrixDecompose(&s, &q, &t, &m), pose_reference::Decompose(&rs, &rq, &rt, &m));
    EXPECT_TRUE(vectorsNear(s, rs, tol));
    EXPECT_TRUE(sameRotation(q, rq, tol));
    EXPECT_EQ(t, rt);
    // Without a rotation to return (the blender's call): the same result.
    D3DXVECTOR3 s2, t2;
    EXPECT_EQ(D3DXMatrixDecompose(&s2, nullptr, &t2, &m), pose_reference::Decompose(&rs, nullptr, &rt, &m));
    EXPECT_TRUE(vectorsNear(s2, rs, tol));
    EXPECT_EQ(t2, rt);
}

TEST(D3dxDecomposeOracle, RandomScaleRotationTranslationMatchTheReference) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_real_distribution<float> magnitude(-3.0f, 3.0f);
    for (int n = 0; n < 5000; ++n) {
        D3DXQUATERNION q(u(rng), u(rng), u(rng), u(rng));
        D3DXQuaternionNormalize(&q, &q);
        // Scales over six orders of magnitude, some negative (mirrors).
        D3DXVECTOR3 s(std::pow(10.0f, magnitude(rng)), std::pow(10.0f, magnitude(rng)),
                      std::pow(10.0f, magnitude(rng)));
        if (n % 3 == 0) s.y = -s.y;
        const D3DXMATRIX m = srt(s, q, {100 * u(rng), 100 * u(rng), 100 * u(rng)});
        SCOPED_TRACE(n);
        expectDecomposeLikeReference(m, 5e-7f);
    }
}

// The edge cases keep the reference's results: zero axes, shear, nearly
// parallel and coplanar rows, huge and tiny rows, non-finite entries.
TEST(D3dxDecomposeOracle, EdgeCasesMatchTheReference) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const D3DXQUATERNION turn = axisAngle(0.5f, -1, 2, 1.3f);
    const D3DXMATRIX cases[] = {
        srt({0, 2, 3}, turn, {1, 2, 3}),
        srt({2, 0, 0}, turn, {1, 2, 3}),
        srt({0, 0, 0}, turn, {1, 2, 3}),
        D3DXMATRIX(2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1),      // shear, rows 45 degrees apart
        D3DXMATRIX(1, 0, 0, 0, 1, 0.1f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1),   // strong shear
        D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0.01f, 0, 0, 0, 0, 1),  // nearly coplanar
        D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1),      // coplanar
        D3DXMATRIX(1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1),      // parallel rows
        srt({1e20f, 1e20f, 1e20f}, turn, {0, 0, 0}),                     // squares overflow float
        srt({1e-20f, 1e-20f, 1e-20f}, turn, {0, 0, 0}),                  // squares underflow
        D3DXMATRIX(nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1),
        D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, inf, 0, 0, 1),
        D3DXMATRIX(1, 0, 0, nan, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1),  // NaN in the ignored column
    };
    for (const D3DXMATRIX& m : cases) {
        SCOPED_TRACE(testing::PrintToString(m.m[0][0]) + " " + testing::PrintToString(m.m[1][0]));
        expectDecomposeLikeReference(m, 1e-6f);
    }
}

// The header's inline operations are still exported by the library, for
// callers built against a header that only declared them.
TEST(D3dxExports, InlineOperationsAreExportedByTheLibrary) {
    void* library = dlopen("libvelmora-d3dx.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* symbol :
         {"_Z12D3DXVec3LerpP11D3DXVECTOR3PKS_S2_f", "_Z17D3DXQuaternionDotPK14D3DXQUATERNIONS1_",
          "_Z28D3DXMatrixRotationQuaternionP10D3DXMATRIXPK14D3DXQUATERNION",
          "_Z18D3DXMatrixMultiplyP10D3DXMATRIXPKS_S2_", "_Z19D3DXQuaternionSlerpP14D3DXQUATERNIONPKS_S2_f",
          "_Z24D3DXMatrixTransformationP10D3DXMATRIXPK11D3DXVECTOR3PK14D3DXQUATERNIONS3_S3_S6_S3_"})
        EXPECT_NE(dlsym(library, symbol), nullptr) << symbol;
    dlclose(library);
}

}  // namespace
