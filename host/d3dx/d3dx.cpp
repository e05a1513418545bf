// Implementation notes: every function reads its inputs into locals before it
// writes `out`, so `out` may alias any input. Where cancellation matters
// (determinants, inverses, the rare awkward decompositions) the arithmetic
// runs in double precision and is rounded to float once at the end. Slerp and
// the common decompositions run in single precision with bounded error.
#include "host/d3dx/d3dx.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "host/d3dx/arc.h"

namespace {

// The header's inline operations, emitted here as well: referencing them
// makes this library define (and export) each one.
[[gnu::used]] constexpr std::tuple kInlineOperations{
    &D3DXMatrixIdentity,      &D3DXMatrixMultiply,     &D3DXMatrixTranspose,
    &D3DXMatrixTranslation,   &D3DXMatrixScaling,      &D3DXMatrixRotationQuaternion,
    &D3DXQuaternionIdentity,  &D3DXQuaternionMultiply, &D3DXQuaternionConjugate,
    &D3DXQuaternionDot,       &D3DXVec3Lerp,           &D3DXVec3Dot,
    &D3DXVec3Cross,           &D3DXVec3Transform,      &D3DXVec3TransformCoord,
    &D3DXVec3TransformNormal, &D3DXQuaternionSlerp,    &D3DXMatrixTransformation,
};

using Row3 = std::array<double, 3>;

double dot3(const Row3& a, const Row3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Row3 cross3(const Row3& a, const Row3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double length3(const Row3& a) { return std::sqrt(dot3(a, a)); }

Row3 scaled3(const Row3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

bool allFinite(const D3DXMATRIX& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m.m[r][c])) return false;
    return true;
}

// Quaternion of a rotation given by its orthonormal rows, in single
// precision and without branches: each candidate is the quaternion times
// 4 q_k for one of its components q_k (16 q_k^2 = 4 t_k, a diagonal sum); the
// candidate of the largest t_k (the same choice as the double-precision
// version below) is divided by its length, with the sign for w >= 0.
D3DXQUATERNION quaternionFromRows(const float r[3][3]) {
    const float d0 = r[0][0], d1 = r[1][1], d2 = r[2][2];
    const float sx = r[1][2] - r[2][1], sy = r[2][0] - r[0][2], sz = r[0][1] - r[1][0];
    const float pxy = r[0][1] + r[1][0], pxz = r[0][2] + r[2][0], pyz = r[1][2] + r[2][1];
    const float tw = 1.0f + d0 + d1 + d2, tx = 1.0f + d0 - d1 - d2, ty = 1.0f - d0 + d1 - d2, tz = 1.0f - d0 - d1 + d2;
    const bool useW = tw >= tx && tw >= ty && tw >= tz;
    const bool useX = !useW && tx >= ty && tx >= tz;
    const bool useY = !useW && !useX && ty >= tz;
    float x = useW ? sx : useX ? tx : useY ? pxy : pxz;
    float y = useW ? sy : useX ? pxy : useY ? ty : pyz;
    float z = useW ? sz : useX ? pxz : useY ? pyz : tz;
    float w = useW ? tw : useX ? sx : useY ? sy : sz;
    // The candidate's length is 4 |q_k| = 2 sqrt(t_k) for orthonormal rows,
    // known without summing its squares.
    const float len = 2.0f * std::sqrt(useW ? tw : useX ? tx : useY ? ty : tz);
    if (!(len > 0.0f) || !(len <= std::numeric_limits<float>::max())) return {};
    const float k = (w < 0.0f ? -1.0f : 1.0f) / len;
    return {x * k, y * k, z * k, w * k};
}

// Quaternion of a rotation given by its rows (row-vector layout, as written
// by D3DXMatrixRotationQuaternion). Picks the largest of 4w^2, 4x^2, 4y^2,
// 4z^2 so that the square root and the division are always well conditioned.
D3DXQUATERNION quaternionFromRows(const double r[3][3]) {
    const double trace = r[0][0] + r[1][1] + r[2][2];
    double x, y, z, w;
    if (trace >= r[0][0] && trace >= r[1][1] && trace >= r[2][2]) {
        const double s = 2.0 * std::sqrt(std::max(1.0 + trace, 0.0));  // 4w
        w = 0.25 * s;
        const double k = s > 0.0 ? 1.0 / s : 0.0;
        x = (r[1][2] - r[2][1]) * k;
        y = (r[2][0] - r[0][2]) * k;
        z = (r[0][1] - r[1][0]) * k;
    } else if (r[0][0] >= r[1][1] && r[0][0] >= r[2][2]) {
        const double s = 2.0 * std::sqrt(std::max(1.0 + r[0][0] - r[1][1] - r[2][2], 0.0));  // 4x
        x = 0.25 * s;
        const double k = s > 0.0 ? 1.0 / s : 0.0;
        w = (r[1][2] - r[2][1]) * k;
        y = (r[0][1] + r[1][0]) * k;
        z = (r[0][2] + r[2][0]) * k;
    } else if (r[1][1] >= r[2][2]) {
        const double s = 2.0 * std::sqrt(std::max(1.0 - r[0][0] + r[1][1] - r[2][2], 0.0));  // 4y
        y = 0.25 * s;
        const double k = s > 0.0 ? 1.0 / s : 0.0;
        w = (r[2][0] - r[0][2]) * k;
        x = (r[0][1] + r[1][0]) * k;
        z = (r[1][2] + r[2][1]) * k;
    } else {
        const double s = 2.0 * std::sqrt(std::max(1.0 - r[0][0] - r[1][1] + r[2][2], 0.0));  // 4z
        z = 0.25 * s;
        const double k = s > 0.0 ? 1.0 / s : 0.0;
        w = (r[0][1] - r[1][0]) * k;
        x = (r[0][2] + r[2][0]) * k;
        y = (r[1][2] + r[2][1]) * k;
    }
    const double len = std::sqrt(x * x + y * y + z * z + w * w);
    if (!(len > 0.0) || !std::isfinite(len)) return {};
    // Keep w >= 0 so that equal rotations give equal quaternions.
    const double k = (w < 0.0 ? -1.0 : 1.0) / len;
    return {static_cast<float>(x * k), static_cast<float>(y * k), static_cast<float>(z * k), static_cast<float>(w * k)};
}

// A unit vector perpendicular to the unit vector a.
Row3 anyPerpendicular(const Row3& a) {
    // Cross with the world axis least aligned with a.
    int least = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(a[i]) < std::fabs(a[least])) least = i;
    Row3 axis{0.0, 0.0, 0.0};
    axis[least] = 1.0;
    const Row3 p = cross3(a, axis);
    return scaled3(p, 1.0 / length3(p));
}

// A right-handed orthonormal frame from the three rows of a 3x3 matrix: the
// first usable row keeps its direction, the next usable one is made
// perpendicular to it, the third axis is their cross product (in the cyclic
// order, so the frame is a proper rotation whichever rows were usable).
// `usable[i]` says whether row i has a meaningful direction.
void orthonormalFrame(const Row3 rows[3], const bool usable[3], double frame[3][3]) {
    int first = -1, second = -1;
    Row3 f1{}, f2{};
    for (int i = 0; i < 3 && second < 0; ++i) {
        if (!usable[i]) continue;
        if (first < 0) {
            first = i;
            f1 = scaled3(rows[i], 1.0 / length3(rows[i]));
        } else {
            const Row3 v = rows[i];
            const double along = dot3(v, f1);
            const Row3 residual{v[0] - along * f1[0], v[1] - along * f1[1], v[2] - along * f1[2]};
            const double len = length3(residual);
            // A row (nearly) parallel to the first one adds no direction.
            if (len > 0.5e-6 * length3(v)) {
                second = i;
                f2 = scaled3(residual, 1.0 / len);
            }
        }
    }
    Row3 axes[3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    if (first >= 0) {
        if (second < 0) {
            // One direction only: choose the next axis (cyclically) perpendicular.
            second = (first + 1) % 3;
            f2 = anyPerpendicular(f1);
        }
        axes[first] = f1;
        axes[second] = f2;
        const int third = 3 - first - second;
        // axes[third] = axes[third + 1] x axes[third + 2], indices mod 3.
        axes[third] = cross3(axes[(third + 1) % 3], axes[(third + 2) % 3]);
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) frame[r][c] = axes[r][c];
}

// The 2x2 minors of the top row pair (s) and the bottom row pair (c), from
// which both the determinant and the adjugate follow (Laplace expansion).
struct Minors {
    double s0, s1, s2, s3, s4, s5, c0, c1, c2, c3, c4, c5;
    explicit Minors(const double a[4][4])
        : s0(a[0][0] * a[1][1] - a[1][0] * a[0][1]),
          s1(a[0][0] * a[1][2] - a[1][0] * a[0][2]),
          s2(a[0][0] * a[1][3] - a[1][0] * a[0][3]),
          s3(a[0][1] * a[1][2] - a[1][1] * a[0][2]),
          s4(a[0][1] * a[1][3] - a[1][1] * a[0][3]),
          s5(a[0][2] * a[1][3] - a[1][2] * a[0][3]),
          c0(a[2][0] * a[3][1] - a[3][0] * a[2][1]),
          c1(a[2][0] * a[3][2] - a[3][0] * a[2][2]),
          c2(a[2][0] * a[3][3] - a[3][0] * a[2][3]),
          c3(a[2][1] * a[3][2] - a[3][1] * a[2][2]),
          c4(a[2][1] * a[3][3] - a[3][1] * a[2][3]),
          c5(a[2][2] * a[3][3] - a[3][2] * a[2][3]) {}
    double determinant() const { return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0; }
};

void toDouble(const D3DXMATRIX& m, double a[4][4]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) a[r][c] = m.m[r][c];
}

D3DXMATRIX translationOf(const D3DXVECTOR3& v, float sign) {
    D3DXMATRIX t;
    t._41 = sign * v.x;
    t._42 = sign * v.y;
    t._43 = sign * v.z;
    return t;
}

}  // namespace

float D3DXMatrixDeterminant(const D3DXMATRIX* m) {
    double a[4][4];
    toDouble(*m, a);
    return static_cast<float>(Minors(a).determinant());
}

D3DXMATRIX* D3DXMatrixInverse(D3DXMATRIX* out, float* determinant, const D3DXMATRIX* m) {
    double a[4][4];
    toDouble(*m, a);
    const Minors mi(a);
    const auto [s0, s1, s2, s3, s4, s5, c0, c1, c2, c3, c4, c5] = mi;
    const double det = mi.determinant();
    if (determinant) *determinant = static_cast<float>(det);
    if (det == 0.0 || !std::isfinite(det)) return nullptr;
    const double k = 1.0 / det;
    const double inv[4][4] = {
        {(a[1][1] * c5 - a[1][2] * c4 + a[1][3] * c3) * k, (-a[0][1] * c5 + a[0][2] * c4 - a[0][3] * c3) * k,
         (a[3][1] * s5 - a[3][2] * s4 + a[3][3] * s3) * k, (-a[2][1] * s5 + a[2][2] * s4 - a[2][3] * s3) * k},
        {(-a[1][0] * c5 + a[1][2] * c2 - a[1][3] * c1) * k, (a[0][0] * c5 - a[0][2] * c2 + a[0][3] * c1) * k,
         (-a[3][0] * s5 + a[3][2] * s2 - a[3][3] * s1) * k, (a[2][0] * s5 - a[2][2] * s2 + a[2][3] * s1) * k},
        {(a[1][0] * c4 - a[1][1] * c2 + a[1][3] * c0) * k, (-a[0][0] * c4 + a[0][1] * c2 - a[0][3] * c0) * k,
         (a[3][0] * s4 - a[3][1] * s2 + a[3][3] * s0) * k, (-a[2][0] * s4 + a[2][1] * s2 - a[2][3] * s0) * k},
        {(-a[1][0] * c3 + a[1][1] * c1 - a[1][2] * c0) * k, (a[0][0] * c3 - a[0][1] * c1 + a[0][2] * c0) * k,
         (-a[3][0] * s3 + a[3][1] * s1 - a[3][2] * s0) * k, (a[2][0] * s3 - a[2][1] * s1 + a[2][2] * s0) * k},
    };
    D3DXMATRIX r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r.m[i][j] = static_cast<float>(inv[i][j]);
    // A tiny but non-zero determinant can still overflow float.
    if (!allFinite(r)) return nullptr;
    *out = r;
    return out;
}

D3DXMATRIX* D3DXMatrixRotationX(D3DXMATRIX* out, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    *out = D3DXMATRIX(1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1);
    return out;
}

D3DXMATRIX* D3DXMatrixRotationY(D3DXMATRIX* out, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    *out = D3DXMATRIX(c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1);
    return out;
}

D3DXMATRIX* D3DXMatrixRotationZ(D3DXMATRIX* out, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    *out = D3DXMATRIX(c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    return out;
}

D3DXMATRIX* d3dx_detail::TransformationAnyCase(D3DXMATRIX* out, const D3DXVECTOR3* scalingCenter,
                                               const D3DXQUATERNION* scalingRotation, const D3DXVECTOR3* scaling,
                                               const D3DXVECTOR3* rotationCenter, const D3DXQUATERNION* rotation,
                                               const D3DXVECTOR3* translation) {
    D3DXMATRIX r;
    if (!scalingCenter && !scalingRotation && !rotationCenter) {
        // The common case, scale * rotation * translation: scale the rotation's rows.
        if (rotation) D3DXMatrixRotationQuaternion(&r, rotation);
        if (scaling) {
            const float k[3] = {scaling->x, scaling->y, scaling->z};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) r.m[i][j] *= k[i];
        }
        if (translation) {
            r._41 = translation->x;
            r._42 = translation->y;
            r._43 = translation->z;
        }
        *out = r;
        return out;
    }
    if (scaling) {
        D3DXMATRIX s;
        D3DXMatrixScaling(&s, scaling->x, scaling->y, scaling->z);
        if (scalingRotation) {
            D3DXMATRIX sr, srInverse;
            D3DXMatrixRotationQuaternion(&sr, scalingRotation);
            D3DXMatrixTranspose(&srInverse, &sr);
            s = srInverse * s * sr;
        }
        if (scalingCenter) s = translationOf(*scalingCenter, -1.0f) * s * translationOf(*scalingCenter, 1.0f);
        r = s;
    }
    if (rotation) {
        D3DXMATRIX rot;
        D3DXMatrixRotationQuaternion(&rot, rotation);
        if (rotationCenter) rot = translationOf(*rotationCenter, -1.0f) * rot * translationOf(*rotationCenter, 1.0f);
        r = r * rot;
    }
    if (translation) {
        r._41 += translation->x;
        r._42 += translation->y;
        r._43 += translation->z;
    }
    *out = r;
    return out;
}

namespace {

// The general decomposition, in double precision: zero rows, nearly parallel
// or coplanar rows and non-finite input.
[[gnu::noinline]] HRESULT decomposeAnyMatrix(D3DXVECTOR3* outScale, D3DXQUATERNION* outRotation,
                                             D3DXVECTOR3* outTranslation, const D3DXMATRIX* m) {
    if (!allFinite(*m)) {
        if (outScale) *outScale = D3DXVECTOR3(1.0f, 1.0f, 1.0f);
        if (outRotation) *outRotation = D3DXQUATERNION();
        if (outTranslation) *outTranslation = D3DXVECTOR3();
        return D3DERR_INVALIDCALL;
    }
    Row3 rows[3];
    double scale[3];
    bool usable[3];
    for (int i = 0; i < 3; ++i) {
        rows[i] = {m->m[i][0], m->m[i][1], m->m[i][2]};
        scale[i] = length3(rows[i]);
        usable[i] = scale[i] > 0.0;
    }
    bool ok = usable[0] && usable[1] && usable[2];
    if (ok) {
        // Volume of the normalised rows: 1 for orthogonal rows, 0 for coplanar ones.
        const double det = dot3(rows[0], cross3(rows[1], rows[2]));
        const double volume = det / (scale[0] * scale[1] * scale[2]);
        if (std::fabs(volume) < 1e-6) {
            ok = false;
        } else if (volume < 0.0) {
            // A mirror: fold it into the x scale so the rest is a proper rotation.
            scale[0] = -scale[0];
            rows[0] = scaled3(rows[0], -1.0);
        }
    }
    double frame[3][3];
    orthonormalFrame(rows, usable, frame);
    if (outScale)
        *outScale =
            D3DXVECTOR3(static_cast<float>(scale[0]), static_cast<float>(scale[1]), static_cast<float>(scale[2]));
    if (outTranslation) *outTranslation = D3DXVECTOR3(m->_41, m->_42, m->_43);
    if (outRotation) *outRotation = quaternionFromRows(frame);
    return ok ? D3D_OK : D3DERR_INVALIDCALL;
}

float dot3f(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Scale and translation of a matrix whose rows are finite, of lengths
// between 1e-6 and 1e6 and well apart (as below), in four-lane single
// precision; false for every other matrix. The row lengths are the same
// float sums as below, so the scale is the same. In that range none of the
// products below overflows or leaves the normal floats.
bool scaleTranslationOfCommonMatrix(const D3DXMATRIX* m, D3DXVECTOR3* outScale, D3DXVECTOR3* outTranslation) {
    using d3dx_simd::Float4;
    Float4 rows[4];
    std::memcpy(rows, m, sizeof rows);
    const Float4 r0 = rows[0], r1 = rows[1], r2 = rows[2];
    // NaN or an infinity anywhere in the matrix makes the probe NaN.
    const Float4 probe = (r0 * 0.0f + r1 * 0.0f) + (r2 * 0.0f + rows[3] * 0.0f);
    if (!((probe[0] + probe[1]) + (probe[2] + probe[3]) == 0.0f)) return false;
    // Lengths: ((x^2 + y^2) + z^2) of rows 0, 1, 2 in lanes 0, 1, 2.
    const Float4 q0 = r0 * r0, q1 = r1 * r1, q2 = r2 * r2;
    const Float4 x = {q0[0], q1[0], q2[0], 1.0f}, y = {q0[1], q1[1], q2[1], 0.0f}, z = {q0[2], q1[2], q2[2], 0.0f};
    const Float4 lengths = (x + y) + z;
    using d3dx_simd::Int4;
    const Int4 inRange = (lengths >= 1e-12f) & (lengths <= 1e12f);
    if (!(inRange[0] & inRange[1] & inRange[2])) return false;
    // c = row 0 x row 1; |residual of row 1|^2 = |c|^2 / l0; the third row's
    // part off the plane of the first two is det / |c|, det = row 2 . c.
    const Float4 c = __builtin_shufflevector(r0, r0, 1, 2, 0, 3) * __builtin_shufflevector(r1, r1, 2, 0, 1, 3) -
                     __builtin_shufflevector(r0, r0, 2, 0, 1, 3) * __builtin_shufflevector(r1, r1, 1, 2, 0, 3);
    const Float4 cc = c * c, rc = r2 * c;
    const float c2 = (cc[0] + cc[1]) + cc[2], det = (rc[0] + rc[1]) + rc[2];
    if (!(c2 >= 0.25f * lengths[0] * lengths[1] && det * det >= 0.25f * lengths[2] * c2)) return false;
    Float4 scale;
    for (int i = 0; i < 4; ++i) scale[i] = std::sqrt(lengths[i]);  // sqrtps
    if (outScale) *outScale = D3DXVECTOR3(det < 0.0f ? -scale[0] : scale[0], scale[1], scale[2]);
    if (outTranslation) *outTranslation = D3DXVECTOR3(m->_41, m->_42, m->_43);
    return true;
}

}  // namespace

// The same steps as the general path, in single precision, for matrices
// whose rows are finite, of moderate length and well apart: the second row
// at least 30 degrees off the first, the third at least 30 degrees off their
// plane. Each normalisation then loses at most a few roundings, and the
// decision between success and failure, and on a mirror, cannot differ from
// the general path (the normalised volume is at least 1/4 in size).
HRESULT D3DXMatrixDecompose(D3DXVECTOR3* outScale, D3DXQUATERNION* outRotation, D3DXVECTOR3* outTranslation,
                            const D3DXMATRIX* m) {
    if (!outRotation && scaleTranslationOfCommonMatrix(m, outScale, outTranslation)) return D3D_OK;
    const float r0[3] = {m->_11, m->_12, m->_13}, r1[3] = {m->_21, m->_22, m->_23}, r2[3] = {m->_31, m->_32, m->_33};
    const float l0 = dot3f(r0, r0), l1 = dot3f(r1, r1), l2 = dot3f(r2, r2);
    // NaN anywhere in the rest of the matrix (or an infinity, or an overflow
    // of the sum) makes the probe NaN.
    const float probe = (m->_14 + m->_24 + m->_34 + m->_44 + m->_41 + m->_42 + m->_43) * 0.0f;
    constexpr float kLow = 1e-30f, kHigh = 1e30f;
    const bool moderate =
        probe == 0.0f && l0 >= kLow && l0 <= kHigh && l1 >= kLow && l1 <= kHigh && l2 >= kLow && l2 <= kHigh;
    if (moderate && !outRotation) {
        // Scale and translation only: the same tests without building the
        // frame. With c = row 0 x row 1, |residual of row 1|^2 = |c|^2 / l0
        // and the third row's part off the plane is det / |c|, det = row 2 . c.
        // In double (products of floats are exact there, and the squares of
        // the volume do not overflow).
        const double c[3] = {static_cast<double>(r0[1]) * r1[2] - static_cast<double>(r0[2]) * r1[1],
                             static_cast<double>(r0[2]) * r1[0] - static_cast<double>(r0[0]) * r1[2],
                             static_cast<double>(r0[0]) * r1[1] - static_cast<double>(r0[1]) * r1[0]};
        const double c2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
        const double det = r2[0] * c[0] + r2[1] * c[1] + r2[2] * c[2];
        if (c2 >= 0.25 * static_cast<double>(l0) * l1 && det * det >= 0.25 * static_cast<double>(l2) * c2) {
            const float s0 = std::sqrt(l0);
            if (outScale) *outScale = D3DXVECTOR3(det < 0.0 ? -s0 : s0, std::sqrt(l1), std::sqrt(l2));
            if (outTranslation) *outTranslation = D3DXVECTOR3(m->_41, m->_42, m->_43);
            return D3D_OK;
        }
    } else if (moderate) {
        // Row 1 made perpendicular to row 0 without normalising row 0 first,
        // so that the square roots and divisions overlap.
        const float along = dot3f(r1, r0) / l0;
        const float v[3] = {r1[0] - along * r0[0], r1[1] - along * r0[1], r1[2] - along * r0[2]};
        const float lv = dot3f(v, v);
        float s0 = std::sqrt(l0);
        const float k0 = 1.0f / s0;
        float f1[3] = {r0[0] * k0, r0[1] * k0, r0[2] * k0};
        if (lv >= 0.25f * l1) {
            const float kv = 1.0f / std::sqrt(lv);
            const float f2[3] = {v[0] * kv, v[1] * kv, v[2] * kv};
            const float k3 = k0 * kv;
            float f3[3] = {(r0[1] * v[2] - r0[2] * v[1]) * k3, (r0[2] * v[0] - r0[0] * v[2]) * k3,
                           (r0[0] * v[1] - r0[1] * v[0]) * k3};
            const float g = dot3f(r2, f3);  // det(m) / (|row 0| |residual of row 1|)
            if (g * g >= 0.25f * l2) {
                if (g < 0.0f) {
                    // A mirror: folded into the x scale.
                    s0 = -s0;
                    for (int i = 0; i < 3; ++i) {
                        f1[i] = -f1[i];
                        f3[i] = -f3[i];
                    }
                }
                if (outScale) *outScale = D3DXVECTOR3(s0, std::sqrt(l1), std::sqrt(l2));
                if (outTranslation) *outTranslation = D3DXVECTOR3(m->_41, m->_42, m->_43);
                if (outRotation) {
                    const float frame[3][3] = {{f1[0], f1[1], f1[2]}, {f2[0], f2[1], f2[2]}, {f3[0], f3[1], f3[2]}};
                    *outRotation = quaternionFromRows(frame);
                }
                return D3D_OK;
            }
        }
    }
    return decomposeAnyMatrix(outScale, outRotation, outTranslation, m);
}

D3DXQUATERNION* D3DXQuaternionNormalize(D3DXQUATERNION* out, const D3DXQUATERNION* q) {
    const double x = q->x, y = q->y, z = q->z, w = q->w;
    const double len = std::sqrt(x * x + y * y + z * z + w * w);
    if (!(len > 0.0) || !std::isfinite(len)) {
        *out = D3DXQUATERNION();
        return out;
    }
    const double k = 1.0 / len;
    *out = D3DXQUATERNION(static_cast<float>(x * k), static_cast<float>(y * k), static_cast<float>(z * k),
                          static_cast<float>(w * k));
    return out;
}

namespace {

// The dot product rounded once (products of floats are exact in double).
[[gnu::noinline, gnu::cold]] float exactDot(const D3DXQUATERNION& a, const D3DXQUATERNION& b) {
    return static_cast<float>(static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y +
                              static_cast<double>(a.z) * b.z + static_cast<double>(a.w) * b.w);
}

// sin(s theta) / sin(theta) for any s, theta^2 in [0, (pi/2)^2]: the
// polynomial weight while s theta stays within pi/2, the sine beyond (theta
// is then not small, so the division is well conditioned).
float extrapolatedWeight(float s, float angle2, float inverseSinc) {
    if (s * s * angle2 <= d3dx_arc::kSincLimit) return d3dx_arc::Weight(s, angle2, inverseSinc);
    const float angle = std::sqrt(angle2);
    return std::sin(s * angle) * inverseSinc / angle;
}

// Both weights for t outside [0, 1].
[[gnu::noinline, gnu::cold]] void extrapolatedWeights(float t, float angle2, float& ka, float& kb) {
    const float inverseSinc = 1.0f / d3dx_arc::Sinc(angle2);
    ka = extrapolatedWeight(1.0f - t, angle2, inverseSinc);
    kb = extrapolatedWeight(t, angle2, inverseSinc);
}

}  // namespace

D3DXQUATERNION* d3dx_detail::SlerpAnyCase(D3DXQUATERNION* out, const D3DXQUATERNION* a, const D3DXQUATERNION* b,
                                          float t) {
    using d3dx_arc::Float4;
    const Float4 va = d3dx_arc::ToFloat4(*a), vb = d3dx_arc::ToFloat4(*b);
    const Float4 products = va * vb;
    float cosine = (products[0] + products[1]) + (products[2] + products[3]);
    // Near a right angle the sign picks the arc: take it from the exact dot
    // product (products of floats are exact in double).
    if (std::fabs(cosine) < 1e-6f) [[unlikely]]
        cosine = exactDot(*a, *b);
    // The shorter arc: b's weight takes the sign instead of b.
    const float sign = cosine < 0.0f ? -1.0f : 1.0f;
    cosine = std::fabs(cosine);
    if (!(cosine < 1.0f)) cosine = 1.0f;  // rounding above 1, non-unit or NaN input
    const float angle2 = d3dx_arc::ArcSquared(cosine);
    const float s = 1.0f - t;
    float ka, kb;
    if (t >= 0.0f && t <= 1.0f) {
        // sinc(theta), sinc(s theta) and sinc(t theta) at once.
        const Float4 factors = {1.0f, s, t, 0.0f};
        const Float4 sincs = d3dx_arc::Sinc(factors * factors * angle2);
        const float inverseSinc = 1.0f / sincs[0];
        ka = s * sincs[1] * inverseSinc;
        kb = t * sincs[2] * inverseSinc;
    } else {
        extrapolatedWeights(t, angle2, ka, kb);
    }
    *out = d3dx_arc::ToQuaternion(ka * va + (sign * kb) * vb);
    return out;
}

D3DXQUATERNION* D3DXQuaternionRotationMatrix(D3DXQUATERNION* out, const D3DXMATRIX* m) {
    double r[3][3];
    double scale = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r[i][j] = m->m[i][j];
        scale += std::sqrt(r[i][0] * r[i][0] + r[i][1] * r[i][1] + r[i][2] * r[i][2]) / 3.0;
    }
    // Bring a uniformly scaled rotation back to unit scale, as the branch
    // formulas assume.
    if (scale > 0.0 && std::isfinite(scale))
        for (auto& row : r)
            for (double& e : row) e /= scale;
    *out = quaternionFromRows(r);
    return out;
}

D3DXQUATERNION* D3DXQuaternionRotationAxis(D3DXQUATERNION* out, const D3DXVECTOR3* axis, float angle) {
    const Row3 v{axis->x, axis->y, axis->z};
    const double len = length3(v);
    if (!(len > 0.0) || !std::isfinite(len)) {
        *out = D3DXQUATERNION();
        return out;
    }
    const double half = 0.5 * static_cast<double>(angle);
    const double k = std::sin(half) / len;
    *out = D3DXQUATERNION(static_cast<float>(v[0] * k), static_cast<float>(v[1] * k), static_cast<float>(v[2] * k),
                          static_cast<float>(std::cos(half)));
    return out;
}

D3DXQUATERNION* D3DXQuaternionInverse(D3DXQUATERNION* out, const D3DXQUATERNION* q) {
    const double x = q->x, y = q->y, z = q->z, w = q->w;
    const double norm = x * x + y * y + z * z + w * w;
    if (!(norm > 0.0) || !std::isfinite(norm)) {
        *out = D3DXQUATERNION();
        return out;
    }
    const double k = 1.0 / norm;
    *out = D3DXQUATERNION(static_cast<float>(-x * k), static_cast<float>(-y * k), static_cast<float>(-z * k),
                          static_cast<float>(w * k));
    return out;
}

float D3DXQuaternionLength(const D3DXQUATERNION* q) {
    const double x = q->x, y = q->y, z = q->z, w = q->w;
    return static_cast<float>(std::sqrt(x * x + y * y + z * z + w * w));
}

float D3DXVec3Length(const D3DXVECTOR3* v) { return static_cast<float>(length3({v->x, v->y, v->z})); }

D3DXVECTOR3* D3DXVec3Normalize(D3DXVECTOR3* out, const D3DXVECTOR3* v) {
    const Row3 d{v->x, v->y, v->z};
    const double len = length3(d);
    if (!(len > 0.0) || !std::isfinite(len)) {
        *out = D3DXVECTOR3();
        return out;
    }
    *out = D3DXVECTOR3(static_cast<float>(d[0] / len), static_cast<float>(d[1] / len), static_cast<float>(d[2] / len));
    return out;
}
