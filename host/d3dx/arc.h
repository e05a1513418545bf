// Single-precision building blocks of spherical interpolation, shared by
// D3DXQuaternionSlerp and the interpolate set's key sampling (not installed).
//
// Slerp from a to b (a . b = c >= 0, angle theta = acos c in [0, pi/2]) has
// the weights sin((1 - t) theta) / sin theta and sin(t theta) / sin theta.
// Written with sinc(x) = sin(x) / x, a weight is
//     w(s) = s * sinc(s theta) / sinc(theta),
// which needs no trigonometry, no special case at theta = 0 (both sincs are
// 1 there, so w(s) = s: linear interpolation) and divides only by
// sinc(theta) >= 2 / pi. Both helpers below work on squared angles, so no
// square root is taken either.
//
// Accuracy (float evaluation included):
//   - ArcSquared: relative error below 1e-7 over c in [0, 1] (the polynomial
//     alone: 3.1e-8).
//   - Sinc: absolute error below 1e-7 for x^2 in [0, (pi/2)^2] (truncation
//     below 4.3e-10).
// A weight's sensitivity to theta^2 is below 0.1, so the weights are exact to
// a few float roundings; the slerp result is within 3e-7 of the exact slerp
// of the same inputs for t in [0, 1] (measured by the tests).
#pragma once

#include <cstring>

#include "host/d3dx/d3dx.h"

namespace d3dx_arc {

// Four floats in one register (GCC vector extensions, also understood by
// Clang); arithmetic is lane by lane, a scalar operand applies to every lane.
using Float4 = float __attribute__((vector_size(16)));
inline Float4 ToFloat4(const D3DXQUATERNION& q) {
    Float4 v;
    std::memcpy(&v, &q, sizeof v);
    return v;
}
inline D3DXQUATERNION ToQuaternion(Float4 v) { return D3DXQUATERNION(v[0], v[1], v[2], v[3]); }

// (pi / 2)^2: the largest squared argument Sinc is accurate for.
inline constexpr float kSincLimit = 2.4674011f;

// theta^2 for theta = acos(c), c in [0, 1]. acos c = sqrt(1 - c) * P(c) with
// P of degree 7 (absolute error of acos below 2.2e-8 on [0, 1]), so
// theta^2 = (1 - c) * P(c)^2. 1 - c is exact for c >= 0.5, which keeps the
// relative accuracy for small angles as far as c itself allows.
inline float ArcSquared(float c) {
    const float c2 = c * c;
    const float c4 = c2 * c2;
    // Estrin's scheme: four independent pairs.
    const float p01 = 1.5707963050f - 0.2145988016f * c;
    const float p23 = 0.0889789874f - 0.0501743046f * c;
    const float p45 = 0.0308918810f - 0.0170881256f * c;
    const float p67 = 0.0066700901f - 0.0012624911f * c;
    const float p = (p01 + p23 * c2) + (p45 + p67 * c2) * c4;
    return (1.0f - c) * p * p;
}

// sin(x) / x as a function of u = x^2, for u in [0, kSincLimit]: the Taylor
// series to u^6 (alternating with decreasing terms, so the error is below the
// first term left out, u^7 / 15! < 4.3e-10). Also for vectors of floats
// (GCC vector extensions), lane by lane.
template <class Real>
inline Real Sinc(Real u) {
    // The coefficients as Real, so that vectors take them whole from memory.
    const Real k0 = Real{} + 1.0f, k1 = Real{} - 1.0f / 6.0f, k2 = Real{} + 1.0f / 120.0f,
               k3 = Real{} - 1.0f / 5040.0f, k4 = Real{} + 1.0f / 362880.0f, k5 = Real{} - 1.0f / 39916800.0f,
               k6 = Real{} + 1.0f / 6227020800.0f;
    const Real u2 = u * u;
    const Real u4 = u2 * u2;
    const Real low = (k0 + k1 * u) + (k2 + k3 * u) * u2;
    const Real high = (k4 + k5 * u) + k6 * u2;
    return low + high * u4;
}

// The slerp weight s * sinc(s theta) / sinc(theta) for |s| <= 1, given
// theta^2 and 1 / sinc(theta).
inline float Weight(float s, float angle2, float inverseSinc) {
    return s * Sinc(s * s * angle2) * inverseSinc;
}

}  // namespace d3dx_arc
