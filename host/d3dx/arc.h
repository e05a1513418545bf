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

using d3dx_simd::Float4;
inline Float4 ToFloat4(const D3DXQUATERNION& q) {
    Float4 v;
    std::memcpy(&v, &q, sizeof v);
    return v;
}
inline D3DXQUATERNION ToQuaternion(Float4 v) { return D3DXQUATERNION(v[0], v[1], v[2], v[3]); }

// The polynomials themselves live in d3dx.h (the inline slerp uses them).
using d3dx_detail::ArcSquared;
using d3dx_detail::kSincLimit;
using d3dx_detail::Sinc;

// The slerp weight s * sinc(s theta) / sinc(theta) for |s| <= 1, given
// theta^2 and 1 / sinc(theta).
inline float Weight(float s, float angle2, float inverseSinc) { return s * Sinc(s * s * angle2) * inverseSinc; }

}  // namespace d3dx_arc
