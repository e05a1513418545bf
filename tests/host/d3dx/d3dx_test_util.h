// Shared comparison helpers for the D3DX tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "host/d3dx/d3dx.h"

namespace d3dx_test {

// Compares D3DX matrices, vectors and quaternions within a tolerance, and builds rotations and
// transforms through the D3DX functions for tests to use as input. The comparisons return a gtest
// AssertionResult, so a mismatch prints the offending values. maxAbs supplies the magnitude by
// which matricesNear widens its tolerance; the allFinite overloads reject NaN and infinity.
inline float maxAbs(const D3DXMATRIX& m) {
    float r = 0.0f;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r = std::max(r, std::fabs(m.m[i][j]));
    return r;
}

inline bool allFinite(const D3DXMATRIX& m) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(m.m[i][j])) return false;
    return true;
}

inline bool allFinite(const D3DXQUATERNION& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

inline bool allFinite(const D3DXVECTOR3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Entry-wise agreement, relative to the larger matrix's magnitude (at least 1).
inline ::testing::AssertionResult matricesNear(const D3DXMATRIX& a, const D3DXMATRIX& b, float tol) {
    // With tol 1e-4 and a largest entry of 50 the limit is 0.005. maxAbs passes over NaN, so the
    // check below is a negated <=, which also fails on a NaN difference.
    const float limit = tol * std::max({1.0f, maxAbs(a), maxAbs(b)});
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!(std::fabs(a.m[i][j] - b.m[i][j]) <= limit))
                return ::testing::AssertionFailure()
                       << "entry [" << i << "][" << j << "]: " << a.m[i][j] << " vs " << b.m[i][j];
    return ::testing::AssertionSuccess();
}

// Equal as rotations: q and -q are accepted alike.
inline ::testing::AssertionResult sameRotation(const D3DXQUATERNION& a, const D3DXQUATERNION& b, float tol) {
    // For b = -a, plus is twice the largest component but minus is 0, so the smaller of the two
    // decides.
    const float plus =
        std::max({std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z), std::fabs(a.w - b.w)});
    const float minus =
        std::max({std::fabs(a.x + b.x), std::fabs(a.y + b.y), std::fabs(a.z + b.z), std::fabs(a.w + b.w)});
    if (std::min(plus, minus) <= tol) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs (" << b.x
                                         << ", " << b.y << ", " << b.z << ", " << b.w << ")";
}

// Only b scales the tolerance, so pass the expected value second: b = (0, 200, 0) with tol 1e-3
// allows 0.2 per component.
inline ::testing::AssertionResult vectorsNear(const D3DXVECTOR3& a, const D3DXVECTOR3& b, float tol) {
    const float limit = tol * std::max({1.0f, std::fabs(b.x), std::fabs(b.y), std::fabs(b.z)});
    if (std::fabs(a.x - b.x) <= limit && std::fabs(a.y - b.y) <= limit && std::fabs(a.z - b.z) <= limit)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", " << b.y
                                         << ", " << b.z << ")";
}

inline D3DXQUATERNION axisAngle(float x, float y, float z, float angle) {
    D3DXQUATERNION q;
    const D3DXVECTOR3 axis(x, y, z);
    D3DXQuaternionRotationAxis(&q, &axis, angle);
    return q;
}

inline D3DXMATRIX srt(const D3DXVECTOR3& s, const D3DXQUATERNION& q, const D3DXVECTOR3& t) {
    D3DXMATRIX m;
    // The null arguments leave out both centres and the scaling rotation: scale along the axes,
    // rotate about the origin, then translate.
    D3DXMatrixTransformation(&m, nullptr, nullptr, &s, nullptr, &q, &t);
    return m;
}

}  // namespace d3dx_test
