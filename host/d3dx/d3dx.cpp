// Implementation notes: every function reads its inputs into locals before it
// writes `out`, so `out` may alias any input. Where cancellation matters
// (determinants, inverses, slerp angles, decomposition) the arithmetic runs in
// double precision and is rounded to float once at the end.
#include "host/d3dx/d3dx.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

namespace {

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
    return {static_cast<float>(x * k), static_cast<float>(y * k), static_cast<float>(z * k),
            static_cast<float>(w * k)};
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
        : s0(a[0][0] * a[1][1] - a[1][0] * a[0][1]), s1(a[0][0] * a[1][2] - a[1][0] * a[0][2]),
          s2(a[0][0] * a[1][3] - a[1][0] * a[0][3]), s3(a[0][1] * a[1][2] - a[1][1] * a[0][2]),
          s4(a[0][1] * a[1][3] - a[1][1] * a[0][3]), s5(a[0][2] * a[1][3] - a[1][2] * a[0][3]),
          c0(a[2][0] * a[3][1] - a[3][0] * a[2][1]), c1(a[2][0] * a[3][2] - a[3][0] * a[2][2]),
          c2(a[2][0] * a[3][3] - a[3][0] * a[2][3]), c3(a[2][1] * a[3][2] - a[3][1] * a[2][2]),
          c4(a[2][1] * a[3][3] - a[3][1] * a[2][3]), c5(a[2][2] * a[3][3] - a[3][2] * a[2][3]) {}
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

D3DXMATRIX* D3DXMatrixIdentity(D3DXMATRIX* out) {
    *out = D3DXMATRIX();
    return out;
}

D3DXMATRIX* D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b) {
    D3DXMATRIX r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = a->m[i][0] * b->m[0][j] + a->m[i][1] * b->m[1][j] + a->m[i][2] * b->m[2][j] +
                        a->m[i][3] * b->m[3][j];
    *out = r;
    return out;
}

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

D3DXMATRIX* D3DXMatrixTranspose(D3DXMATRIX* out, const D3DXMATRIX* m) {
    D3DXMATRIX r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r.m[i][j] = m->m[j][i];
    *out = r;
    return out;
}

D3DXMATRIX* D3DXMatrixTranslation(D3DXMATRIX* out, float x, float y, float z) {
    *out = D3DXMATRIX();
    out->_41 = x;
    out->_42 = y;
    out->_43 = z;
    return out;
}

D3DXMATRIX* D3DXMatrixScaling(D3DXMATRIX* out, float x, float y, float z) {
    *out = D3DXMATRIX();
    out->_11 = x;
    out->_22 = y;
    out->_33 = z;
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

D3DXMATRIX* D3DXMatrixRotationQuaternion(D3DXMATRIX* out, const D3DXQUATERNION* q) {
    const float x = q->x, y = q->y, z = q->z, w = q->w;
    const float xx = x * x, yy = y * y, zz = z * z;
    const float xy = x * y, xz = x * z, yz = y * z;
    const float wx = w * x, wy = w * y, wz = w * z;
    *out = D3DXMATRIX(1.0f - 2.0f * (yy + zz), 2.0f * (xy + wz), 2.0f * (xz - wy), 0.0f,  //
                      2.0f * (xy - wz), 1.0f - 2.0f * (xx + zz), 2.0f * (yz + wx), 0.0f,  //
                      2.0f * (xz + wy), 2.0f * (yz - wx), 1.0f - 2.0f * (xx + yy), 0.0f,  //
                      0.0f, 0.0f, 0.0f, 1.0f);
    return out;
}

D3DXMATRIX* D3DXMatrixTransformation(D3DXMATRIX* out, const D3DXVECTOR3* scalingCenter,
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
        if (rotationCenter)
            rot = translationOf(*rotationCenter, -1.0f) * rot * translationOf(*rotationCenter, 1.0f);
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

HRESULT D3DXMatrixDecompose(D3DXVECTOR3* outScale, D3DXQUATERNION* outRotation, D3DXVECTOR3* outTranslation,
                            const D3DXMATRIX* m) {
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
        *outScale = D3DXVECTOR3(static_cast<float>(scale[0]), static_cast<float>(scale[1]),
                                static_cast<float>(scale[2]));
    if (outTranslation) *outTranslation = D3DXVECTOR3(m->_41, m->_42, m->_43);
    if (outRotation) *outRotation = quaternionFromRows(frame);
    return ok ? D3D_OK : D3DERR_INVALIDCALL;
}

D3DXQUATERNION* D3DXQuaternionIdentity(D3DXQUATERNION* out) {
    *out = D3DXQUATERNION();
    return out;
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

D3DXQUATERNION* D3DXQuaternionMultiply(D3DXQUATERNION* out, const D3DXQUATERNION* a, const D3DXQUATERNION* b) {
    // Hamilton product p * q with p = b, q = a.
    const D3DXQUATERNION p = *b, q = *a;
    *out = D3DXQUATERNION(p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y,  //
                          p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x,  //
                          p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w,  //
                          p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z);
    return out;
}

D3DXQUATERNION* D3DXQuaternionSlerp(D3DXQUATERNION* out, const D3DXQUATERNION* a, const D3DXQUATERNION* b,
                                    float t) {
    const double ax = a->x, ay = a->y, az = a->z, aw = a->w;
    double bx = b->x, by = b->y, bz = b->z, bw = b->w;
    double cosine = ax * bx + ay * by + az * bz + aw * bw;
    if (cosine < 0.0) {
        cosine = -cosine;
        bx = -bx;
        by = -by;
        bz = -bz;
        bw = -bw;
    }
    double ka, kb;
    // In double precision the angle is accurate down to about 1e-8 rad; below
    // 1e-5 rad linear interpolation differs from the arc by less than 1e-10.
    if (cosine > 1.0 - 5e-11) {
        ka = 1.0 - t;
        kb = t;
    } else {
        const double angle = std::acos(cosine);
        const double inverseSine = 1.0 / std::sin(angle);
        ka = std::sin((1.0 - t) * angle) * inverseSine;
        kb = std::sin(t * angle) * inverseSine;
    }
    *out = D3DXQUATERNION(static_cast<float>(ka * ax + kb * bx), static_cast<float>(ka * ay + kb * by),
                          static_cast<float>(ka * az + kb * bz), static_cast<float>(ka * aw + kb * bw));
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

D3DXQUATERNION* D3DXQuaternionConjugate(D3DXQUATERNION* out, const D3DXQUATERNION* q) {
    *out = D3DXQUATERNION(-q->x, -q->y, -q->z, q->w);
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

float D3DXQuaternionDot(const D3DXQUATERNION* a, const D3DXQUATERNION* b) {
    return a->x * b->x + a->y * b->y + a->z * b->z + a->w * b->w;
}

float D3DXQuaternionLength(const D3DXQUATERNION* q) {
    const double x = q->x, y = q->y, z = q->z, w = q->w;
    return static_cast<float>(std::sqrt(x * x + y * y + z * z + w * w));
}

D3DXVECTOR3* D3DXVec3Lerp(D3DXVECTOR3* out, const D3DXVECTOR3* a, const D3DXVECTOR3* b, float t) {
    *out = D3DXVECTOR3(a->x + t * (b->x - a->x), a->y + t * (b->y - a->y), a->z + t * (b->z - a->z));
    return out;
}

float D3DXVec3Dot(const D3DXVECTOR3* a, const D3DXVECTOR3* b) { return a->x * b->x + a->y * b->y + a->z * b->z; }

D3DXVECTOR3* D3DXVec3Cross(D3DXVECTOR3* out, const D3DXVECTOR3* a, const D3DXVECTOR3* b) {
    *out = D3DXVECTOR3(a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x);
    return out;
}

float D3DXVec3Length(const D3DXVECTOR3* v) {
    return static_cast<float>(length3({v->x, v->y, v->z}));
}

D3DXVECTOR3* D3DXVec3Normalize(D3DXVECTOR3* out, const D3DXVECTOR3* v) {
    const Row3 d{v->x, v->y, v->z};
    const double len = length3(d);
    if (!(len > 0.0) || !std::isfinite(len)) {
        *out = D3DXVECTOR3();
        return out;
    }
    *out = D3DXVECTOR3(static_cast<float>(d[0] / len), static_cast<float>(d[1] / len),
                       static_cast<float>(d[2] / len));
    return out;
}

D3DXVECTOR4* D3DXVec3Transform(D3DXVECTOR4* out, const D3DXVECTOR3* v, const D3DXMATRIX* m) {
    const float x = v->x, y = v->y, z = v->z;
    *out = D3DXVECTOR4(x * m->_11 + y * m->_21 + z * m->_31 + m->_41, x * m->_12 + y * m->_22 + z * m->_32 + m->_42,
                       x * m->_13 + y * m->_23 + z * m->_33 + m->_43, x * m->_14 + y * m->_24 + z * m->_34 + m->_44);
    return out;
}

D3DXVECTOR3* D3DXVec3TransformCoord(D3DXVECTOR3* out, const D3DXVECTOR3* v, const D3DXMATRIX* m) {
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

D3DXVECTOR3* D3DXVec3TransformNormal(D3DXVECTOR3* out, const D3DXVECTOR3* v, const D3DXMATRIX* m) {
    const float x = v->x, y = v->y, z = v->z;
    *out = D3DXVECTOR3(x * m->_11 + y * m->_21 + z * m->_31, x * m->_12 + y * m->_22 + z * m->_32,
                       x * m->_13 + y * m->_23 + z * m->_33);
    return out;
}
