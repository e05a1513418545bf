// Builders and comparisons shared by the outside channel type tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "host/dx8/dx8.h"

namespace dx8test {

namespace tag = dx8::tag;

constexpr float kPi = 3.14159265358979f;

inline D3DXMATRIX Translation(float x, float y, float z) {
    D3DXMATRIX m;
    D3DXMatrixTranslation(&m, x, y, z);
    return m;
}

inline D3DXMATRIX RotationZ(float angle) {
    D3DXMATRIX m;
    D3DXMatrixRotationZ(&m, angle);
    return m;
}

inline D3DXQUATERNION QuatZ(float angle) {
    D3DXQUATERNION q;
    D3DXVECTOR3 axis(0, 0, 1);
    D3DXQuaternionRotationAxis(&q, &axis, angle);
    return q;
}

inline D3DXVECTOR3 Origin(const D3DXMATRIX& m) { return D3DXVECTOR3(m._41, m._42, m._43); }

inline void ExpectNear(const D3DXMATRIX& a, const D3DXMATRIX& b, float eps = 1e-5f) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(a.m[r][c], b.m[r][c], eps) << "element " << r << "," << c;
}

inline void ExpectNear(const D3DXVECTOR3& a, const D3DXVECTOR3& b, float eps = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

// Same rotation: q and -q count as equal.
inline void ExpectSameRotation(const D3DXQUATERNION& a, const D3DXQUATERNION& b, float eps = 1e-5f) {
    EXPECT_NEAR(std::fabs(D3DXQuaternionDot(&a, &b)), 1.0f, eps);
}

// A set of `bones` chained matrices, each with `keys` keys per track at
// every 192 ticks (one frame), rotating about z, scaling and moving.
inline void FillAnimated(Zyn_DX8_MatrixInterpolateSet& set, int bones, int keys) {
    for (int b = 0; b < bones; ++b) {
        dx8::MatrixTrack track;
        track.hasName = b % 7 != 3;  // some unnamed
        if (track.hasName) track.name = "Bone" + std::to_string(b);
        track.parent = b - 1;
        track.rest = Translation(1.0f, 0.0f, 0.25f * static_cast<float>(b));
        for (int k = 0; k < keys; ++k) {
            const auto tick = static_cast<std::uint32_t>(k) * dx8::kTicksPerFrame;
            const float f = static_cast<float>(k);
            track.rotationKeys.push_back({tick, QuatZ(0.05f * f + 0.01f * static_cast<float>(b))});
            track.scaleKeys.push_back({tick, D3DXVECTOR3(1.0f + 0.01f * f, 1.0f, 1.0f - 0.001f * f)});
            track.translationKeys.push_back({tick, D3DXVECTOR3(f, 0.5f * f, static_cast<float>(b))});
        }
        set.SetMatrixFrames(set.GetMatrixCount(), track);
    }
}

}  // namespace dx8test
