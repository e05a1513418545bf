// The previous pose evaluation, kept as the baseline of the benchmarks and as
// the oracle of the tests: slerp and decomposition in double precision, and
// interpolate set sampling that searches the keys and computes the factor in
// double on every call. Also a builder of random rigs shared by both.
//
// Header-only; include it from test and benchmark code only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/d3dx/d3dx.h"
#include "host/dx8/dx8.h"

namespace pose_reference {

namespace detail {

using Row3 = std::array<double, 3>;

inline double dot3(const Row3& a, const Row3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Right-handed order, x cross y = z; the cyclic product in orthonormalFrame relies on it to give a
// rotation and not a mirror.
inline Row3 cross3(const Row3& a, const Row3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Squares of float entries neither overflow nor vanish in a double: the largest, about 3.4e38,
// squares to about 1.2e77. A length of 0 therefore means a row of zeros.
inline double length3(const Row3& a) { return std::sqrt(dot3(a, a)); }
inline Row3 scaled3(const Row3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// Tests all 16 entries, so a NaN in the fourth column also rejects the matrix, although Decompose
// reads nothing else from that column.
inline bool allFinite(const D3DXMATRIX& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m.m[r][c])) return false;
    return true;
}

// Expects the rows of a proper rotation and returns a unit quaternion with w >= 0. 1 + trace
// equals 4w^2, and the other radicands equal 4x^2, 4y^2 and 4z^2. The comparisons pick the largest
// component, so the divisor s is never small. A half turn about x, with diagonal (1, -1, -1), has
// trace -1, takes the second branch with s = 4 and gives x = 1, w = 0.
inline D3DXQUATERNION quaternionFromRows(const double r[3][3]) {
    const double trace = r[0][0] + r[1][1] + r[2][2];
    double x, y, z, w;
    if (trace >= r[0][0] && trace >= r[1][1] && trace >= r[2][2]) {
        // For a rotation the chosen radicand is at least 1, because the four squares sum to 1. The
        // clamp and the test of s matter only for rows that are not quite a rotation.
        const double s = 2.0 * std::sqrt(std::max(1.0 + trace, 0.0));
        w = 0.25 * s;
        const double k = s > 0.0 ? 1.0 / s : 0.0;
        x = (r[1][2] - r[2][1]) * k;
        y = (r[2][0] - r[0][2]) * k;
        z = (r[0][1] - r[1][0]) * k;
    } else if (r[0][0] >= r[1][1] && r[0][0] >= r[2][2]) {
        const double s = 2.0 * std::sqrt(std::max(1.0 + r[0][0] - r[1][1] - r[2][2], 0.0));
        x = 0.25 * s;
        const double k = s > 0.0 ? 1.0 / s : 0.0;
        w = (r[1][2] - r[2][1]) * k;
        y = (r[0][1] + r[1][0]) * k;
        z = (r[0][2] + r[2][0]) * k;
    } else if (r[1][1] >= r[2][2]) {
        const double s = 2.0 * std::sqrt(std::max(1.0 - r[0][0] + r[1][1] - r[2][2], 0.0));
        y = 0.25 * s;
        const double k = s > 0.0 ? 1.0 / s : 0.0;
        w = (r[2][0] - r[0][2]) * k;
        x = (r[0][1] + r[1][0]) * k;
        z = (r[1][2] + r[2][1]) * k;
    } else {
        const double s = 2.0 * std::sqrt(std::max(1.0 - r[0][0] - r[1][1] + r[2][2], 0.0));
        z = 0.25 * s;
        const double k = s > 0.0 ? 1.0 / s : 0.0;
        w = (r[0][1] - r[1][0]) * k;
        x = (r[0][2] + r[2][0]) * k;
        y = (r[1][2] + r[2][1]) * k;
    }
    const double len = std::sqrt(x * x + y * y + z * z + w * w);
    // NaN fails len > 0, so the negated test catches it together with zero.
    if (!(len > 0.0) || !std::isfinite(len)) return {};
    // q and -q are the same rotation; turning the sign so that w is not negative makes results
    // comparable.
    const double k = (w < 0.0 ? -1.0 : 1.0) / len;
    return {static_cast<float>(x * k), static_cast<float>(y * k), static_cast<float>(z * k), static_cast<float>(w * k)};
}

// Needs a unit vector. Its smallest component is at most 0.577 in size, so the cross product with
// that axis is at least 0.816 long and the division holds. For (0, 0, 1) the tie goes to x and the
// result is (0, 1, 0).
inline Row3 anyPerpendicular(const Row3& a) {
    int least = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(a[i]) < std::fabs(a[least])) least = i;
    Row3 axis{0.0, 0.0, 0.0};
    axis[least] = 1.0;
    const Row3 p = cross3(a, axis);
    return scaled3(p, 1.0 / length3(p));
}

// Completes up to three rows to a right-handed orthonormal frame. The first usable row keeps its
// direction, the next one not parallel to it is made perpendicular, and the last axis is their
// cross product. A mirror in the input is therefore lost here, which is why Decompose folds it
// into the scale first.
inline void orthonormalFrame(const Row3 rows[3], const bool usable[3], double frame[3][3]) {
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
            // Relative to the row's own length, so small scales are not mistaken for parallel
            // rows. A parallel row is passed over and the loop tries the next: if rows 0 and 1
            // coincide, row 2 becomes the second axis.
            if (len > 0.5e-6 * length3(v)) {
                second = i;
                f2 = scaled3(residual, 1.0 / len);
            }
        }
    }
    // Stays the identity when no row is usable.
    Row3 axes[3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    if (first >= 0) {
        if (second < 0) {
            second = (first + 1) % 3;
            f2 = anyPerpendicular(f1);
        }
        axes[first] = f1;
        axes[second] = f2;
        // The indices sum to 3, so this is the one left over. Taking the next two in cyclic order
        // keeps the frame right-handed whichever were found: with first = 0 and second = 2, axis 1
        // is axis 2 cross axis 0.
        const int third = 3 - first - second;
        axes[third] = cross3(axes[(third + 1) % 3], axes[(third + 2) % 3]);
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) frame[r][c] = axes[r][c];
}

}  // namespace detail

// Slerp in double precision: acos of the (shorter-arc) cosine, three sines
// and a division; linear below 1e-5 rad.
inline D3DXQUATERNION* Slerp(D3DXQUATERNION* out, const D3DXQUATERNION* a, const D3DXQUATERNION* b, float t) {
    // Both inputs are copied before the result is written, so out may point to a or b.
    const double ax = a->x, ay = a->y, az = a->z, aw = a->w;
    double bx = b->x, by = b->y, bz = b->z, bw = b->w;
    double cosine = ax * bx + ay * by + az * bz + aw * bw;
    // Negating b keeps its rotation but takes the shorter way round: a cosine of -0.5, 120 degrees
    // apart, becomes 0.5, 60 degrees apart.
    if (cosine < 0.0) {
        cosine = -cosine;
        bx = -bx;
        by = -by;
        bz = -bz;
        bw = -bw;
    }
    double ka, kb;
    // cos(1e-5) is about 1 - 5e-11. This branch also takes cosines that float rounding has pushed
    // above 1, for which acos would return NaN.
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

// Slerp with every step in double and no rounding to float: the "true" slerp
// the single-precision one is measured against.
inline std::array<double, 4> ExactSlerp(const D3DXQUATERNION& a, const D3DXQUATERNION& b, double t) {
    double bq[4] = {b.x, b.y, b.z, b.w};
    const double aq[4] = {a.x, a.y, a.z, a.w};
    double c = aq[0] * bq[0] + aq[1] * bq[1] + aq[2] * bq[2] + aq[3] * bq[3];
    if (c < 0.0) {
        c = -c;
        for (double& v : bq) v = -v;
    }
    double ka = 1.0 - t, kb = t;
    // The angle from the chord, accurate for every angle (acos loses it near 0).
    double chord = 0.0, sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        chord += (bq[i] - aq[i]) * (bq[i] - aq[i]);
        sum += (bq[i] + aq[i]) * (bq[i] + aq[i]);
    }
    // For unit quaternions the difference is 2 sin(angle / 2) long and the sum 2 cos(angle / 2),
    // so the atan2 gives half the angle.
    const double angle = 2.0 * std::atan2(std::sqrt(chord), std::sqrt(sum));
    // Equal inputs have angle 0 and would divide 0 by 0; they keep the linear weights.
    if (angle > 0.0) {
        ka = std::sin((1.0 - t) * angle) / std::sin(angle);
        kb = std::sin(t * angle) / std::sin(angle);
    }
    return {ka * aq[0] + kb * bq[0], ka * aq[1] + kb * bq[1], ka * aq[2] + kb * bq[2], ka * aq[3] + kb * bq[3]};
}

// Decomposition in double precision: row lengths, a mirror folded into the
// x scale, Gram-Schmidt on the rows, quaternion from the orthonormal frame.
inline HRESULT Decompose(D3DXVECTOR3* outScale, D3DXQUATERNION* outRotation, D3DXVECTOR3* outTranslation,
                         const D3DXMATRIX* m) {
    using namespace detail;
    // Each output pointer may be null, here and below.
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
        const double det = dot3(rows[0], cross3(rows[1], rows[2]));
        // Dividing by the lengths leaves the determinant of the unit rows, so the flatness test
        // does not depend on size: a uniform scale of 0.001 has det 1e-9 but volume 1.
        const double volume = det / (scale[0] * scale[1] * scale[2]);
        if (std::fabs(volume) < 1e-6) {
            ok = false;
        } else if (volume < 0.0) {
            // Negating both the scale and its row leaves their product unchanged and makes the
            // rows a proper rotation. The matrix diag(1, -1, 1) becomes scale (-1, 1, 1) with a
            // half turn about z.
            scale[0] = -scale[0];
            rows[0] = scaled3(rows[0], -1.0);
        }
    }
    double frame[3][3];
    // Built even when the caller wants no rotation.
    orthonormalFrame(rows, usable, frame);
    if (outScale)
        *outScale =
            D3DXVECTOR3(static_cast<float>(scale[0]), static_cast<float>(scale[1]), static_cast<float>(scale[2]));
    if (outTranslation) *outTranslation = D3DXVECTOR3(m->_41, m->_42, m->_43);
    if (outRotation) *outRotation = quaternionFromRows(frame);
    // A flat or zero-row matrix reports failure only after the outputs are filled with its row
    // lengths, translation and a completed rotation; the Sampler constructor depends on that.
    return ok ? D3D_OK : D3DERR_INVALIDCALL;
}

// The previous GetMatrixFromTime of an interpolate set, reading its tracks
// and settings: every call searches from the last key interval and computes
// the factor in double; rotations by the double slerp above (or normalised
// linear interpolation), scale and translation linear, rest values for
// tracks without keys, scale * rotation * translation.
class Sampler {
    // Needs at least one key, sorted by tick. Outside the key range the end values hold; inside,
    // mix gets the two neighbours and a factor from 0 to 1. The cursor remembers the interval
    // between calls, and changes only the cost, not the value.
    template <class Key, class Mix>
    static auto Sample(const std::vector<Key>& keys, double tick, std::uint32_t& cursor, Mix mix) {
        const std::size_t n = keys.size();
        if (tick <= keys.front().tick) {
            cursor = 0;
            return keys.front().value;
        }
        if (tick >= keys.back().tick) {
            cursor = static_cast<std::uint32_t>(n - 1);
            return keys.back().value;
        }
        // The bound is tested first, so a cursor left on the last key simply fails. Both
        // comparisons together demand different ticks, so the chosen interval never has zero
        // length, even among duplicate keys.
        auto inside = [&](std::size_t i) { return i + 1 < n && keys[i].tick <= tick && tick < keys[i + 1].tick; };
        std::size_t i = cursor;
        if (!inside(i)) {
            // Forward playback usually moves on by one interval, which this finds without the
            // binary search.
            if (inside(i + 1)) {
                ++i;
            } else {
                // The first key later than tick ends the interval. The early returns guarantee
                // that it is neither the first key nor the end. With keys at 0, 100 and 200 and
                // tick 150 it is key 2, so i = 1 and the factor is 0.5.
                auto it =
                    std::upper_bound(keys.begin(), keys.end(), tick, [](double t, const Key& k) { return t < k.tick; });
                i = static_cast<std::size_t>(it - keys.begin()) - 1;
            }
        }
        cursor = static_cast<std::uint32_t>(i);
        const Key& a = keys[i];
        const Key& b = keys[i + 1];
        const float t = static_cast<float>((tick - a.tick) / (static_cast<double>(b.tick) - a.tick));
        return mix(a.value, b.value, t);
    }

    static D3DXVECTOR3 Lerp(const D3DXVECTOR3& a, const D3DXVECTOR3& b, float t) {
        return D3DXVECTOR3(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z));
    }
    static D3DXQUATERNION SlerpValue(const D3DXQUATERNION& a, const D3DXQUATERNION& b, float t) {
        D3DXQUATERNION r;
        Slerp(&r, &a, &b, t);
        return r;
    }
    // Follows the chord instead of the arc, so it agrees with the slerp at both ends but turns at
    // an uneven rate between them. The sign picks the shorter arc, and normalising restores the
    // length the chord loses.
    static D3DXQUATERNION Nlerp(const D3DXQUATERNION& a, const D3DXQUATERNION& b, float t) {
        const float sign = D3DXQuaternionDot(&a, &b) < 0.0f ? -1.0f : 1.0f;
        D3DXQUATERNION r(a.x + t * (sign * b.x - a.x), a.y + t * (sign * b.y - a.y), a.z + t * (sign * b.z - a.z),
                         a.w + t * (sign * b.w - a.w));
        D3DXQuaternionNormalize(&r, &r);
        return r;
    }

public:
    // Keeps a reference, so the set must outlive the sampler. The two settings and the rest poses
    // are read once, here; the keys are read from the set on each call. Later changes to the
    // settings or rest matrices go unnoticed, and the track count must not shrink.
    explicit Sampler(Zyn_DX8_MatrixInterpolateSet& set)
        : set_(set), linear_(set.GetUseLinearCalculation()), noMovement_(set.GetMatrixNoMovement()) {
        for (const dx8::MatrixTrack& track : set.GetTracks()) {
            State s;
            Decompose(&s.restScale, &s.restRotation, &s.restTranslation, &track.rest);
            s.current = s.restRotation;
            state_.push_back(s);
        }
    }

    // An index out of range returns the set's dummy matrix and leaves the remembered rotations
    // alone.
    D3DXMATRIX GetMatrixFromTime(float frame, int i) {
        if (i < 0 || i >= static_cast<int>(state_.size())) return set_.GetDummyMatrix();
        const dx8::MatrixTrack& track = set_.GetTracks()[static_cast<std::size_t>(i)];
        State& state = state_[static_cast<std::size_t>(i)];
        // A NaN tick would fail both range tests in Sample and run the search off the end of the
        // keys, so it counts as frame 0.
        const double tick = std::isnan(frame) ? 0.0 : static_cast<double>(frame) * dx8::kTicksPerFrame;
        D3DXQUATERNION rotation = state.restRotation;
        if (!track.rotationKeys.empty())
            rotation = linear_ ? Sample(track.rotationKeys, tick, state.rotationCursor, Nlerp)
                               : Sample(track.rotationKeys, tick, state.rotationCursor, SlerpValue);
        D3DXVECTOR3 scale = state.restScale;
        if (!track.scaleKeys.empty()) scale = Sample(track.scaleKeys, tick, state.scaleCursor, Lerp);
        D3DXVECTOR3 translation = state.restTranslation;
        // With movement off, only tracks without a parent stay at their rest translation; their
        // children still follow their keys.
        if (!track.translationKeys.empty() && !(noMovement_ && track.parent < 0))
            translation = Sample(track.translationKeys, tick, state.translationCursor, Lerp);
        // Kept so that a caller can fetch the rotation behind the matrix without decomposing it
        // again.
        state.current = rotation;
        D3DXMATRIX out;
        D3DXMatrixTransformation(&out, nullptr, nullptr, &scale, nullptr, &rotation, &translation);
        return out;
    }

    // The rotation of the last GetMatrixFromTime for this track, or the rest rotation before the
    // first. Unlike that method it does not check i, which must be a valid track index.
    D3DXQUATERNION GetCurrentSlerpQuaterion(int i) const { return state_[static_cast<std::size_t>(i)].current; }

private:
    // One per track. Each key list has its own cursor, as their ticks need not coincide.
    struct State {
        D3DXVECTOR3 restScale{1, 1, 1};
        D3DXQUATERNION restRotation;
        D3DXVECTOR3 restTranslation;
        D3DXQUATERNION current;
        std::uint32_t rotationCursor = 0, scaleCursor = 0, translationCursor = 0;
    };

    Zyn_DX8_MatrixInterpolateSet& set_;
    bool linear_, noMovement_;
    std::vector<State> state_;
};

// A random rig: `bones` chained matrices, each with `keys` rotation, scale
// and translation keys spread evenly over `seconds` (so key intervals are not
// whole frames). Rotations wander by up to `maxStep` radians between keys;
// some keys carry the sign-flipped quaternion, as exporters write them.
inline void FillRandomRig(Zyn_DX8_MatrixInterpolateSet& set, int bones, int keys, double seconds, unsigned seed,
                          float maxStep = 0.6f) {
    // A fixed seed repeats the same rig within one build. Argument evaluation order is
    // unspecified, so another compiler may deal the numbers out differently.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const double span = seconds * dx8::kTicksPerSecond;
    for (int b = 0; b < bones; ++b) {
        dx8::MatrixTrack track;
        track.hasName = true;
        track.name = "Bone" + std::to_string(b);
        // Bone 0 gets -1 and is the root, the one the no-movement setting applies to.
        track.parent = b - 1;
        D3DXQUATERNION q(u(rng), u(rng), u(rng), u(rng));
        D3DXQuaternionNormalize(&q, &q);
        D3DXVECTOR3 s(1.0f + 0.3f * u(rng), 1.0f + 0.3f * u(rng), 1.0f + 0.3f * u(rng));
        D3DXVECTOR3 p(5 * u(rng), 5 * u(rng), 5 * u(rng));
        for (int k = 0; k < keys; ++k) {
            // The first key falls on 0 and the last on the full span; a span of 1000 ticks with 4
            // keys gives 0, 333, 667 and 1000. The max avoids dividing by zero for a single key.
            const auto tick = static_cast<std::uint32_t>(std::lround(span * k / std::max(keys - 1, 1)));
            const D3DXVECTOR3 axis(u(rng), u(rng), u(rng));
            D3DXQUATERNION step;
            D3DXQuaternionRotationAxis(&step, &axis, maxStep * u(rng));
            D3DXQuaternionMultiply(&q, &q, &step);
            D3DXQuaternionNormalize(&q, &q);
            // Keys 3, 8, 13 and so on are negated only in storage; q carries on unflipped. The
            // intervals on either side of such a key exercise the shorter-arc test.
            const D3DXQUATERNION stored = k % 5 == 3 ? D3DXQUATERNION(-q.x, -q.y, -q.z, -q.w) : q;
            track.rotationKeys.push_back({tick, stored});
            s = D3DXVECTOR3(s.x + 0.05f * u(rng), s.y + 0.05f * u(rng), s.z + 0.05f * u(rng));
            track.scaleKeys.push_back({tick, s});
            p = D3DXVECTOR3(p.x + 0.5f * u(rng), p.y + 0.5f * u(rng), p.z + 0.5f * u(rng));
            track.translationKeys.push_back({tick, p});
        }
        // Samplers size their state when constructed, so make them after the rig is filled.
        set.SetMatrixFrames(b, track);
    }
}

}  // namespace pose_reference
