#include "host/dx8/compressed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/d3dx/arc.h"
#include "host/dx8/spans.h"

namespace dx8 {

namespace {

using Float4 = CompressedMotion::Float4;
constexpr double kLevels = 65535.0;
// A float holds every integer below 2^24 exactly: the grid's values
// (base / step + q) must stay below it.
constexpr double kExactIntegers = 16777216.0;

}  // namespace

bool CompressedMotion::Range::Fit(const float (&lo)[3], const float (&hi)[3]) {
    for (int c = 0; c < 3; ++c) {
        if (!(std::isfinite(lo[c]) && std::isfinite(hi[c]) && lo[c] <= hi[c])) return false;
        const double extent = static_cast<double>(hi[c]) - lo[c];
        if (extent == 0.0) {  // one value: q is always 0
            base[c] = lo[c];
            step[c] = 1.0f;
            continue;
        }
        double s = std::ldexp(1.0, std::ilogb(extent / kLevels));
        if (s < extent / kLevels) s *= 2.0;
        double b = std::floor(lo[c] / s) * s;
        if ((hi[c] - b) / s > kLevels) {
            s *= 2.0;
            b = std::floor(lo[c] / s) * s;
        }
        if (s < std::numeric_limits<float>::min() || std::fabs(b / s) + kLevels >= kExactIntegers) return false;
        base[c] = static_cast<float>(b);
        step[c] = static_cast<float>(s);
    }
    return true;
}

void CompressedMotion::Range::Encode(const float (&value)[3], std::uint16_t (&q)[3]) const {
    for (int c = 0; c < 3; ++c) {
        const double level = std::round((static_cast<double>(value[c]) - base[c]) / step[c]);
        q[c] = static_cast<std::uint16_t>(std::clamp(level, 0.0, kLevels));
    }
}

void CompressedMotion::Range::Decode(const std::uint16_t* q, float (&value)[3]) const {
    // Exact: q * step is a power-of-two multiple and the sum lies on the grid.
    for (int c = 0; c < 3; ++c) value[c] = base[c] + static_cast<float>(q[c]) * step[c];
}

Float4 CompressedMotion::DecodeRotation(const std::uint16_t* q, const Range& range, int rebuilt) {
    float three[3];
    range.Decode(q, three);
    const float rest = 1.0f - (three[0] * three[0] + three[1] * three[1] + three[2] * three[2]);
    Float4 out;
    for (int c = 0, k = 0; c < 4; ++c) out[c] = c == rebuilt ? std::sqrt(std::max(rest, 0.0f)) : three[k++];
    return out;
}

void CompressedMotion::EncodeRotation(Float4 value, const Range& range, int rebuilt, std::uint16_t (&q)[3]) {
    if (value[rebuilt] < 0.0f) value = -value;
    float three[3];
    for (int c = 0, k = 0; c < 4; ++c)
        if (c != rebuilt) three[k++] = value[c];
    range.Encode(three, q);
}

Float4 CompressedMotion::Quantise(const TrackInput& track, int kind, Float4 value) {
    if (track.encoding != Encoding::kQuantised) return value;
    std::uint16_t q[3];
    if (kind == kRotation) {
        EncodeRotation(value, track.range, track.rebuilt, q);
        return DecodeRotation(q, track.range, track.rebuilt);
    }
    const float v[3] = {value[0], value[1], value[2]};
    track.range.Encode(v, q);
    float back[3];
    track.range.Decode(q, back);
    return Float4{back[0], back[1], back[2], 0.0f};
}

CompressedMotion::CompressedMotion(std::vector<std::uint32_t> ticks, std::vector<BoneInput> bones)
    : ticks_(std::move(ticks)), wideTimes_(ticks_.size() > 65536) {
    bones_.resize(bones.size());
    segments_.resize(3 * bones.size());
    for (std::size_t i = 0; i < bones.size(); ++i) {
        BoneInput& input = bones[i];
        Bone& bone = bones_[i];
        D3DXVECTOR3 scale, translation;
        D3DXQUATERNION rotation;
        D3DXMatrixDecompose(&scale, &rotation, &translation, &input.rest);
        bone.rest[kScale] = Float4{scale.x, scale.y, scale.z, 1.0f};
        bone.rest[kRotation] = d3dx_arc::ToFloat4(rotation);
        bone.rest[kTranslation] = Float4{translation.x, translation.y, translation.z, 1.0f};
        bone.root = input.parent < 0;
        bone.highestRotationTick = input.highestRotationTick;
        for (int kind = 0; kind < 3; ++kind) {
            TrackInput& in = input.tracks[kind];
            Track& track = bone.tracks[kind];
            track.encoding = in.values.empty() ? Encoding::kRest : in.encoding;
            track.rebuilt = in.rebuilt;
            track.range = in.range;
            track.count = static_cast<std::uint32_t>(in.values.size());
            track.firstTime = static_cast<std::uint32_t>(wideTimes_ ? times32_.size() : times16_.size());
            for (std::uint32_t t : in.times) {
                if (wideTimes_) times32_.push_back(t);
                else times16_.push_back(static_cast<std::uint16_t>(t));
            }
            if (track.encoding == Encoding::kFloat) {
                track.firstValue = static_cast<std::uint32_t>(floats_.size());
                floats_.insert(floats_.end(), in.values.begin(), in.values.end());
            } else if (track.encoding == Encoding::kQuantised) {
                track.firstValue = static_cast<std::uint32_t>(quantised_.size() / 3);
                for (const Float4& v : in.values) {
                    std::uint16_t q[3];
                    if (kind == kRotation) {
                        EncodeRotation(v, track.range, track.rebuilt, q);
                    } else {
                        const float three[3] = {v[0], v[1], v[2]};
                        track.range.Encode(three, q);
                    }
                    quantised_.insert(quantised_.end(), q, q + 3);
                }
            }
        }
    }
    times16_.shrink_to_fit();
    times32_.shrink_to_fit();
    quantised_.shrink_to_fit();
    floats_.shrink_to_fit();
}

Float4 CompressedMotion::Value(const Track& track, int kind, std::uint32_t key) const {
    const std::size_t k = std::size_t{track.firstValue} + key;
    if (track.encoding == Encoding::kFloat) return floats_[k];
    const std::uint16_t* q = &quantised_[3 * k];
    if (kind == kRotation) return DecodeRotation(q, track.range, track.rebuilt);
    float v[3];
    track.range.Decode(q, v);
    return Float4{v[0], v[1], v[2], 0.0f};
}

// The number of keys at or before `ticks`, tried at the reader's cursor, then
// the one after it, then by binary search.
std::uint32_t CompressedMotion::Locate(const Track& track, std::int64_t ticks, std::uint32_t& at) const {
    const std::uint32_t n = track.count;
    auto covers = [&](std::uint32_t p) {
        return (p == 0 || ticks >= std::int64_t{Tick(track, p - 1)}) && (p == n || ticks < std::int64_t{Tick(track, p)});
    };
    if (at <= n && covers(at)) [[likely]]
        return at;
    if (at < n && covers(at + 1)) return ++at;
    std::uint32_t lo = 0, hi = n;  // the first key after ticks lies in [lo, hi]
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (std::int64_t{Tick(track, mid)} <= ticks) lo = mid + 1;
        else hi = mid;
    }
    at = lo;
    return lo;
}

void CompressedMotion::Between(Segment& segment, Float4 a, Float4 b, double fromTick, double toTick, int kind) {
    segment.a = a;
    segment.b = b;
    segment.from = fromTick;
    segment.rate = toTick > fromTick ? 1.0 / (toTick - fromTick) : 0.0;
    segment.still = std::memcmp(&a, &b, sizeof a) == 0 || segment.rate == 0.0;
    if (kind != kRotation) return;
    double cosine = static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] +
                    static_cast<double>(a[2]) * b[2] + static_cast<double>(a[3]) * b[3];
    if (cosine < 0.0) segment.b = -b;
    cosine = std::min(std::fabs(cosine), 1.0);
    segment.angle2 = d3dx_arc::ArcSquared(static_cast<float>(cosine));
    segment.inverseSinc = 1.0f / d3dx_arc::Sinc(segment.angle2);
}

Float4 CompressedMotion::At(const Segment& s, double ticks, int kind, bool linear) {
    // What the interpolation gives at t = 0 or between equal ends (a slerp's
    // weights are then exactly 1 and 0), without computing it.
    if (s.still) {
        if (kind != kRotation) return Float4{s.a[0], s.a[1], s.a[2], 1.0f};
        if (!linear) return s.a;
    }
    const float t = static_cast<float>((ticks - s.from) * s.rate);
    if (kind != kRotation) {
        Float4 v = s.a + t * (s.b - s.a);
        v[3] = 1.0f;
        return v;
    }
    if (linear) {
        Float4 q = s.a + t * (s.b - s.a);
        const Float4 square = q * q;
        const float norm = (square[0] + square[1]) + (square[2] + square[3]);
        if (norm > 0.0f && norm <= std::numeric_limits<float>::max()) return q * (1.0f / std::sqrt(norm));
        return Float4{0.0f, 0.0f, 0.0f, 1.0f};
    }
    // Both slerp weights at once, as the interpolate set computes them.
    const Float4 st = {1.0f - t, t, 0.0f, 0.0f};
    const Float4 k = st * d3dx_arc::Sinc(st * st * s.angle2) * s.inverseSinc;
    return k[0] * s.a + k[1] * s.b;
}

const CompressedMotion::Segment& CompressedMotion::SegmentAt(std::size_t i, int kind, std::uint32_t position) {
    Segment& segment = segments_[3 * i + static_cast<std::size_t>(kind)];
    if (segment.position == position) [[likely]]
        return segment;
    const Track& track = bones_[i].tracks[kind];
    const std::uint32_t n = track.count;
    const std::uint32_t earlier = position == 0 ? 0 : position - 1;
    const std::uint32_t later = position == n ? n - 1 : position;
    const double from = Tick(track, earlier);
    Between(segment, Value(track, kind, earlier), Value(track, kind, later), from,
            earlier == later ? from : static_cast<double>(Tick(track, later)), kind);
    segment.position = position;
    return segment;
}

Float4 CompressedMotion::SampleTrack(std::size_t i, int kind, double ticks, std::int64_t whole, std::uint32_t& cursor,
                                     bool linear) {
    const Track& track = bones_[i].tracks[kind];
    if (track.encoding == Encoding::kRest) return bones_[i].rest[kind];
    return At(SegmentAt(i, kind, Locate(track, whole, cursor)), ticks, kind, linear);
}

// Everything it calls inlined: this is the loop of playing.
[[gnu::flatten]] void CompressedMotion::SampleOne(float frame, std::size_t i, SampleCursor& cursor, BoneSample& out, bool linear,
                                 bool noMovement) {
    const double ticks = static_cast<double>(frame) * kTicksPerFrame;
    const std::int64_t whole = spans::WholeTicks(frame);
    const Float4 q = SampleTrack(i, kRotation, ticks, whole, cursor.rotation, linear);
    const Float4 s = SampleTrack(i, kScale, ticks, whole, cursor.scale, linear);
    Float4 m = SampleTrack(i, kTranslation, ticks, whole, cursor.translation, linear);
    if (noMovement && bones_[i].root) m = bones_[i].rest[kTranslation];
    std::memcpy(out.scale, &s, sizeof out.scale);
    std::memcpy(out.rotation, &q, sizeof out.rotation);
    std::memcpy(out.translation, &m, sizeof out.translation);
}

void CompressedMotion::Sample(float frame, std::size_t n, SampleCursor* cursors, BoneSample* out,
                              const std::uint8_t* only, bool linear, bool noMovement) {
    n = std::min(n, bones_.size());
    for (std::size_t i = 0; i < n; ++i)
        if (!only || only[i]) SampleOne(frame, i, cursors[i], out[i], linear, noMovement);
}

bool CompressedMotion::KeyTickRange(std::uint32_t& lowest, std::uint32_t& highest) const {
    bool any = false;
    lowest = std::numeric_limits<std::uint32_t>::max();
    highest = 0;
    for (const Bone& bone : bones_)
        for (const Track& track : bone.tracks) {
            if (track.count == 0) continue;
            any = true;
            lowest = std::min(lowest, Tick(track, 0));
            highest = std::max(highest, Tick(track, track.count - 1));
        }
    return any;
}

void CompressedMotion::DecodeInto(std::vector<MatrixTrack>& tracks) const {
    const std::size_t n = std::min(tracks.size(), bones_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Bone& bone = bones_[i];
        MatrixTrack& out = tracks[i];
        out.rotationKeys.clear();
        out.scaleKeys.clear();
        out.translationKeys.clear();
        const Track& r = bone.tracks[kRotation];
        for (std::uint32_t k = 0; k < r.count; ++k)
            out.rotationKeys.push_back({Tick(r, k), d3dx_arc::ToQuaternion(Value(r, kRotation, k))});
        for (int kind : {kScale, kTranslation}) {
            const Track& track = bone.tracks[kind];
            auto& keys = kind == kScale ? out.scaleKeys : out.translationKeys;
            for (std::uint32_t k = 0; k < track.count; ++k) {
                const Float4 v = Value(track, kind, k);
                keys.push_back({Tick(track, k), D3DXVECTOR3(v[0], v[1], v[2])});
            }
        }
    }
}

std::size_t CompressedMotion::KeyCount() const {
    std::size_t keys = 0;
    for (const Bone& bone : bones_)
        for (const Track& track : bone.tracks) keys += track.count;
    return keys;
}

std::size_t CompressedMotion::HeldBytes() const {
    return sizeof *this + ticks_.capacity() * sizeof(std::uint32_t) + times16_.capacity() * sizeof(std::uint16_t) +
           times32_.capacity() * sizeof(std::uint32_t) + quantised_.capacity() * sizeof(std::uint16_t) +
           floats_.capacity() * sizeof(Float4) + bones_.capacity() * sizeof(Bone) +
           segments_.capacity() * sizeof(Segment);
}

}  // namespace dx8
