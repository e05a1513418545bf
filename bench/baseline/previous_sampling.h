// The interpolate set's sampling as it was before the spans were read through
// per-track cursors held in the set: sampling tables built from the tracks
// (one span per key interval, the factor as a multiply-add, the slerp's
// squared arc angle and inverse sinc per rotation span), a span found from a
// reader's cursor (the same span, the next one, or a binary search), the
// matrix composed in registers. Kept as a baseline for the benchmarks: it
// gives the same values to the bit as the set's own sampling.
//
// Header-only; include it from test and benchmark code only.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "host/d3dx/arc.h"
#include "host/d3dx/d3dx.h"
#include "host/d3dx/simd.h"
#include "host/dx8/dx8.h"

namespace previous_sampling {

using d3dx_simd::Float4;
using d3dx_simd::Int4;
using dx8::MatrixTrack;
using dx8::QuaternionKey;
using dx8::VectorKey;

namespace spans {

inline std::int64_t WholeTicks(float f) {
    const double ticks = std::floor(static_cast<double>(f) * dx8::kTicksPerFrame);
    return static_cast<std::int64_t>(std::clamp(ticks, -1.0, 4294967296.0));
}

// A position p counts the keys at or before `ticks`, so span p runs from key p - 1 inclusive to
// key p exclusive. With keys at 0, 10 and 20, tick 9 is in span 1, tick 10 in span 2 and tick 20
// in span 3, past the last key. p must not exceed the key count.
template <class Key>
inline bool Covers(const std::vector<Key>& keys, std::size_t p, std::int64_t ticks) {
    return (p == 0 || ticks >= std::int64_t{keys[p - 1].tick}) &&
           (p == keys.size() || ticks < std::int64_t{keys[p].tick});
}

// The slow path of Locate, kept out of line so that the inlined test stays small. Playback moving
// forward mostly steps into the next span, so that one is tried before the search.
template <class Key>
[[gnu::noinline]] std::uint32_t Relocate(const std::vector<Key>& keys, std::int64_t ticks, std::uint32_t at) {
    if (at < keys.size() && Covers(keys, at + 1, ticks)) return at + 1;
    // The search needs the keys in ascending tick order. It counts the keys with tick <= ticks,
    // which is the position Covers accepts; of several keys at one tick it passes them all.
    const auto end =
        std::partition_point(keys.begin(), keys.end(), [ticks](const Key& k) { return std::int64_t{k.tick} <= ticks; });
    return static_cast<std::uint32_t>(end - keys.begin());
}

// `at` is both the hint and the result: it is written back when the span changes, so the next call
// starts from there. With no keys the position is 0.
template <class Key>
inline std::uint32_t Locate(const std::vector<Key>& keys, std::int64_t ticks, std::uint32_t& at) {
    // The bound is tested first because Covers indexes the keys; a cursor left over from a longer
    // key list would read past the end.
    if (at <= keys.size() && Covers(keys, at, ticks)) [[likely]]
        return at;
    at = Relocate(keys, ticks, std::min<std::uint32_t>(at, static_cast<std::uint32_t>(keys.size())));
    return at;
}

// EarlierKey and LaterKey turn a position into the two keys to blend. Outside the keys both give
// the same one, which holds the end value: with 3 keys, position 0 gives 0 and 0, position 1 gives
// 0 and 1, position 3 gives 2 and 2. The list must not be empty, or n - 1 wraps.
inline std::size_t EarlierKey(std::size_t p) { return p == 0 ? 0 : p - 1; }
inline std::size_t LaterKey(std::size_t p, std::size_t n) { return p == n ? n - 1 : p; }

// Infinities become the largest finite float because the spans outside the keys have rate 0, and
// infinity times 0 would make the factor NaN.
inline float SampleFrame(float frame) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    return std::isnan(frame) ? 0.0f : std::clamp(frame, -kLargest, kLargest);
}

}  // namespace spans

// One matrix between two keys of each track, row by row (see the blender's
// span blocks, which hold four of these transposed).
struct MatrixSpan {
    enum Row { kOrigin, kRate, kBias, kRotationA, kRotationB, kScaleA, kScaleDelta, kTranslationA, kTranslationDelta };
    static constexpr int kRows = 9;
    // The ticks for which the rows hold, `from` inclusive and `to` exclusive.
    std::int64_t from = 0, to = 0;
    Float4 rows[kRows];
};

// The factor is t = (frame - origin) * rate - bias. The defaults give 0 for a finite frame, which
// suits the spans before the first key and after the last.
struct Span {
    float origin = 0.0f, rate = 0.0f, bias = 0.0f;
};
// The size of angle2 is the squared arc angle between the keys; its sign bit says that the second
// key must be negated before blending. Users of the angle take std::fabs first.
struct RotationSpan : Span {
    float angle2 = 0.0f, inverseSinc = 1.0f;
};
struct VectorSpans {
    std::vector<Span> scales, translations;
};
// What one matrix needs besides its track. scaleTranslationSpans stays null when sharedKeyTimes is
// set, so test the flag before reading it. The cursor here serves GetMatrixFromTime, while Find
// uses the one its caller passes.
struct EvalState {
    dx8::SampleCursor cursor;
    bool sharedKeyTimes = false;
    D3DXQUATERNION current;
    std::vector<RotationSpan> rotations;
    std::shared_ptr<const VectorSpans> scaleTranslationSpans;
    D3DXVECTOR3 restScale{1, 1, 1};
    D3DXQUATERNION restRotation;
    D3DXVECTOR3 restTranslation;
};

namespace detail {

template <class Key, class Entry>
void PlaceSpan(Entry& entry, const std::vector<Key>& keys, std::size_t position) {
    if (position == 0 || position == keys.size()) return;
    const double start = static_cast<double>(keys[position - 1].tick) / dx8::kTicksPerFrame;
    // Two keys at the same tick divide by zero here, but their span has no width, so Covers
    // rejects it for every tick and the entry is not sampled.
    const double rate = dx8::kTicksPerFrame / (static_cast<double>(keys[position].tick) - keys[position - 1].tick);
    entry.origin = static_cast<float>(start);
    entry.rate = static_cast<float>(rate);
    // Rounding the start to float shifts the origin, and the bias takes that shift out again. If
    // the origin lands 0.001 below the true start at a rate of 4, the bias is 0.004.
    entry.bias = static_cast<float>((start - entry.origin) * rate);
}

template <class Entry, class Key>
std::vector<Entry> SpanTable(const std::vector<Key>& keys) {
    // One entry for each position Locate can return, so n keys need n + 1. The first and last keep
    // their defaults, and an empty list still has entry 0.
    std::vector<Entry> table(keys.size() + 1);
    for (std::size_t p = 1; p < keys.size(); ++p) PlaceSpan(table[p], keys, p);
    return table;
}

inline std::vector<RotationSpan> RotationTable(const std::vector<QuaternionKey>& keys) {
    auto table = SpanTable<RotationSpan>(keys);
    for (std::size_t p = 1; p < keys.size(); ++p) {
        const D3DXQUATERNION& a = keys[p - 1].value;
        const D3DXQUATERNION& b = keys[p].value;
        double cosine = static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y +
                        static_cast<double>(a.z) * b.z + static_cast<double>(a.w) * b.w;
        // A quaternion and its negative are the same rotation, so a negative dot product means
        // that blending towards -b takes the shorter arc.
        const bool negated = cosine < 0.0;
        // Rounding can bring the dot product of two unit quaternions slightly above 1, which is no
        // cosine.
        cosine = std::min(std::fabs(cosine), 1.0);
        const float angle2 = d3dx_arc::ArcSquared(static_cast<float>(cosine));
        // The mark survives an angle of zero as -0.0, so readers must use std::signbit; a test for
        // < 0 would miss it.
        table[p].angle2 = negated ? -angle2 : angle2;
        table[p].inverseSinc = 1.0f / d3dx_arc::Sinc(angle2);
    }
    return table;
}

inline Float4 Lanes(const D3DXVECTOR3& v, float w) { return Float4{v.x, v.y, v.z, w}; }

inline Float4 VectorAt(const std::vector<VectorKey>& keys, std::size_t p, float t, const D3DXVECTOR3& rest) {
    if (keys.empty()) return Lanes(rest, 1.0f);
    auto value = [&keys](std::size_t k) {
        Int4 v;
        std::memcpy(&v, &keys[k], sizeof v);
        // Lane 0 holds the key's tick, whose bits mean nothing as a float. Clearing them keeps odd
        // values such as denormals out of the arithmetic; the shuffle below drops the lane and
        // appends 1, giving x, y, z, 1.
        return std::bit_cast<Float4>(v & Int4{0, -1, -1, -1});
    };
    const Float4 a = value(spans::EarlierKey(p));
    const Float4 b = value(spans::LaterKey(p, keys.size()));
    const Float4 r = a + t * (b - a);
    return __builtin_shufflevector(r, Float4{1.0f, 1.0f, 1.0f, 1.0f}, 1, 2, 3, 4);
}

[[gnu::always_inline]] inline const RotationSpan& RotationEnds(const EvalState& state, const MatrixTrack& track,
                                                               float f, std::int64_t ticks, dx8::SampleCursor& cursor,
                                                               std::size_t& p, float& t, Float4& a, Float4& b) {
    p = spans::Locate(track.rotationKeys, ticks, cursor.rotation);
    const auto& r = state.rotations[p];
    t = (f - r.origin) * r.rate - r.bias;
    if (track.rotationKeys.empty()) {
        a = b = d3dx_arc::ToFloat4(state.restRotation);
    } else {
        a = d3dx_arc::ToFloat4(track.rotationKeys[spans::EarlierKey(p)].value);
        b = d3dx_arc::ToFloat4(track.rotationKeys[spans::LaterKey(p, track.rotationKeys.size())].value);
        if (std::signbit(r.angle2)) b = -b;
    }
    return r;
}

[[gnu::always_inline]] inline void VectorParts(const EvalState& state, const MatrixTrack& track, float f,
                                               std::int64_t ticks, std::size_t p, float t, dx8::SampleCursor& cursor,
                                               bool noMovement, Float4& scale, Float4& translation) {
    // With shared key times the rotation's position and factor serve all three parts, which saves
    // two lookups. A part without keys ignores them and takes its rest value.
    if (state.sharedKeyTimes) {
        scale = VectorAt(track.scaleKeys, p, t, state.restScale);
        translation = VectorAt(track.translationKeys, p, t, state.restTranslation);
    } else {
        const auto& scales = state.scaleTranslationSpans->scales;
        const auto& translations = state.scaleTranslationSpans->translations;
        const std::size_t ps = spans::Locate(track.scaleKeys, ticks, cursor.scale);
        const std::size_t pm = spans::Locate(track.translationKeys, ticks, cursor.translation);
        const auto& s = scales[ps];
        const auto& m = translations[pm];
        scale = VectorAt(track.scaleKeys, ps, (f - s.origin) * s.rate - s.bias, state.restScale);
        translation = VectorAt(track.translationKeys, pm, (f - m.origin) * m.rate - m.bias, state.restTranslation);
    }
    if (noMovement && track.parent < 0) translation = Lanes(state.restTranslation, 1.0f);
}

[[gnu::always_inline]] inline void SampleTrack(const EvalState& state, const MatrixTrack& track, float f,
                                               dx8::SampleCursor& cursor, bool linear, bool noMovement, Float4& scale,
                                               Float4& q, Float4& translation) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    const std::int64_t ticks = spans::WholeTicks(f);
    std::size_t p;
    float tr;
    Float4 a, b;
    const auto& r = RotationEnds(state, track, f, ticks, cursor, p, tr, a, b);
    if (!linear) {
        const Float4 st = {1.0f - tr, tr, 0.0f, 0.0f};
        // The slerp weight sin(s * angle) / sin(angle) written as s * sinc(s * angle) /
        // sinc(angle), which needs no division by a sine near zero. Sinc takes the squared
        // argument, hence st * st * angle2. At tr = 0.25 the two values of s are 0.75 and 0.25.
        const Float4 k = st * d3dx_arc::Sinc(st * st * std::fabs(r.angle2)) * r.inverseSinc;
        q = k[0] * a + k[1] * b;
    } else {
        q = a + tr * (b - a);
        const Float4 square = q * q;
        const float norm = (square[0] + square[1]) + (square[2] + square[3]);
        // A zero, infinite or NaN norm fails this test and gives the identity rotation instead of
        // a division that spreads NaN.
        if (norm > 0.0f && norm <= kLargest) q *= 1.0f / std::sqrt(norm);
        else q = Float4{0.0f, 0.0f, 0.0f, 1.0f};
    }
    VectorParts(state, track, f, ticks, p, tr, cursor, noMovement, scale, translation);
}

inline D3DXMATRIX Compose(const Float4& scale, const Float4& q, const Float4& translation) {
    Float4 rows[4];
    d3dx_simd::ScaledRotationRows(scale, q, translation, rows);
    D3DXMATRIX out;
    std::memcpy(&out, rows, sizeof out);
    return out;
}

}  // namespace detail

// The tables of one interpolate set, built from its tracks and options as
// they are when built (Build again after an edit).
class Tables {
public:
    Tables() = default;
    explicit Tables(Zyn_DX8_MatrixInterpolateSet& set) { Build(set); }

    void Build(Zyn_DX8_MatrixInterpolateSet& set) {
        tracks_ = set.GetTracks();
        linear_ = set.GetUseLinearCalculation();
        noMovement_ = set.GetMatrixNoMovement();
        dummy_ = set.GetDummyMatrix();
        // Starting from fresh states also resets the cursors, so no position from the earlier
        // tracks survives.
        eval_.assign(tracks_.size(), EvalState{});
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            EvalState& state = eval_[i];
            const MatrixTrack& track = tracks_[i];
            D3DXMatrixDecompose(&state.restScale, &state.restRotation, &state.restTranslation, &track.rest);
            state.current = state.restRotation;
            state.rotations = detail::RotationTable(track.rotationKeys);
            auto sameTicks = [](const auto& a, const auto& b) {
                return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                                  [](const auto& x, const auto& y) { return x.tick == y.tick; });
            };
            // A part without keys counts as following the rotation, since its rest value needs no
            // position. Otherwise the ticks must match one for one: rotation at 0, 10, 20 with
            // scale at 0, 20 gets separate tables.
            auto follows = [&](const std::vector<VectorKey>& keys) {
                return keys.empty() || sameTicks(track.rotationKeys, keys);
            };
            state.sharedKeyTimes = follows(track.scaleKeys) && follows(track.translationKeys);
            if (!state.sharedKeyTimes) {
                auto vectorSpans = std::make_shared<VectorSpans>();
                vectorSpans->scales = detail::SpanTable<Span>(track.scaleKeys);
                vectorSpans->translations = detail::SpanTable<Span>(track.translationKeys);
                state.scaleTranslationSpans = std::move(vectorSpans);
            }
        }
    }

    bool Linear() const { return linear_; }

    // Out of line, as the set's own (a call into its library).
    [[gnu::noinline]] D3DXMATRIX GetMatrixFromTime(float frame, int i) {
        // The cast turns a negative index into a huge one, so this one test covers both ends.
        if (static_cast<std::size_t>(i) >= tracks_.size()) return dummy_;
        EvalState& state = eval_[static_cast<std::size_t>(i)];
        Float4 scale, q, translation;
        detail::SampleTrack(state, tracks_[static_cast<std::size_t>(i)], spans::SampleFrame(frame), state.cursor,
                            linear_, noMovement_, scale, q, translation);
        state.current = d3dx_arc::ToQuaternion(q);
        return detail::Compose(scale, q, translation);
    }

    // The span of matrix i that covers `ticks`, found from the reader's cursor.
    void Find(std::size_t i, std::int64_t ticks, dx8::SampleCursor& cursor, MatrixSpan& out) const {
        const EvalState& state = eval_[i];
        const MatrixTrack& track = tracks_[i];
        // Starts unbounded and is narrowed by each track looked up. Rotation keys at 10 and 20
        // with scale keys at 0 and 15 leave 10 to 15, inside which none of the parts changes span.
        out.from = std::numeric_limits<std::int64_t>::min();
        out.to = std::numeric_limits<std::int64_t>::max();
        const auto& keys = track.rotationKeys;
        const std::size_t p = spans::Locate(keys, ticks, cursor.rotation);
        Narrow(keys, p, out);
        const auto& r = state.rotations[p];
        Float4* rows = out.rows;
        if (keys.empty()) {
            rows[MatrixSpan::kRotationA] = rows[MatrixSpan::kRotationB] = d3dx_arc::ToFloat4(state.restRotation);
        } else {
            rows[MatrixSpan::kRotationA] = d3dx_arc::ToFloat4(keys[spans::EarlierKey(p)].value);
            const Float4 b = d3dx_arc::ToFloat4(keys[spans::LaterKey(p, keys.size())].value);
            rows[MatrixSpan::kRotationB] = std::signbit(r.angle2) ? -b : b;
        }
        std::size_t ps = p, pm = p;
        const Span* scaleSpan = &r;
        const Span* translationSpan = &r;
        if (!state.sharedKeyTimes) {
            ps = spans::Locate(track.scaleKeys, ticks, cursor.scale);
            pm = spans::Locate(track.translationKeys, ticks, cursor.translation);
            Narrow(track.scaleKeys, ps, out);
            Narrow(track.translationKeys, pm, out);
            scaleSpan = &state.scaleTranslationSpans->scales[ps];
            translationSpan = &state.scaleTranslationSpans->translations[pm];
        }
        // Lanes 0 to 2 of these three rows belong to rotation, scale and translation, so one
        // multiply-add gives all three factors. The fourth lane carries the slerp's constants in
        // the first two rows.
        rows[MatrixSpan::kOrigin] = Float4{r.origin, scaleSpan->origin, translationSpan->origin, std::fabs(r.angle2)};
        rows[MatrixSpan::kRate] = Float4{r.rate, scaleSpan->rate, translationSpan->rate, r.inverseSinc};
        rows[MatrixSpan::kBias] = Float4{r.bias, scaleSpan->bias, translationSpan->bias, 0.0f};
        Ends(track.scaleKeys, ps, state.restScale, rows[MatrixSpan::kScaleA], rows[MatrixSpan::kScaleDelta]);
        const bool still = noMovement_ && track.parent < 0;
        // The all-ones position tells Ends to use the rest value even though the track has keys.
        Ends(track.translationKeys, still ? ~std::size_t{0} : pm, state.restTranslation,
             rows[MatrixSpan::kTranslationA], rows[MatrixSpan::kTranslationDelta]);
    }

private:
    template <class Key>
    static void Narrow(const std::vector<Key>& keys, std::size_t p, MatrixSpan& out) {
        if (p > 0) out.from = std::max(out.from, std::int64_t{keys[p - 1].tick});
        if (p < keys.size()) out.to = std::min(out.to, std::int64_t{keys[p].tick});
    }
    static void Ends(const std::vector<VectorKey>& keys, std::size_t p, const D3DXVECTOR3& rest, Float4& a,
                     Float4& delta) {
        if (keys.empty() || p == ~std::size_t{0}) {
            a = Float4{rest.x, rest.y, rest.z, 0.0f};
            delta = a - a;
            return;
        }
        Float4 from, to;
        std::memcpy(&from, &keys[spans::EarlierKey(p)], sizeof from);
        std::memcpy(&to, &keys[spans::LaterKey(p, keys.size())], sizeof to);
        // Moves x, y, z to lanes 0 to 2 and the tick's bits to lane 3, so only the first three
        // lanes of `a` and `delta` are meaningful here.
        a = __builtin_shufflevector(from, from, 1, 2, 3, 0);
        delta = __builtin_shufflevector(to, to, 1, 2, 3, 0) - a;
    }

    std::vector<MatrixTrack> tracks_;
    std::vector<EvalState> eval_;
    bool linear_ = false;
    bool noMovement_ = false;
    D3DXMATRIX dummy_;
};

}  // namespace previous_sampling
