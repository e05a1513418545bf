// Behaviour of the D3DX-style math: conventions, and the defined results for
// degenerate input (singular matrices, zero scales, mirrors, shear, NaN).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "d3dx_test_util.h"
#include "host/d3dx/d3dx.h"

namespace {

using namespace d3dx_test;
constexpr float kPi = std::numbers::pi_v<float>;
// Default tolerance, about eight float steps at 1.0. Checks that chain more operations use 2e-6 or
// 1e-5 instead.
constexpr float kTol = 1e-6f;

// Treats v as a point with w = 1, so the translation row takes part. Returning by value lets the
// checks nest the call.
D3DXVECTOR3 transformPoint(const D3DXVECTOR3& v, const D3DXMATRIX& m) {
    D3DXVECTOR3 r;
    D3DXVec3TransformCoord(&r, &v, &m);
    return r;
}

// Turns a quaternion into a form that can be compared directly: q and -q are the same rotation and
// give the same matrix.
D3DXMATRIX matrixOf(const D3DXQUATERNION& q) {
    D3DXMATRIX m;
    D3DXMatrixRotationQuaternion(&m, &q);
    return m;
}

TEST(D3dxConventions, RowVectorsTranslationInFourthRowProductAppliesLeftFirst) {
    D3DXMATRIX t, r;
    D3DXMatrixTranslation(&t, 1.0f, 2.0f, 3.0f);
    // Translation sits in the fourth row, so _41 is the x offset and _43 the z offset.
    EXPECT_EQ(t._41, 1.0f);
    EXPECT_EQ(t._43, 3.0f);
    D3DXMatrixRotationZ(&r, kPi / 2);
    // Rotate, then move: (1,0,0) -> (0,1,0) -> (1,3,3).
    EXPECT_TRUE(vectorsNear(transformPoint({1, 0, 0}, r * t), {1, 3, 3}, kTol));
    // Move, then rotate: (1,0,0) -> (2,2,3) -> (-2,2,3).
    EXPECT_TRUE(vectorsNear(transformPoint({1, 0, 0}, t * r), {-2, 2, 3}, kTol));

    // Output aliasing an input.
    D3DXMATRIX a = r;
    // The output is also the left factor. Writing entries before the whole row has been read would
    // corrupt the product, and the exact comparison with r * t would notice.
    D3DXMatrixMultiply(&a, &a, &t);
    EXPECT_EQ(a, r * t);
    D3DXMatrixTranspose(&a, &a);
    // The fourth row of r * t is (1,2,3,1). Transposing in place moves its x offset from _41 to
    // _14.
    EXPECT_EQ(a._14, 1.0f);
}

TEST(D3dxConventions, AxisRotationsAndQuaternionsAgree) {
    struct Case {
        // A plain function pointer is enough because the lambdas below capture nothing.
        D3DXMATRIX (*make)(float);
        D3DXVECTOR3 axis, from, to;
    };
    const Case cases[] = {
        {[](float a) {
             // The call returns a pointer to its output, here the local m, so the lambda has to
             // return a copy of the matrix.
             D3DXMATRIX m;
             return *D3DXMatrixRotationX(&m, a);
         },
         {1, 0, 0},
         {0, 1, 0},
         {0, 0, 1}},
        {[](float a) {
             D3DXMATRIX m;
             return *D3DXMatrixRotationY(&m, a);
         },
         {0, 1, 0},
         {0, 0, 1},
         {1, 0, 0}},
        {[](float a) {
             D3DXMATRIX m;
             return *D3DXMatrixRotationZ(&m, a);
         },
         {0, 0, 1},
         {1, 0, 0},
         {0, 1, 0}},
    };
    for (const Case& c : cases) {
        // Fixes the sign of a positive angle: a quarter turn about x takes y to z, about y takes z
        // to x, and about z takes x to y.
        EXPECT_TRUE(vectorsNear(transformPoint(c.from, c.make(kPi / 2)), c.to, kTol));
        for (float angle : {0.3f, -1.2f, 2.9f}) {
            // The axis is five units long on purpose. The result must still match the plain axis
            // rotation, so the axis length must not affect the angle.
            const D3DXQUATERNION q = axisAngle(c.axis.x * 5, c.axis.y * 5, c.axis.z * 5, angle);
            EXPECT_TRUE(matricesNear(matrixOf(q), c.make(angle), kTol));
        }
    }
}

TEST(D3dxQuaternion, MultiplyIsFirstThenSecond) {
    const D3DXQUATERNION a = axisAngle(1, 0, 0, kPi / 2), b = axisAngle(0, 1, 0, kPi / 2);
    D3DXQUATERNION ab;
    D3DXQuaternionMultiply(&ab, &a, &b);
    // The quaternion product has to follow the same left-to-right order as the matrix product, or
    // code that mixes the two forms would turn things the wrong way.
    EXPECT_TRUE(matricesNear(matrixOf(ab), matrixOf(a) * matrixOf(b), kTol));
    // (0,1,0) --x 90--> (0,0,1) --y 90--> (1,0,0).
    EXPECT_TRUE(vectorsNear(transformPoint({0, 1, 0}, matrixOf(ab)), {1, 0, 0}, kTol));

    D3DXQUATERNION inverse, conjugate, product;
    D3DXQuaternionInverse(&inverse, &ab);
    D3DXQuaternionConjugate(&conjugate, &ab);
    // For a unit quaternion the inverse equals the conjugate; ab is a product of two unit
    // quaternions, so both calls must agree.
    EXPECT_TRUE(sameRotation(inverse, conjugate, kTol));
    D3DXQuaternionMultiply(&product, &ab, &inverse);
    // A default-constructed quaternion is the identity, which is what a rotation followed by its
    // inverse gives.
    EXPECT_TRUE(sameRotation(product, D3DXQUATERNION(), kTol));
    // Aliasing.
    D3DXQuaternionMultiply(&product, &a, &b);
    D3DXQUATERNION aliased = a;
    D3DXQuaternionMultiply(&aliased, &aliased, &b);
    EXPECT_EQ(aliased, product);
}

TEST(D3dxQuaternion, RotationMatrixCoversAllBranches) {
    // Identity (w largest), half turns about each axis (x, y or z largest),
    // and rotations near a half turn about skewed axes.
    const D3DXQUATERNION cases[] = {
        D3DXQUATERNION(),
        axisAngle(1, 0, 0, kPi),
        axisAngle(0, 1, 0, kPi),
        axisAngle(0, 0, 1, kPi),
        axisAngle(1, 0.1f, -0.2f, 3.1f),
        axisAngle(-0.1f, 1, 0.3f, -3.0f),
        axisAngle(0.2f, 0.1f, 1, 3.14f),
        axisAngle(1, 1, 1, 2.0f),
        axisAngle(0.3f, -0.5f, 0.8f, 1e-4f),
    };
    // Goes from quaternion to matrix and back. Extracting a quaternion divides by its largest
    // component, so each choice of that component needs its own case to keep the division away
    // from zero.
    for (const D3DXQUATERNION& q : cases) {
        D3DXQUATERNION back;
        const D3DXMATRIX m = matrixOf(q);
        D3DXQuaternionRotationMatrix(&back, &m);
        EXPECT_TRUE(sameRotation(back, q, 2e-6f));
        EXPECT_NEAR(D3DXQuaternionLength(&back), 1.0f, 1e-6f);
    }
    // A uniform scale is ignored; the zero matrix gives the identity.
    D3DXMATRIX scaled = matrixOf(cases[7]), s;
    D3DXMatrixScaling(&s, 3, 3, 3);
    scaled = scaled * s;
    D3DXQUATERNION q;
    // Entry 7 is the 2 radian turn about (1,1,1). Scaling all rows by 3 must not change the
    // rotation that is read back.
    EXPECT_TRUE(sameRotation(*D3DXQuaternionRotationMatrix(&q, &scaled), cases[7], 1e-6f));
    const D3DXMATRIX zero(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // A zero matrix has no direction to extract, so the exact identity is expected instead of a
    // division by zero.
    EXPECT_EQ(*D3DXQuaternionRotationMatrix(&q, &zero), D3DXQUATERNION());
}

TEST(D3dxQuaternion, SlerpEndsShorterArcAndExtrapolation) {
    // Both turns share the z axis, so the expected angle is simply 0.2 + 1.2 * t: t = 0.25 gives
    // 0.5, t = -0.5 gives -0.4 and t = 1.75 gives 2.3.
    const D3DXQUATERNION a = axisAngle(0, 0, 1, 0.2f), b = axisAngle(0, 0, 1, 1.4f);
    const D3DXQUATERNION minusB(-b.x, -b.y, -b.z, -b.w);
    D3DXQUATERNION r;
    EXPECT_TRUE(sameRotation(*D3DXQuaternionSlerp(&r, &a, &b, 0.0f), a, kTol));
    EXPECT_TRUE(sameRotation(*D3DXQuaternionSlerp(&r, &a, &b, 1.0f), b, kTol));
    // Angles interpolate linearly, also past the ends.
    for (float t : {0.25f, 0.5f, -0.5f, 1.75f}) {
        EXPECT_TRUE(sameRotation(*D3DXQuaternionSlerp(&r, &a, &b, t), axisAngle(0, 0, 1, 0.2f + 1.2f * t), 2e-6f)) << t;
        // Extrapolated results have to stay unit length as well, since a drift in length would
        // turn into scale once a matrix is built from them.
        EXPECT_NEAR(D3DXQuaternionLength(&r), 1.0f, 1e-6f);
        // -b is the same rotation, and the shorter arc is still taken.
        EXPECT_TRUE(sameRotation(*D3DXQuaternionSlerp(&r, &a, &minusB, t), axisAngle(0, 0, 1, 0.2f + 1.2f * t), 2e-6f));
    }
    // Output aliasing the first input.
    D3DXQUATERNION aliased = a;
    // Halfway between 0.2 and 1.4 is 0.8. The first input is overwritten by the result, so it has
    // to be read in full before anything is stored.
    D3DXQuaternionSlerp(&aliased, &aliased, &b, 0.5f);
    EXPECT_TRUE(sameRotation(aliased, axisAngle(0, 0, 1, 0.8f), 2e-6f));
}

TEST(D3dxQuaternion, SlerpOfNearlyParallelInputsStaysFinite) {
    const D3DXQUATERNION a = axisAngle(0.3f, 0.4f, 0.5f, 1.0f);
    const D3DXQUATERNION cases[] = {
        a,                                                   // identical
        D3DXQUATERNION(-a.x, -a.y, -a.z, -a.w),              // opposite sign, same rotation
        D3DXQUATERNION(a.x + 1e-7f, a.y, a.z - 1e-7f, a.w),  // one ulp-ish apart
        axisAngle(0.3f, 0.4f, 0.5f, 1.0f + 3e-6f),           // tiny angle
    };
    // When the angle between the inputs goes to zero, the usual slerp weights become 0 / 0. These
    // pairs check that such inputs are handled separately.
    for (const D3DXQUATERNION& b : cases) {
        for (float t : {0.0f, 0.3f, 1.0f, 2.0f}) {
            D3DXQUATERNION r;
            D3DXQuaternionSlerp(&r, &a, &b, t);
            ASSERT_TRUE(allFinite(r));
            // Even t = 2 only doubles a difference of 3e-6 radians, so every result must stay
            // within 1e-5 of a.
            EXPECT_TRUE(sameRotation(r, a, 1e-5f));
        }
    }
    // Degenerate (zero) input gives a finite result, not NaN.
    const D3DXQUATERNION zero(0, 0, 0, 0);
    D3DXQUATERNION r;
    // Only finiteness is required here; the value itself is not pinned.
    EXPECT_TRUE(allFinite(*D3DXQuaternionSlerp(&r, &zero, &a, 0.5f)));
}

TEST(D3dxQuaternion, DegenerateInputsGiveIdentity) {
    const D3DXQUATERNION zero(0, 0, 0, 0);
    // One NaN component is enough to make the length NaN, which a plain test for zero length would
    // not catch.
    const D3DXQUATERNION nan(std::numeric_limits<float>::quiet_NaN(), 0, 0, 1);
    D3DXQUATERNION r;
    EXPECT_EQ(*D3DXQuaternionNormalize(&r, &zero), D3DXQUATERNION());
    EXPECT_EQ(*D3DXQuaternionNormalize(&r, &nan), D3DXQUATERNION());
    EXPECT_EQ(*D3DXQuaternionInverse(&r, &zero), D3DXQUATERNION());
    const D3DXVECTOR3 noAxis;
    EXPECT_EQ(*D3DXQuaternionRotationAxis(&r, &noAxis, 1.0f), D3DXQUATERNION());
    const D3DXQUATERNION big(0, 0, 3, 4);
    D3DXQuaternionNormalize(&r, &big);
    // The length of (0,0,3,4) is 5, which gives 0.6 and 0.8. This ordinary input shows that the
    // identity fallback is kept for degenerate ones.
    EXPECT_EQ(r, D3DXQUATERNION(0, 0, 0.6f, 0.8f));
    D3DXVECTOR3 v;
    EXPECT_EQ(*D3DXVec3Normalize(&v, &noAxis), D3DXVECTOR3());
}

TEST(D3dxMatrix, InverseAndSingularMatrices) {
    const D3DXMATRIX m = srt({2, -0.5f, 3}, axisAngle(1, 2, 3, 0.7f), {4, -5, 6});
    D3DXMATRIX inverse;
    float det = 0;
    ASSERT_NE(D3DXMatrixInverse(&inverse, &det, &m), nullptr);
    // The determinant is the product of the scales, 2 * -0.5 * 3 = -3. The rotation contributes a
    // factor of 1 and the translation does not matter.
    EXPECT_NEAR(det, -3.0f, 1e-5f);
    EXPECT_NEAR(D3DXMatrixDeterminant(&m), -3.0f, 1e-5f);
    EXPECT_TRUE(matricesNear(m * inverse, D3DXMATRIX(), 1e-6f));
    D3DXMATRIX aliased = m;
    // The determinant pointer may be null, and the output may be the input itself. The result has
    // to match the separate-output call exactly.
    D3DXMatrixInverse(&aliased, nullptr, &aliased);
    EXPECT_EQ(aliased, inverse);

    // Singular: zero scale axis, rank-deficient rows, an inverse too large
    // for float. `out` is left alone.
    const D3DXMATRIX singular[] = {
        srt({1, 0, 1}, axisAngle(1, 1, 0, 0.4f), {1, 2, 3}),
        D3DXMATRIX(1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1),
        D3DXMATRIX(1e-39f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1),
    };
    for (const D3DXMATRIX& s : singular) {
        // Filled with sevens so that even a partial write before the failure is detected.
        D3DXMATRIX out(7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7);
        const D3DXMATRIX before = out;
        // The null return is the failure signal. In the last case the inverse needs 1 / 1e-39 =
        // 1e39, above the largest float of about 3.4e38, although the determinant is not zero.
        EXPECT_EQ(D3DXMatrixInverse(&out, nullptr, &s), nullptr);
        EXPECT_EQ(out, before);
    }
    D3DXMatrixInverse(&inverse, &det, &singular[0]);
    // The determinant is still written when the inverse fails. det held -3 from the earlier call,
    // so a skipped write would show.
    EXPECT_EQ(det, 0.0f);
}

TEST(D3dxMatrix, TransformationWithCentresAndScalingRotation) {
    D3DXMATRIX m;
    // Every part is optional, and a null pointer means that the part has no effect. With all of
    // them null the identity remains.
    EXPECT_EQ(*D3DXMatrixTransformation(&m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), D3DXMATRIX());

    const D3DXVECTOR3 scale(2, 3, 4), move(1, -2, 5), centre(1, 1, 0);
    const D3DXQUATERNION turn = axisAngle(0, 0, 1, kPi / 2);
    D3DXMATRIX s, t;
    D3DXMatrixScaling(&s, 2, 3, 4);
    D3DXMatrixTranslation(&t, 1, -2, 5);
    // Pins the order: scale first, then rotate, then translate. Another order would rotate the
    // scale axes or scale the translation.
    EXPECT_TRUE(matricesNear(srt(scale, turn, move), s * matrixOf(turn) * t, kTol));
    // Zero centres and an identity scaling rotation change nothing.
    const D3DXVECTOR3 origin;
    const D3DXQUATERNION none;
    // The arguments are the scaling centre, scaling rotation and scaling, then the rotation
    // centre, rotation and translation.
    D3DXMatrixTransformation(&m, &origin, &none, &scale, &origin, &turn, &move);
    EXPECT_TRUE(matricesNear(m, srt(scale, turn, move), kTol));

    // The rotation centre stays fixed.
    D3DXMatrixTransformation(&m, nullptr, nullptr, nullptr, &centre, &turn, nullptr);
    EXPECT_TRUE(vectorsNear(transformPoint(centre, m), centre, kTol));
    // The point lies (1,0,0) from the centre. The quarter turn makes that (0,1,0), and adding the
    // centre (1,1,0) gives (1,2,0).
    EXPECT_TRUE(vectorsNear(transformPoint({2, 1, 0}, m), {1, 2, 0}, kTol));
    // So does the scaling centre.
    D3DXMatrixTransformation(&m, &centre, nullptr, &scale, nullptr, nullptr, nullptr);
    EXPECT_TRUE(vectorsNear(transformPoint(centre, m), centre, kTol));
    // The offset from the centre is (1,1,1), which scales to (2,3,4). Adding (1,1,0) back gives
    // (3,4,4).
    EXPECT_TRUE(vectorsNear(transformPoint({2, 2, 1}, m), {3, 4, 4}, kTol));
    // The scaling rotation turns the scale axes: x scale 2 along the world y axis.
    const D3DXVECTOR3 xOnly(2, 1, 1);
    D3DXMatrixTransformation(&m, nullptr, &turn, &xOnly, nullptr, nullptr, nullptr);
    // The quarter turn carries the x scale axis onto y, so y doubles while x keeps its length. No
    // rotation is left in the result.
    EXPECT_TRUE(vectorsNear(transformPoint({0, 1, 0}, m), {0, 2, 0}, kTol));
    EXPECT_TRUE(vectorsNear(transformPoint({1, 0, 0}, m), {1, 0, 0}, kTol));
}

TEST(D3dxMatrix, DecomposeRoundTripsIncludingMirrors) {
    struct Case {
        D3DXVECTOR3 scale;
        D3DXQUATERNION rotation;
    };
    const Case cases[] = {
        {{1, 1, 1}, D3DXQUATERNION()},
        {{2, 0.5f, 7}, axisAngle(1, -2, 0.5f, 2.5f)},
        {{1e-8f, 1, 1}, axisAngle(0, 1, 0, 1.0f)},       // tiny but non-zero scale
        {{-1, 2, 3}, axisAngle(1, 1, 0, 0.6f)},          // mirror on x
        {{1, -2, 3}, axisAngle(0, 0, 1, -1.1f)},         // mirror on y
        {{-1, -1, -1}, axisAngle(0.2f, 0.4f, 1, 3.0f)},  // point reflection
        {{3, 3, 3}, axisAngle(1, 0, 0, kPi)},
    };
    for (const Case& c : cases) {
        const D3DXVECTOR3 move(3, -4, 100);
        const D3DXMATRIX m = srt(c.scale, c.rotation, move);
        D3DXVECTOR3 scale, translation;
        D3DXQUATERNION rotation;
        ASSERT_EQ(D3DXMatrixDecompose(&scale, &rotation, &translation, &m), D3D_OK);
        EXPECT_EQ(translation, move);
        EXPECT_NEAR(D3DXQuaternionLength(&rotation), 1.0f, 1e-6f);
        // Mirrors come out as a negative x scale, the other two positive.
        const bool mirrored = D3DXMatrixDeterminant(&m) < 0;
        // The sign of the determinant shows that there is a mirror, but not on which axis. The
        // case with scale (1,-2,3) therefore comes back with a negative x and a rotation that
        // makes up for it.
        EXPECT_EQ(scale.x < 0, mirrored);
        EXPECT_GT(scale.y, 0);
        EXPECT_GT(scale.z, 0);
        // Recomposing is the check that holds for every case, because different pairs of scale and
        // rotation can describe the same mirrored matrix.
        EXPECT_TRUE(matricesNear(srt(scale, rotation, translation), m, 2e-6f));
        // Without a mirror all scales in the table are positive, so the split is unique and the
        // inputs themselves must come back.
        if (!mirrored) {
            EXPECT_TRUE(vectorsNear(scale, c.scale, 1e-6f));
            EXPECT_TRUE(sameRotation(rotation, c.rotation, 2e-6f));
        }
    }
    // Null outputs are allowed.
    const D3DXMATRIX m = srt({2, 2, 2}, axisAngle(0, 0, 1, 1), {1, 2, 3});
    D3DXVECTOR3 scale;
    // Leaving out the rotation and translation must not change the status or the scale.
    EXPECT_EQ(D3DXMatrixDecompose(&scale, nullptr, nullptr, &m), D3D_OK);
    EXPECT_TRUE(vectorsNear(scale, {2, 2, 2}, 1e-6f));
}

TEST(D3dxMatrix, DecomposeZeroScaleFailsWithUsableOutputs) {
    const D3DXQUATERNION turn = axisAngle(0.5f, -1, 2, 1.3f);
    // Zero on one, two or all three axes: the failure flag is raised, but the
    // outputs are finite and still compose back to the same matrix.
    const D3DXVECTOR3 scales[] = {{0, 2, 3}, {2, 0, 3}, {2, 3, 0}, {-2, 0, 3}, {0, 0, 5}, {0, 4, 0}, {0, 0, 0}};
    for (const D3DXVECTOR3& s : scales) {
        const D3DXMATRIX m = srt(s, turn, {1, 2, 3});
        D3DXVECTOR3 scale, translation;
        D3DXQUATERNION rotation;
        // The status alone reports the zero scale. The outputs are still filled in, so a caller
        // that ignores the failure can go on with them.
        EXPECT_EQ(D3DXMatrixDecompose(&scale, &rotation, &translation, &m), D3DERR_INVALIDCALL);
        ASSERT_TRUE(allFinite(scale) && allFinite(rotation) && allFinite(translation));
        EXPECT_NEAR(D3DXQuaternionLength(&rotation), 1.0f, 1e-6f);
        // All scales come back non-negative, even for (-2,0,3). A zero axis makes the determinant
        // zero, so the mirror can be moved into the axis that has no extent.
        EXPECT_TRUE(vectorsNear(scale, {std::fabs(s.x), std::fabs(s.y), std::fabs(s.z)}, 1e-6f));
        EXPECT_TRUE(matricesNear(srt(scale, rotation, translation), m, 2e-6f));
        // With exactly one zero axis, the other axes keep the true rotation.
        if ((s.x == 0) + (s.y == 0) + (s.z == 0) == 1 && s.x >= 0) {
            // Two known axes determine the third, so one zero scale loses nothing. (-2,0,3) is
            // left out because its x scale returns as +2 and the rotation has to hold the flip;
            // with two or three zeros the rotation is not unique.
            EXPECT_TRUE(sameRotation(rotation, turn, 2e-6f));
        }
    }
}

TEST(D3dxMatrix, DecomposeShearCoplanarAndNonFinite) {
    // Shear: reported as success, rotation keeps the first row's direction
    // and is a proper unit rotation; the shear itself is lost.
    const D3DXMATRIX shear(2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1);
    D3DXVECTOR3 scale, translation;
    D3DXQUATERNION rotation;
    EXPECT_EQ(D3DXMatrixDecompose(&scale, &rotation, &translation, &shear), D3D_OK);
    // The scales are the lengths of the rows: (2,0,0) gives 2, (1,1,0) gives sqrt(2) and (0,0,1)
    // gives 1.
    EXPECT_TRUE(vectorsNear(scale, {2, std::sqrt(2.0f), 1}, 1e-6f));
    // Taking the part along the first row out of (1,1,0) leaves (0,1,0). The rows then point along
    // the axes, which is the identity.
    EXPECT_TRUE(sameRotation(rotation, D3DXQUATERNION(), 1e-6f));
    EXPECT_EQ(translation, D3DXVECTOR3(5, 6, 7));

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        D3DXMATRIX m;
        // True where a non-finite entry must reset all three outputs to their neutral values.
        // False where the rows are finite but dependent, so that only finite outputs and a unit
        // rotation are required.
        bool identityOutputs;
    };
    const Case failures[] = {
        {D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1), false},  // coplanar rows
        {D3DXMATRIX(1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1), false},  // parallel rows
        {D3DXMATRIX(nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), true},
        {D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, inf, 0, 0, 1), true},
    };
    for (const Case& c : failures) {
        EXPECT_EQ(D3DXMatrixDecompose(&scale, &rotation, &translation, &c.m), D3DERR_INVALIDCALL);
        ASSERT_TRUE(allFinite(scale) && allFinite(rotation) && allFinite(translation));
        EXPECT_NEAR(D3DXQuaternionLength(&rotation), 1.0f, 1e-6f);
        // An infinite translation is enough for the reset: the last case has a plain identity in
        // its upper rows, yet scale and rotation must be neutral too.
        if (c.identityOutputs) {
            EXPECT_EQ(scale, D3DXVECTOR3(1, 1, 1));
            EXPECT_EQ(rotation, D3DXQUATERNION());
            EXPECT_EQ(translation, D3DXVECTOR3());
        }
        // Nothing non-finite reaches later steps built on the outputs.
        D3DXQUATERNION mixed;
        // Interpolating a rotation with itself is the nearly parallel case of slerp, so a bad
        // rotation would carry on into the composed matrix.
        D3DXQuaternionSlerp(&mixed, &rotation, &rotation, 0.5f);
        EXPECT_TRUE(allFinite(srt(scale, mixed, translation)));
    }
}

TEST(D3dxVector, TransformsAndLerp) {
    const D3DXMATRIX m = srt({2, 2, 2}, axisAngle(0, 0, 1, kPi / 2), {1, 2, 3});
    const D3DXVECTOR3 v(1, 0, 0);
    D3DXVECTOR3 r;
    // A normal ignores the translation: (1,0,0) scales to (2,0,0) and turns to (0,2,0). As a point
    // it also moves by (1,2,3), which gives (1,4,3).
    EXPECT_TRUE(vectorsNear(*D3DXVec3TransformNormal(&r, &v, &m), {0, 2, 0}, kTol));
    EXPECT_TRUE(vectorsNear(*D3DXVec3TransformCoord(&r, &v, &m), {1, 4, 3}, kTol));
    D3DXVECTOR4 h;
    D3DXVec3Transform(&h, &v, &m);
    // The input is extended with w = 1, and a matrix built from scale, rotation and translation
    // keeps it at exactly 1.
    EXPECT_EQ(h.w, 1.0f);

    // Projective w divides; w = 0 leaves the point undivided.
    D3DXMATRIX projective;
    // The default matrix is the identity, so _44 alone sets w. With 2 the point (1,0,0) is divided
    // to (0.5,0,0).
    projective._44 = 2.0f;
    EXPECT_EQ(*D3DXVec3TransformCoord(&r, &v, &projective), D3DXVECTOR3(0.5f, 0, 0));
    projective._44 = 0.0f;
    EXPECT_EQ(*D3DXVec3TransformCoord(&r, &v, &projective), D3DXVECTOR3(1, 0, 0));

    const D3DXVECTOR3 a(0, 10, -4), b(2, 20, 4);
    // A quarter of the way from a to b: 0 + 0.5, 10 + 2.5 and -4 + 2. These values are exact in
    // float, so exact comparison works.
    EXPECT_EQ(*D3DXVec3Lerp(&r, &a, &b, 0.25f), D3DXVECTOR3(0.5f, 12.5f, -2));
    // Fixes the operand order: (1,0,0) x (0,10,-4) is (0,4,10), and swapping the operands would
    // negate it.
    EXPECT_EQ(*D3DXVec3Cross(&r, &v, &a), D3DXVECTOR3(0, 4, 10));
    // 0 * 2 + 10 * 20 + (-4) * 4 = 184.
    EXPECT_EQ(D3DXVec3Dot(&a, &b), 184.0f);
    EXPECT_FLOAT_EQ(D3DXVec3Length(&a), std::sqrt(116.0f));
}

}  // namespace
