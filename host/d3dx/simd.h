// Four floats in one register and the rotation rows of a quaternion: the
// pieces the inline transformation (d3dx.h), the interpolate set's sampling
// and the blender's four-bone pose share; and the processor check their
// AVX2 builds are chosen by.
//
// Float4 and Int4 are GCC vector extensions (also understood by Clang):
// arithmetic is lane by lane, a scalar operand applies to every lane, a
// comparison gives -1 (true) or 0 per lane.
#pragma once

#include <cstdlib>

#include <bit>

namespace d3dx_simd {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int __attribute__((vector_size(16)));

// The upper 3x3 of the rotation matrix of q = (x, y, z, w), so that v * M
// rotates v by q (the quaternion used as given, not normalised). Real is
// float for one quaternion, or Float4 for four, one component per register.
template <class Real>
[[gnu::always_inline]] inline void QuaternionRows(Real x, Real y, Real z, Real w, Real (&m)[3][3]) {
    const Real xx = x * x, yy = y * y, zz = z * z;
    const Real xy = x * y, xz = x * z, yz = y * z;
    const Real wx = w * x, wy = w * y, wz = w * z;
    m[0][0] = 1.0f - 2.0f * (yy + zz);
    m[0][1] = 2.0f * (xy + wz);
    m[0][2] = 2.0f * (xz - wy);
    m[1][0] = 2.0f * (xy - wz);
    m[1][1] = 1.0f - 2.0f * (xx + zz);
    m[1][2] = 2.0f * (yz + wx);
    m[2][0] = 2.0f * (xz + wy);
    m[2][1] = 2.0f * (yz - wx);
    m[2][2] = 1.0f - 2.0f * (xx + yy);
}

// The same rows for one quaternion held in one register, each row scaled
// and written to one register, the fourth lane 0, and the translation with
// a fourth lane of 1 as the fourth row: scale * rotation * translation. With
// q2 = 2q, row 0 is (1 - y 2y - z 2z, x 2y + w 2z, x 2z - w 2y), rows 1 and
// 2 alike: each row is a constant plus two products of rearranged lanes with
// signs (the same values as above to a rounding or two).
[[gnu::always_inline]] inline void ScaledRotationRows(Float4 scale, Float4 q, Float4 translation, Float4 (&rows)[4]) {
    constexpr Int4 kXyz = {-1, -1, -1, 0};  // keeps the fourth column 0 whatever q holds
    const Float4 q2 = q + q;
    auto row = [](Float4 one, Float4 a, Float4 b, Float4 signA, Float4 signB, float k) {
        const Float4 r = (one + a * signA + b * signB) * k;
        return std::bit_cast<Float4>(std::bit_cast<Int4>(r) & kXyz);
    };
#define VELMORA_LANES(v, i, j, k) __builtin_shufflevector(v, v, i, j, k, 3)
    rows[0] = row(Float4{1, 0, 0, 0}, VELMORA_LANES(q, 1, 0, 0) * VELMORA_LANES(q2, 1, 1, 2),
                  VELMORA_LANES(q, 2, 3, 3) * VELMORA_LANES(q2, 2, 2, 1), Float4{-1, 1, 1, 0}, Float4{-1, 1, -1, 0},
                  scale[0]);
    rows[1] = row(Float4{0, 1, 0, 0}, VELMORA_LANES(q, 0, 0, 1) * VELMORA_LANES(q2, 1, 0, 2),
                  VELMORA_LANES(q, 3, 2, 3) * VELMORA_LANES(q2, 2, 2, 0), Float4{1, -1, 1, 0}, Float4{-1, -1, 1, 0},
                  scale[1]);
    rows[2] = row(Float4{0, 0, 1, 0}, VELMORA_LANES(q, 0, 1, 0) * VELMORA_LANES(q2, 2, 2, 0),
                  VELMORA_LANES(q, 3, 3, 1) * VELMORA_LANES(q2, 1, 0, 1), Float4{1, 1, -1, 0}, Float4{1, -1, -1, 0},
                  scale[2]);
#undef VELMORA_LANES
    rows[3] = translation;
}

// Four vectors of four lanes, turned into four vectors of one lane each.
[[gnu::always_inline]] inline void Transpose(Float4 (&v)[4]) {
    const Float4 t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5),
                 t1 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
    const Float4 t2 = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7),
                 t3 = __builtin_shufflevector(v[2], v[3], 2, 6, 3, 7);
    v[0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    v[1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
    v[2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
    v[3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

#if defined(__x86_64__)
// Whether this processor and system run AVX2 code. Hot loops are built
// twice, plain and with [[gnu::target("avx2")]] (three-operand encodings,
// fewer register copies), and pick by this. AVX2 brings no fused
// multiply-add, so both builds round every operation alike: the same values
// to the bit.
// A library asks once, when it is loaded (see UseAvx2). With the variable
// VELMORA_NO_AVX2 set in the environment the plain builds run everywhere,
// which is how the tests check them on a processor that has AVX2.
inline bool HasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && std::getenv("VELMORA_NO_AVX2") == nullptr;
}
#endif

}  // namespace d3dx_simd
