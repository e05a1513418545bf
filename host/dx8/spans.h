// The interpolate set's sampling tables, read where they are: by the set's
// own sampling (dx8.cpp) and by readers that keep the span a matrix is in
// from one frame to the next (the blender's pose), which then sample it with
// the same operations as the set. Internal: not installed, nothing exported.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "host/d3dx/arc.h"
#include "host/d3dx/simd.h"
#include "host/dx8/dx8.h"

namespace dx8::spans {

// The frame in whole ticks, rounded down: for a key's (whole) tick k,
// 192 f >= k exactly when this is >= k, and 192 f < k when it is < k. Held
// within [-1, 2^32], where every key tick lies.
inline std::int64_t WholeTicks(float f) {
    const double ticks = std::floor(static_cast<double>(f) * dx8::kTicksPerFrame);  // the product is exact
    return static_cast<std::int64_t>(std::clamp(ticks, -1.0, 4294967296.0));
}

// Whether span p of these keys covers `ticks` (WholeTicks of the frame).
template <class Key>
inline bool Covers(const std::vector<Key>& keys, std::size_t p, std::int64_t ticks) {
    return (p == 0 || ticks >= std::int64_t{keys[p - 1].tick}) &&
           (p == keys.size() || ticks < std::int64_t{keys[p].tick});
}

// The span that covers `ticks`, when span `at` does not: the one after it
// (a playing motion moves on by one) or the one a binary search finds (the
// number of keys at or before the time).
template <class Key>
[[gnu::noinline]] std::uint32_t Relocate(const std::vector<Key>& keys, std::int64_t ticks, std::uint32_t at) {
    if (at < keys.size() && Covers(keys, at + 1, ticks)) return at + 1;
    const auto end =
        std::partition_point(keys.begin(), keys.end(), [ticks](const Key& k) { return std::int64_t{k.tick} <= ticks; });
    return static_cast<std::uint32_t>(end - keys.begin());
}

// The span of these keys that covers `ticks`, starting from the reader's `at`.
template <class Key>
inline std::uint32_t Locate(const std::vector<Key>& keys, std::int64_t ticks, std::uint32_t& at) {
    // A cursor from before the tables were rebuilt may point past their end.
    if (at <= keys.size() && Covers(keys, at, ticks)) [[likely]]
        return at;
    at = Relocate(keys, ticks, std::min<std::uint32_t>(at, static_cast<std::uint32_t>(keys.size())));
    return at;
}

// Locate for a reader that moves forward: the next span is tried inline
// before the search (the same span as Locate finds).
template <class Key>
[[gnu::always_inline]] inline std::uint32_t LocateForward(const std::vector<Key>& keys, std::int64_t ticks,
                                                          std::uint32_t& at) {
    const std::size_t n = keys.size();
    if (at <= n && Covers(keys, at, ticks)) [[likely]]
        return at;
    if (at < n && Covers(keys, at + 1, ticks)) [[likely]]
        return ++at;
    at = Relocate(keys, ticks, std::min<std::uint32_t>(at, static_cast<std::uint32_t>(n)));
    return at;
}

// The same for the keys a played matrix holds itself (evenly spaced: key k
// at tick first + k * step, see Zyn_DX8_MatrixInterpolateSet::PlayedKeys).
template <class Played>
inline std::int64_t PlayedTick(const Played& played, std::size_t k) {
    return std::int64_t{played.firstTick} + static_cast<std::int64_t>(k) * played.step;
}
template <class Played>
inline bool PlayedCovers(const Played& played, std::size_t p, std::int64_t ticks) {
    return (p == 0 || ticks >= PlayedTick(played, p - 1)) && (p == played.count || ticks < PlayedTick(played, p));
}
template <class Played>
[[gnu::noinline]] std::uint32_t RelocatePlayed(const Played& played, std::int64_t ticks) {
    const std::int64_t n = std::int64_t{played.count};
    if (ticks < std::int64_t{played.firstTick}) return 0;
    if (played.step == 0) return static_cast<std::uint32_t>(n);  // a single key
    return static_cast<std::uint32_t>(std::min(n, (ticks - played.firstTick) / played.step + 1));
}
template <class Played>
[[gnu::always_inline]] inline std::uint32_t LocatePlayed(const Played& played, std::int64_t ticks, std::uint32_t& at) {
    const std::size_t n = played.count;
    if (at <= n && PlayedCovers(played, at, ticks)) [[likely]]
        return at;
    if (at < n && PlayedCovers(played, at + 1, ticks)) [[likely]]
        return ++at;
    at = RelocatePlayed(played, ticks);
    return at;
}

// 1 / sinc of a span's arc from its (signed) squared angle, as the span
// tables compute it.
inline float InverseSinc(float angle2) { return 1.0f / d3dx_arc::Sinc(std::fabs(angle2)); }

// The factor t = (f - origin) * rate - bias of a span.
struct Factor {
    float origin = 0.0f, rate = 0.0f, bias = 0.0f;
};
// Span p of a played matrix: outside the keys 0, 0, 0; between keys the
// start frame (a whole frame, exact in float), the spacing's rate and no bias
// (the start splits exactly).
template <class Played>
inline Factor PlayedFactor(const Played& played, std::size_t p) {
    if (p == 0 || p == played.count) return Factor{};
    const std::uint32_t frame = (played.firstTick + static_cast<std::uint32_t>(p - 1) * played.step) / kTicksPerFrame;
    return Factor{static_cast<float>(frame), played.rate, 0.0f};
}

// The two keys span p interpolates between (one twice outside the keys).
inline std::size_t EarlierKey(std::size_t p) { return p == 0 ? 0 : p - 1; }
inline std::size_t LaterKey(std::size_t p, std::size_t n) { return p == n ? n - 1 : p; }

// NaN counts as frame 0, infinities as the largest finite frames.
inline float SampleFrame(float frame) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    return std::isnan(frame) ? 0.0f : std::clamp(frame, -kLargest, kLargest);
}

}  // namespace dx8::spans

namespace dx8 {

// One matrix between two keys (of each track): over the whole ticks
// [from, to) of the frame its parts are, for the three factors
// t[k] = (f - origin[k]) * rate[k] - bias[k] (rotation, scale, translation),
//   rotation:    slerp from rotationA to rotationB (already on the shorter
//                arc) by t[0], with angle2 (theta^2) and 1 / sinc(theta),
//   scale:       scaleA + t[1] * scaleDelta,
//   translation: translationA + t[2] * translationDelta,
// the operations GetMatrixFromTime and SampleMatrices sample with (slerp
// sets only; with linear calculation the rotation is interpolated otherwise).
// Four floats to a row, so that four matrices' spans turn into their
// components with one transpose per row; the fourth lanes of the factor rows
// hold angle2 and 1 / sinc, those of the scale and translation rows 0.
struct MatrixSpan {
    enum Row { kOrigin, kRate, kBias, kRotationA, kRotationB, kScaleA, kScaleDelta, kTranslationA, kTranslationDelta };
    static constexpr int kRows = 9;
    std::int64_t from = 0, to = 0;
    d3dx_simd::Float4 rows[kRows];
};

struct SpanReader {
    // Builds the tables when the tracks changed since they were built.
    static void Prepare(Zyn_DX8_MatrixInterpolateSet& set) { set.EnsureEvalState(); }
    static bool Linear(const Zyn_DX8_MatrixInterpolateSet& set) { return set.useLinear_; }

    // The span of matrix i (below the matrix count; tables prepared) that
    // covers `ticks` (spans::WholeTicks of the frame), found from the reader's
    // cursor.
    static void Find(const Zyn_DX8_MatrixInterpolateSet& set, std::size_t i, std::int64_t ticks,
                     SampleCursor& cursor, MatrixSpan& out) {
        using d3dx_simd::Float4;
        const auto& state = set.eval_[i];
        const MatrixTrack& track = set.tracks_[i];
        out.from = std::numeric_limits<std::int64_t>::min();
        out.to = std::numeric_limits<std::int64_t>::max();
        if (state.played) {
            FindPlayed(set, state, track, ticks, cursor, out);
            return;
        }
        const auto& keys = track.rotationKeys;
        const std::size_t p = spans::LocateForward(keys, ticks, cursor.rotation);
        Narrow(keys, p, out);
        const Zyn_DX8_MatrixInterpolateSet::RotationSpan none;  // the one span of a track without keys
        const auto& r = keys.empty() ? none : state.rotations[p];
        Float4* rows = out.rows;
        if (keys.empty()) {
            rows[MatrixSpan::kRotationA] = rows[MatrixSpan::kRotationB] = ToFloat4(state.restRotation);
        } else {
            rows[MatrixSpan::kRotationA] = ToFloat4(keys[spans::EarlierKey(p)].value);
            const Float4 b = ToFloat4(keys[spans::LaterKey(p, keys.size())].value);
            rows[MatrixSpan::kRotationB] = std::signbit(r.angle2) ? -b : b;
        }
        std::size_t ps = p, pm = p;
        const Zyn_DX8_MatrixInterpolateSet::Span* scaleSpan = &r;
        const Zyn_DX8_MatrixInterpolateSet::Span* translationSpan = &r;
        if (!state.sharedKeyTimes) {
            ps = spans::LocateForward(track.scaleKeys, ticks, cursor.scale);
            pm = spans::LocateForward(track.translationKeys, ticks, cursor.translation);
            Narrow(track.scaleKeys, ps, out);
            Narrow(track.translationKeys, pm, out);
            scaleSpan = &state.scaleTranslationSpans->scales[ps];
            translationSpan = &state.scaleTranslationSpans->translations[pm];
        }
        rows[MatrixSpan::kOrigin] = Float4{r.origin, scaleSpan->origin, translationSpan->origin, std::fabs(r.angle2)};
        rows[MatrixSpan::kRate] = Float4{r.rate, scaleSpan->rate, translationSpan->rate, r.inverseSinc};
        rows[MatrixSpan::kBias] = Float4{r.bias, scaleSpan->bias, translationSpan->bias, 0.0f};
        Ends(track.scaleKeys, ps, state.restScale, rows[MatrixSpan::kScaleA], rows[MatrixSpan::kScaleDelta]);
        const bool still = set.noMovement_ && track.parent < 0;  // roots keep their rest translation
        Ends(track.translationKeys, still ? ~std::size_t{0} : pm, state.restTranslation,
             rows[MatrixSpan::kTranslationA], rows[MatrixSpan::kTranslationDelta]);
    }

private:
    // Find for a matrix that holds its keys itself.
    template <class State>
    static void FindPlayed(const Zyn_DX8_MatrixInterpolateSet& set, const State& state, const MatrixTrack& track,
                           std::int64_t ticks, SampleCursor& cursor, MatrixSpan& out) {
        using d3dx_simd::Float4;
        const auto& played = state.played;
        const std::size_t n = played.count;
        const std::size_t p = spans::LocatePlayed(played, ticks, cursor.rotation);
        if (p > 0) out.from = spans::PlayedTick(played, p - 1);
        if (p < n) out.to = spans::PlayedTick(played, p);
        const auto& from = played.keys[spans::EarlierKey(p)];
        const auto& to = played.keys[spans::LaterKey(p, n)];
        const bool inside = p != 0 && p != n;
        const float angle2 = inside ? to.angle2 : 0.0f;
        const float inverseSinc = inside ? spans::InverseSinc(angle2) : 1.0f;
        Float4* rows = out.rows;
        rows[MatrixSpan::kRotationA] = ToFloat4(from.rotation);
        const Float4 b = ToFloat4(to.rotation);
        rows[MatrixSpan::kRotationB] = std::signbit(angle2) ? -b : b;
        const spans::Factor f = spans::PlayedFactor(played, p);
        rows[MatrixSpan::kOrigin] = Float4{f.origin, f.origin, f.origin, std::fabs(angle2)};
        rows[MatrixSpan::kRate] = Float4{f.rate, f.rate, f.rate, inverseSinc};
        rows[MatrixSpan::kBias] = Float4{f.bias, f.bias, f.bias, 0.0f};
        auto ends = [](bool keyed, const void* a, const void* b, const D3DXVECTOR3& rest, Float4& start,
                       Float4& delta) {
            if (!keyed) {
                start = Float4{rest.x, rest.y, rest.z, 0.0f};
                delta = start - start;
                return;
            }
            Float4 va, vb;
            std::memcpy(&va, a, sizeof va);
            std::memcpy(&vb, b, sizeof vb);
            start = Xyz(va);
            delta = Xyz(vb) - start;
        };
        ends(played.scale, &from.angle2, &to.angle2, state.restScale, rows[MatrixSpan::kScaleA],
             rows[MatrixSpan::kScaleDelta]);
        const bool still = set.noMovement_ && track.parent < 0;  // roots keep their rest translation
        ends(played.translation && !still, &from.scale.z, &to.scale.z, state.restTranslation,
             rows[MatrixSpan::kTranslationA], rows[MatrixSpan::kTranslationDelta]);
    }
    // x, y, z of a word-then-vector load, the word's bits cleared from the
    // fourth lane: as floats they may be denormal, which the processor
    // computes with slowly.
    static d3dx_simd::Float4 Xyz(d3dx_simd::Float4 word) {
        using d3dx_simd::Float4;
        const Float4 moved = __builtin_shufflevector(word, word, 1, 2, 3, 0);
        return std::bit_cast<Float4>(std::bit_cast<d3dx_simd::Int4>(moved) & d3dx_simd::Int4{-1, -1, -1, 0});
    }
    static d3dx_simd::Float4 ToFloat4(const D3DXQUATERNION& q) {
        d3dx_simd::Float4 v;
        std::memcpy(&v, &q, sizeof v);
        return v;
    }
    // The ticks span p of these keys covers, taken into [out.from, out.to).
    template <class Key>
    static void Narrow(const std::vector<Key>& keys, std::size_t p, MatrixSpan& out) {
        if (p > 0) out.from = std::max(out.from, std::int64_t{keys[p - 1].tick});
        if (p < keys.size()) out.to = std::min(out.to, std::int64_t{keys[p].tick});
    }
    // The ends of a vector track's span p as the start and the difference
    // (b - a, as the interpolation computes it); the rest value twice
    // without keys or for p = ~0.
    static void Ends(const std::vector<VectorKey>& keys, std::size_t p, const D3DXVECTOR3& rest,
                     d3dx_simd::Float4& a, d3dx_simd::Float4& delta) {
        using d3dx_simd::Float4;
        if (keys.empty() || p == ~std::size_t{0}) {
            a = Float4{rest.x, rest.y, rest.z, 0.0f};
            delta = a - a;
            return;
        }
        // A key is 16 bytes (tick, x, y, z): one load, then x, y, z.
        static_assert(sizeof(VectorKey) == 4 * sizeof(float) && offsetof(VectorKey, value) == sizeof(float));
        Float4 from, to;
        std::memcpy(&from, &keys[spans::EarlierKey(p)], sizeof from);
        std::memcpy(&to, &keys[spans::LaterKey(p, keys.size())], sizeof to);
        a = Xyz(from);
        delta = Xyz(to) - a;
    }
};

}  // namespace dx8
