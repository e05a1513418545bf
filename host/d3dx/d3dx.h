// Single-precision 3D math in the D3DX style: row vectors, matrices multiply
// on the right (v' = v * M), translation in the fourth row. A * B applies A
// first, then B. Quaternions are (x, y, z, w) with w the scalar part; unit
// quaternions stand for rotations, and q and -q are the same rotation.
//
// None of these functions throws, allocates or keeps state. Bad input
// (singular matrices, zero-length quaternions or axes, zero scales) gives
// defined, finite results documented at each function instead of NaN or
// infinity; only non-finite input can give non-finite output, and
// D3DXMatrixDecompose keeps even that out of its results.
#pragma once

#include <cstdint>

#include "host/d3dx/simd.h"
#include "host/export.h"

struct D3DXVECTOR3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    constexpr D3DXVECTOR3() = default;
    constexpr D3DXVECTOR3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
    friend bool operator==(const D3DXVECTOR3&, const D3DXVECTOR3&) = default;
};

struct D3DXVECTOR4 {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
    constexpr D3DXVECTOR4() = default;
    constexpr D3DXVECTOR4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    friend bool operator==(const D3DXVECTOR4&, const D3DXVECTOR4&) = default;
};

struct D3DXQUATERNION {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
    constexpr D3DXQUATERNION() = default;
    constexpr D3DXQUATERNION(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    friend bool operator==(const D3DXQUATERNION&, const D3DXQUATERNION&) = default;
};

// m[row][col]; _41 _42 _43 is the translation.
struct D3DXMATRIX {
    union {
        struct {
            float _11, _12, _13, _14;
            float _21, _22, _23, _24;
            float _31, _32, _33, _34;
            float _41, _42, _43, _44;
        };
        float m[4][4];
    };
    // Default construction gives the identity, so a matrix is never garbage.
    constexpr D3DXMATRIX()
        : _11(1),
          _12(0),
          _13(0),
          _14(0),
          _21(0),
          _22(1),
          _23(0),
          _24(0),
          _31(0),
          _32(0),
          _33(1),
          _34(0),
          _41(0),
          _42(0),
          _43(0),
          _44(1) {}
    constexpr D3DXMATRIX(float a11, float a12, float a13, float a14, float a21, float a22, float a23, float a24,
                         float a31, float a32, float a33, float a34, float a41, float a42, float a43, float a44)
        : _11(a11),
          _12(a12),
          _13(a13),
          _14(a14),
          _21(a21),
          _22(a22),
          _23(a23),
          _24(a24),
          _31(a31),
          _32(a32),
          _33(a33),
          _34(a34),
          _41(a41),
          _42(a42),
          _43(a43),
          _44(a44) {}
    float& operator()(int r, int c) { return m[r][c]; }
    float operator()(int r, int c) const { return m[r][c]; }
    friend bool operator==(const D3DXMATRIX& a, const D3DXMATRIX& b) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                if (a.m[r][c] != b.m[r][c]) return false;
        return true;
    }
};

// Each function writes its result to `out` and returns `out`, like D3DX; `out`
// may alias an input. The small operations are defined inline here; the
// library exports every one of them as well, so callers that take a
// function's address get one.
VELMORA_API inline D3DXMATRIX* D3DXMatrixIdentity(D3DXMATRIX* out) {
    *out = D3DXMATRIX();
    return out;
}
// out = a * b: transforming by out is transforming by a, then by b.
VELMORA_API inline D3DXMATRIX* D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b) {
    D3DXMATRIX r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] =
                a->m[i][0] * b->m[0][j] + a->m[i][1] * b->m[1][j] + a->m[i][2] * b->m[2][j] + a->m[i][3] * b->m[3][j];
    *out = r;
    return out;
}
// Full 4x4 inverse. Null (and `out` left untouched) when the matrix is
// singular: its determinant is exactly 0 or the inverse would not be finite
// (computed in double precision, so a matrix with an exactly zero scale axis
// is always caught). `determinant` may be null; when given it receives the
// determinant in both cases.
VELMORA_API D3DXMATRIX* D3DXMatrixInverse(D3DXMATRIX* out, float* determinant, const D3DXMATRIX* m);
VELMORA_API float D3DXMatrixDeterminant(const D3DXMATRIX* m);
VELMORA_API inline D3DXMATRIX* D3DXMatrixTranspose(D3DXMATRIX* out, const D3DXMATRIX* m) {
    D3DXMATRIX r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r.m[i][j] = m->m[j][i];
    *out = r;
    return out;
}
VELMORA_API inline D3DXMATRIX* D3DXMatrixTranslation(D3DXMATRIX* out, float x, float y, float z) {
    *out = D3DXMATRIX();
    out->_41 = x;
    out->_42 = y;
    out->_43 = z;
    return out;
}
VELMORA_API inline D3DXMATRIX* D3DXMatrixScaling(D3DXMATRIX* out, float x, float y, float z) {
    *out = D3DXMATRIX();
    out->_11 = x;
    out->_22 = y;
    out->_33 = z;
    return out;
}
// Rotation about the x, y or z axis by `angle` radians; with row vectors,
// (0, 1, 0) * RotationX(pi / 2) = (0, 0, 1), and likewise cyclically.
VELMORA_API D3DXMATRIX* D3DXMatrixRotationX(D3DXMATRIX* out, float angle);
VELMORA_API D3DXMATRIX* D3DXMatrixRotationY(D3DXMATRIX* out, float angle);
VELMORA_API D3DXMATRIX* D3DXMatrixRotationZ(D3DXMATRIX* out, float angle);
// The rotation matrix of a unit quaternion, so that v * M rotates v by q. The
// quaternion is used as given (not normalised), like D3DX: a non-unit
// quaternion gives a matrix that is not a pure rotation.
VELMORA_API inline D3DXMATRIX* D3DXMatrixRotationQuaternion(D3DXMATRIX* out, const D3DXQUATERNION* q) {
    float r[3][3];
    d3dx_simd::QuaternionRows(q->x, q->y, q->z, q->w, r);
    *out = D3DXMATRIX(r[0][0], r[0][1], r[0][2], 0.0f,  //
                      r[1][0], r[1][1], r[1][2], 0.0f,  //
                      r[2][0], r[2][1], r[2][2], 0.0f,  //
                      0.0f, 0.0f, 0.0f, 1.0f);
    return out;
}
// Any of the centre, scaling rotation, scaling, rotation and translation may
// be null (null means no centre offset, no rotation, unit scale, no
// translation). The result is
//   Tsc^-1 * Rsr^-1 * S * Rsr * Tsc * Trc^-1 * R * Trc * T
// where Tsc, Trc translate by the scaling and rotation centres and Rsr is the
// scaling rotation. With null centres and null scaling rotation it is
// scaling * rotation * translation: scale first, then rotate, then move.
namespace d3dx_detail {
// Every case of D3DXMatrixTransformation (centres and scaling rotation).
VELMORA_API D3DXMATRIX* TransformationAnyCase(D3DXMATRIX* out, const D3DXVECTOR3* scalingCenter,
                                              const D3DXQUATERNION* scalingRotation, const D3DXVECTOR3* scaling,
                                              const D3DXVECTOR3* rotationCenter, const D3DXQUATERNION* rotation,
                                              const D3DXVECTOR3* translation);
}  // namespace d3dx_detail
VELMORA_API inline D3DXMATRIX* D3DXMatrixTransformation(D3DXMATRIX* out, const D3DXVECTOR3* scalingCenter,
                                                        const D3DXQUATERNION* scalingRotation,
                                                        const D3DXVECTOR3* scaling, const D3DXVECTOR3* rotationCenter,
                                                        const D3DXQUATERNION* rotation,
                                                        const D3DXVECTOR3* translation) {
    if (scalingCenter || scalingRotation || rotationCenter || !scaling || !rotation || !translation) [[unlikely]]
        return d3dx_detail::TransformationAnyCase(out, scalingCenter, scalingRotation, scaling, rotationCenter,
                                                  rotation, translation);
    // Scale * rotation * translation: the rotation's rows scaled, the
    // translation in the fourth row.
    const float sx = scaling->x, sy = scaling->y, sz = scaling->z;
    const float tx = translation->x, ty = translation->y, tz = translation->z;
    float r[3][3];
    d3dx_simd::QuaternionRows(rotation->x, rotation->y, rotation->z, rotation->w, r);
    *out = D3DXMATRIX(r[0][0] * sx, r[0][1] * sx, r[0][2] * sx, 0.0f,  //
                      r[1][0] * sy, r[1][1] * sy, r[1][2] * sy, 0.0f,  //
                      r[2][0] * sz, r[2][1] * sz, r[2][2] * sz, 0.0f,  //
                      tx, ty, tz, 1.0f);
    return out;
}

using HRESULT = std::int32_t;
inline constexpr HRESULT D3D_OK = 0;
inline constexpr HRESULT D3DERR_INVALIDCALL = static_cast<HRESULT>(0x8876086CU);
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Splits m into scale, rotation and translation (m = S * R * T), reading the
// upper 3x3 and the fourth row; the fourth column is ignored. Any output
// pointer may be null.
//   - Scale: the lengths of the first three rows. When the upper 3x3 has a
//     negative determinant (a mirror), scale.x is negated so that the
//     rotation stays a proper one and S * R * T gives m back.
//   - Rotation: a unit quaternion. Its x axis is the direction of the first
//     row, its y axis the second row made perpendicular to the first, its z
//     axis completes the right-handed frame. For a shear-free matrix this is
//     exactly the rotation of m; shear cannot be represented and is lost
//     (D3D_OK is still returned, S * R * T then differs from m).
//   - Translation: the fourth row.
// Fails with D3DERR_INVALIDCALL when a row of the upper 3x3 has zero length,
// when the rows are (numerically) coplanar, or when m holds NaN or infinity.
// The outputs are still written and finite then: scale holds the unsigned
// row lengths (0 for a zero axis), the rotation is built the same way from
// the usable rows (a single zero row is completed from the other two; with
// fewer than two usable rows the usable axis is kept and the rest chosen
// perpendicular; with none it is the identity), translation is the fourth
// row. For non-finite input all three outputs are the identity transform.
// Matrices whose rows are well apart (the usual scale * rotation *
// translation) are split in single precision, within 5e-7 per component of
// the exact split; the rest take a double-precision path.
VELMORA_API HRESULT D3DXMatrixDecompose(D3DXVECTOR3* outScale, D3DXQUATERNION* outRotation, D3DXVECTOR3* outTranslation,
                                        const D3DXMATRIX* m);

VELMORA_API inline D3DXQUATERNION* D3DXQuaternionIdentity(D3DXQUATERNION* out) {
    *out = D3DXQUATERNION();
    return out;
}
// q / |q|; a zero-length or non-finite-length quaternion gives the identity.
VELMORA_API D3DXQUATERNION* D3DXQuaternionNormalize(D3DXQUATERNION* out, const D3DXQUATERNION* q);
// Rotation by a, then by b (D3DX order: the product is a then b, which is the
// Hamilton product b * a), so that
// RotationQuaternion(Multiply(a, b)) = RotationQuaternion(a) * RotationQuaternion(b).
VELMORA_API inline D3DXQUATERNION* D3DXQuaternionMultiply(D3DXQUATERNION* out, const D3DXQUATERNION* a,
                                                          const D3DXQUATERNION* b) {
    // Hamilton product p * q with p = b, q = a.
    const D3DXQUATERNION p = *b, q = *a;
    *out = D3DXQUATERNION(p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y,  //
                          p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x,  //
                          p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w,  //
                          p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z);
    return out;
}
// Building blocks of the inline slerp below (see arc.h for the method and
// its accuracy).
namespace d3dx_detail {

// (pi / 2)^2: the largest squared argument Sinc is accurate for.
inline constexpr float kSincLimit = 2.4674011f;

// theta^2 for theta = acos(c), c in [0, 1]. acos c = sqrt(1 - c) * P(c) with
// P of degree 7 (absolute error of acos below 2.2e-8 on [0, 1]), so
// theta^2 = (1 - c) * P(c)^2. 1 - c is exact for c >= 0.5, which keeps the
// relative accuracy for small angles as far as c itself allows. Also for
// vectors of floats (GCC vector extensions), lane by lane. Always inlined:
// the blend's AVX2 build passes eight-float vectors, which a call from there
// into code built without AVX would pass otherwise than it expects.
template <class Real>
[[gnu::always_inline]] inline Real ArcSquared(Real c) {
    const Real c2 = c * c;
    const Real c4 = c2 * c2;
    // Estrin's scheme: four independent pairs.
    const Real p01 = 1.5707963050f - 0.2145988016f * c;
    const Real p23 = 0.0889789874f - 0.0501743046f * c;
    const Real p45 = 0.0308918810f - 0.0170881256f * c;
    const Real p67 = 0.0066700901f - 0.0012624911f * c;
    const Real p = (p01 + p23 * c2) + (p45 + p67 * c2) * c4;
    return (1.0f - c) * p * p;
}

// sin(x) / x as a function of u = x^2, for u in [0, kSincLimit]: the Taylor
// series to u^6 (alternating with decreasing terms, so the error is below the
// first term left out, u^7 / 15! < 4.3e-10). Also for vectors of floats
// (GCC vector extensions), lane by lane; always inlined, as ArcSquared.
template <class Real>
[[gnu::always_inline]] inline Real Sinc(Real u) {
    // The coefficients as Real, so that vectors take them whole from memory.
    const Real k0 = Real{} + 1.0f, k1 = Real{} - 1.0f / 6.0f, k2 = Real{} + 1.0f / 120.0f, k3 = Real{} - 1.0f / 5040.0f,
               k4 = Real{} + 1.0f / 362880.0f, k5 = Real{} - 1.0f / 39916800.0f, k6 = Real{} + 1.0f / 6227020800.0f;
    const Real u2 = u * u;
    const Real u4 = u2 * u2;
    const Real low = (k0 + k1 * u) + (k2 + k3 * u) * u2;
    const Real high = (k4 + k5 * u) + k6 * u2;
    return low + high * u4;
}

// Every case of the slerp: also the exact arc decision near a right angle and
// extrapolation (t outside [0, 1]).
VELMORA_API D3DXQUATERNION* SlerpAnyCase(D3DXQUATERNION* out, const D3DXQUATERNION* a, const D3DXQUATERNION* b,
                                         float t);

}  // namespace d3dx_detail

// Spherical interpolation from a (t = 0) to b (t = 1) along the shorter arc:
// when a . b < 0, -b is used, so t = 1 may give -b (the same rotation as b).
// t outside [0, 1] extrapolates along the same great circle. Computed in
// single precision without trigonometry for t in [0, 1] (polynomial slerp
// weights, see arc.h): for unit inputs every component is within 3e-7 of the
// exact slerp of the same inputs, at every angle, nearly equal and nearly
// opposite inputs included. Unit inputs give a unit result; the result is not
// renormalised.
VELMORA_API inline D3DXQUATERNION* D3DXQuaternionSlerp(D3DXQUATERNION* out, const D3DXQUATERNION* a,
                                                       const D3DXQUATERNION* b, float t) {
    const float ax = a->x, ay = a->y, az = a->z, aw = a->w, bx = b->x, by = b->y, bz = b->z, bw = b->w;
    float cosine = (ax * bx + ay * by) + (az * bz + aw * bw);
    // Near a right angle (where the arc is decided on the exact product) and
    // outside [0, 1]: the general path.
    if (!(cosine >= 1e-6f || cosine <= -1e-6f) || !(t >= 0.0f && t <= 1.0f)) [[unlikely]]
        return d3dx_detail::SlerpAnyCase(out, a, b, t);
    // The shorter arc: b's weight takes the sign instead of b.
    const float sign = cosine < 0.0f ? -1.0f : 1.0f;
    cosine = cosine < 0.0f ? -cosine : cosine;
    if (!(cosine < 1.0f)) cosine = 1.0f;  // rounding above 1, non-unit input
    const float angle2 = d3dx_detail::ArcSquared(cosine);
    const float s = 1.0f - t;
    // The weights s * sinc(s theta) / sinc(theta) and t * sinc(t theta) /
    // sinc(theta), the three sincs at once.
    using d3dx_simd::Float4;
    const Float4 factors = {1.0f, s, t, 0.0f};
    const Float4 sincs = d3dx_detail::Sinc(factors * factors * angle2);
    const float inverseSinc = 1.0f / sincs[0];
    const float ka = s * sincs[1] * inverseSinc;
    const float kb = sign * (t * sincs[2] * inverseSinc);
    *out = D3DXQUATERNION(ka * ax + kb * bx, ka * ay + kb * by, ka * az + kb * bz, ka * aw + kb * bw);
    return out;
}
// The rotation of the upper 3x3 of m, which should be a rotation (times a
// uniform positive scale at most); the inverse of D3DXMatrixRotationQuaternion.
// Uses whichever of w, x, y, z is largest to stay accurate for every angle,
// and returns a normalised quaternion (the identity for a zero matrix).
VELMORA_API D3DXQUATERNION* D3DXQuaternionRotationMatrix(D3DXQUATERNION* out, const D3DXMATRIX* m);
// Rotation by `angle` radians about `axis` (normalised here; a zero axis gives
// the identity). Same sense as D3DXMatrixRotationX/Y/Z.
VELMORA_API D3DXQUATERNION* D3DXQuaternionRotationAxis(D3DXQUATERNION* out, const D3DXVECTOR3* axis, float angle);
// (-x, -y, -z, w): the inverse rotation of a unit quaternion.
VELMORA_API inline D3DXQUATERNION* D3DXQuaternionConjugate(D3DXQUATERNION* out, const D3DXQUATERNION* q) {
    *out = D3DXQUATERNION(-q->x, -q->y, -q->z, q->w);
    return out;
}
// conjugate / |q|^2; a zero-length quaternion gives the identity.
VELMORA_API D3DXQUATERNION* D3DXQuaternionInverse(D3DXQUATERNION* out, const D3DXQUATERNION* q);
VELMORA_API inline float D3DXQuaternionDot(const D3DXQUATERNION* a, const D3DXQUATERNION* b) {
    return a->x * b->x + a->y * b->y + a->z * b->z + a->w * b->w;
}
VELMORA_API float D3DXQuaternionLength(const D3DXQUATERNION* q);

VELMORA_API inline D3DXVECTOR3* D3DXVec3Lerp(D3DXVECTOR3* out, const D3DXVECTOR3* a, const D3DXVECTOR3* b, float t) {
    *out = D3DXVECTOR3(a->x + t * (b->x - a->x), a->y + t * (b->y - a->y), a->z + t * (b->z - a->z));
    return out;
}
VELMORA_API inline float D3DXVec3Dot(const D3DXVECTOR3* a, const D3DXVECTOR3* b) {
    return a->x * b->x + a->y * b->y + a->z * b->z;
}
VELMORA_API inline D3DXVECTOR3* D3DXVec3Cross(D3DXVECTOR3* out, const D3DXVECTOR3* a, const D3DXVECTOR3* b) {
    *out = D3DXVECTOR3(a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x);
    return out;
}
VELMORA_API float D3DXVec3Length(const D3DXVECTOR3* v);
// v / |v|; a zero vector stays zero.
VELMORA_API D3DXVECTOR3* D3DXVec3Normalize(D3DXVECTOR3* out, const D3DXVECTOR3* v);
VELMORA_API inline D3DXVECTOR4* D3DXVec3Transform(D3DXVECTOR4* out, const D3DXVECTOR3* v, const D3DXMATRIX* m) {
    const float x = v->x, y = v->y, z = v->z;
    *out = D3DXVECTOR4(x * m->_11 + y * m->_21 + z * m->_31 + m->_41, x * m->_12 + y * m->_22 + z * m->_32 + m->_42,
                       x * m->_13 + y * m->_23 + z * m->_33 + m->_43, x * m->_14 + y * m->_24 + z * m->_34 + m->_44);
    return out;
}
// Point transform (w = 1), result projected back by w when w is not 1. When
// the resulting w is 0 (a point at infinity) x, y, z are returned undivided.
VELMORA_API inline D3DXVECTOR3* D3DXVec3TransformCoord(D3DXVECTOR3* out, const D3DXVECTOR3* v, const D3DXMATRIX* m) {
    D3DXVECTOR4 h;
    D3DXVec3Transform(&h, v, m);
    if (h.w != 0.0f && h.w != 1.0f) {
        const float k = 1.0f / h.w;
        *out = D3DXVECTOR3(h.x * k, h.y * k, h.z * k);
    } else {
        *out = D3DXVECTOR3(h.x, h.y, h.z);
    }
    return out;
}
// Direction transform (w = 0).
VELMORA_API inline D3DXVECTOR3* D3DXVec3TransformNormal(D3DXVECTOR3* out, const D3DXVECTOR3* v, const D3DXMATRIX* m) {
    const float x = v->x, y = v->y, z = v->z;
    *out = D3DXVECTOR3(x * m->_11 + y * m->_21 + z * m->_31, x * m->_12 + y * m->_22 + z * m->_32,
                       x * m->_13 + y * m->_23 + z * m->_33);
    return out;
}

inline D3DXMATRIX operator*(const D3DXMATRIX& a, const D3DXMATRIX& b) {
    D3DXMATRIX r;
    D3DXMatrixMultiply(&r, &a, &b);
    return r;
}
