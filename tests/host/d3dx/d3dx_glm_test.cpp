// Differential test against GLM (double precision as the reference).
//
// GLM uses column vectors (v' = M * v) and stores matrices column by column;
// the D3DX types use row vectors (v' = v * M) and store rows. The two layouts
// cancel: copying D3DX entry m[r][c] into GLM entry g[r][c] (column r, row c)
// gives G = M^T, the same transform in column-vector form. Products reverse:
// D3DX a * b corresponds to GLM G_b * G_a, and the D3DX quaternion product
// Multiply(a, b) to the Hamilton product b * a.
#include <gtest/gtest.h>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include <random>

#include "d3dx_test_util.h"
#include "host/d3dx/d3dx.h"

namespace {

using namespace d3dx_test;
constexpr float kTol = 1e-5f;
constexpr int kSamples = 3000;

glm::dmat4 toGlm(const D3DXMATRIX& m) {
    glm::dmat4 g;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) g[r][c] = m.m[r][c];
    return g;
}

D3DXMATRIX fromGlm(const glm::dmat4& g) {
    D3DXMATRIX m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m.m[r][c] = static_cast<float>(g[r][c]);
    return m;
}

glm::dquat toGlm(const D3DXQUATERNION& q) { return glm::dquat(q.w, q.x, q.y, q.z); }

D3DXQUATERNION fromGlm(const glm::dquat& q) {
    return D3DXQUATERNION(static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z),
                          static_cast<float>(q.w));
}

class Random {
public:
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
    D3DXQUATERNION rotation() {
        std::normal_distribution<double> n;
        const glm::dquat q = glm::normalize(glm::dquat(n(rng_), n(rng_), n(rng_), n(rng_)));
        return fromGlm(q);
    }
    D3DXVECTOR3 vector(float lo, float hi) { return {uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
    D3DXVECTOR3 scale() {
        // Mostly positive, some axes mirrored.
        D3DXVECTOR3 s = vector(0.1f, 4.0f);
        if (uniform(0, 1) < 0.15f) s.x = -s.x;
        if (uniform(0, 1) < 0.15f) s.z = -s.z;
        return s;
    }

private:
    std::mt19937 rng_{20240611u};
};

glm::dmat4 glmSrt(const D3DXVECTOR3& s, const D3DXQUATERNION& q, const D3DXVECTOR3& t) {
    const glm::dmat4 translate = glm::translate(glm::dmat4(1.0), glm::dvec3(t.x, t.y, t.z));
    const glm::dmat4 scale = glm::scale(glm::dmat4(1.0), glm::dvec3(s.x, s.y, s.z));
    return translate * glm::mat4_cast(toGlm(q)) * scale;
}

TEST(D3dxAgainstGlm, MatricesFromScaleRotationTranslation) {
    Random rnd;
    for (int i = 0; i < kSamples; ++i) {
        SCOPED_TRACE(i);
        const D3DXVECTOR3 s = rnd.scale(), t = rnd.vector(-50, 50), s2 = rnd.scale(), t2 = rnd.vector(-5, 5);
        const D3DXQUATERNION q = rnd.rotation(), q2 = rnd.rotation();
        const glm::dmat4 ga = glmSrt(s, q, t);

        const D3DXMATRIX a = srt(s, q, t), b = srt(s2, q2, t2);
        ASSERT_TRUE(matricesNear(a, fromGlm(ga), kTol));
        D3DXMATRIX rotation;
        ASSERT_TRUE(
            matricesNear(*D3DXMatrixRotationQuaternion(&rotation, &q), fromGlm(glm::mat4_cast(toGlm(q))), kTol));
        ASSERT_TRUE(matricesNear(a * b, fromGlm(toGlm(b) * toGlm(a)), kTol));

        D3DXMATRIX inverse;
        float det = 0;
        ASSERT_NE(D3DXMatrixInverse(&inverse, &det, &a), nullptr);
        ASSERT_TRUE(matricesNear(inverse, fromGlm(glm::inverse(toGlm(a))), kTol));
        ASSERT_NEAR(det, glm::determinant(ga), kTol * std::fabs(glm::determinant(ga)));

        const D3DXVECTOR3 v = rnd.vector(-10, 10);
        const glm::dvec4 gv = ga * glm::dvec4(v.x, v.y, v.z, 1.0);
        D3DXVECTOR3 moved;
        ASSERT_TRUE(vectorsNear(*D3DXVec3TransformCoord(&moved, &v, &a),
                                D3DXVECTOR3(float(gv.x), float(gv.y), float(gv.z)), kTol));

        // GLM's own quaternion of the rotation matrix.
        D3DXQUATERNION back;
        D3DXQuaternionRotationMatrix(&back, &rotation);
        ASSERT_TRUE(sameRotation(back, fromGlm(glm::quat_cast(glm::dmat3(glm::mat4_cast(toGlm(q))))), kTol));

        // Decomposing GLM's matrix gives the inputs back; mirrors come out as
        // a negative x scale, so compare those by recomposing.
        D3DXVECTOR3 scale, translation;
        D3DXQUATERNION rot;
        const D3DXMATRIX fromG = fromGlm(ga);
        ASSERT_EQ(D3DXMatrixDecompose(&scale, &rot, &translation, &fromG), D3D_OK);
        ASSERT_TRUE(vectorsNear(translation, t, kTol));
        ASSERT_TRUE(matricesNear(fromGlm(glmSrt(scale, rot, translation)), fromG, kTol));
        if (s.x > 0 && s.z > 0) {
            ASSERT_TRUE(vectorsNear(scale, s, kTol));
            ASSERT_TRUE(sameRotation(rot, q, kTol));
        }
    }
}

TEST(D3dxAgainstGlm, QuaternionProductsAndSlerp) {
    Random rnd;
    for (int i = 0; i < kSamples; ++i) {
        SCOPED_TRACE(i);
        const D3DXQUATERNION a = rnd.rotation();
        D3DXQUATERNION b = rnd.rotation();
        // A quarter of the pairs nearly parallel, a quarter nearly opposite
        // (the same rotation, the other sign), down to angles of 1e-6 rad.
        if (i % 4 >= 2) {
            const float angle = std::pow(10.0f, rnd.uniform(-6.0f, -1.0f));
            const D3DXQUATERNION nudge = axisAngle(rnd.uniform(-1, 1), rnd.uniform(-1, 1), 1, angle);
            D3DXQuaternionMultiply(&b, &a, &nudge);
            if (i % 4 == 3) b = D3DXQUATERNION(-b.x, -b.y, -b.z, -b.w);
        }
        const glm::dquat ga = toGlm(a), gb = toGlm(b);

        D3DXQUATERNION r;
        ASSERT_TRUE(sameRotation(*D3DXQuaternionMultiply(&r, &a, &b), fromGlm(gb * ga), kTol));
        // Slerp picks the same sign as GLM (both take the shorter arc), so
        // compare component-wise, including a little extrapolation.
        const float t = i % 10 == 0 ? rnd.uniform(-0.5f, 1.5f) : rnd.uniform(0.0f, 1.0f);
        D3DXQuaternionSlerp(&r, &a, &b, t);
        const D3DXQUATERNION expected = fromGlm(glm::slerp(ga, gb, static_cast<double>(t)));
        ASSERT_NEAR(r.x, expected.x, kTol);
        ASSERT_NEAR(r.y, expected.y, kTol);
        ASSERT_NEAR(r.z, expected.z, kTol);
        ASSERT_NEAR(r.w, expected.w, kTol);
    }
}

}  // namespace
