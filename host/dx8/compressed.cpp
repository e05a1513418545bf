/*
 * Keeps a skeleton's motion as packed keys and turns it back into scale, rotation and translation
 * at a given frame. The constructor spreads the tracks over shared arrays, and the readers walk
 * the same layout, so the two must change together. Moment places a frame on the common grid;
 * SampleBone then takes each track through SampleTrack, which finds the two samples around that
 * moment with Value, prepares the interval with Join and blends it with Interpolate. Sample can
 * put slerps off and run them four at once. Intervals and stream positions live in caches_, so
 * sampling changes the motion object.
 */
#include "host/dx8/compressed.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/d3dx/arc.h"
#include "host/dx8/spans.h"

namespace dx8 {

namespace {

using Float4 = CompressedMotion::Float4;

static_assert(std::endian::native == std::endian::little, "the sample stream is read as little-endian words");

// Appends the low `n` bits of `value` to the stream at bit `position`.
void Put(std::vector<std::uint8_t>& out, std::uint64_t& position, std::uint32_t value, int n) {
    // Each pass fills what is left of the current byte, lowest bits first: 5 bits from position 6
    // put 2 bits at the top of byte 0 and 3 at the bottom of byte 1. Bits of `value` above `n` are
    // dropped without notice, so the caller must choose a width that holds it.
    for (int done = 0; done < n;) {
        const std::size_t byte = static_cast<std::size_t>(position >> 3);
        const int shift = static_cast<int>(position & 7);
        const int take = std::min(8 - shift, n - done);
        // The bits are OR-ed in, so a byte has to start as zero.
        if (byte >= out.size()) out.push_back(0);
        out[byte] = static_cast<std::uint8_t>(out[byte] | (((value >> done) & ((1u << take) - 1)) << shift));
        done += take;
        position += static_cast<std::uint64_t>(take);
    }
}

// The 64 bits of the stream from bit `position` on (the stream is padded).
inline std::uint64_t Word(const std::uint8_t* stream, std::uint64_t position) {
    // Eight bytes are loaded whatever the position, through memcpy because the address need not be
    // aligned. The shift by up to 7 leaves at least 57 usable bits, the limit ReadFields works
    // with.
    std::uint64_t word;
    std::memcpy(&word, stream + (position >> 3), sizeof word);
    return word >> (position & 7);
}

// Folds the sign into the lowest bit so that small differences of either sign need few bits: 0,
// -1, 1, -2 become 0, 1, 2, 3.
inline std::uint32_t Zigzag(std::int32_t e) {
    return (static_cast<std::uint32_t>(e) << 1) ^ static_cast<std::uint32_t>(e >> 31);
}
inline std::int32_t Unzigzag(std::uint32_t z) {
    return static_cast<std::int32_t>(z >> 1) ^ -static_cast<std::int32_t>(z & 1);
}

// A sample from its q (see DecodeSample).
[[gnu::always_inline]] inline Float4 Decode(const std::uint32_t* q, const float* origin, const float* step,
                                            const std::uint8_t* code, int components, int rebuilt) {
    using M = CompressedMotion;
    float v[4] = {0, 0, 0, 0};
    for (int c = 0; c < components; ++c) {
        // A raw component's q is the bit pattern of a float and is copied, not converted. Any
        // other q counts steps above the origin: origin 0, step 0.0625 and q 5 give 0.3125.
        if (code[c] == M::kRaw) std::memcpy(&v[c], &q[c], sizeof v[c]);
        else v[c] = origin[c] + static_cast<float>(q[c]) * step[c];
    }
    if (components == 4) return Float4{v[0], v[1], v[2], v[3]};
    if (rebuilt == M::kNoneRebuilt) return Float4{v[0], v[1], v[2], 0.0f};  // a vector
    // The component left out of a unit quaternion follows from the other three: 0.6, 0, 0 gives
    // sqrt(1 - 0.36) = 0.8. Rounding can carry the squares past 1, hence the clamp. The root is
    // not negative, so the stored quaternion needs the sign that makes its left-out component
    // non-negative.
    const float rest = 1.0f - (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const float w = std::sqrt(std::max(rest, 0.0f));
    Float4 out;
    // k runs over the stored components only: with `rebuilt` 1 they land in places 0, 2 and 3.
    for (int c = 0, k = 0; c < 4; ++c) out[c] = c == rebuilt ? w : v[k++];
    return out;
}

// Between and At, inlined where sampling uses them.
// `rate` is 1 / (toTick - fromTick) where toTick > fromTick, else 0 (the
// sampling loop has it without dividing).
// With `later`, a rotation's angle is left for the caller: angle2 holds the
// cosine (see Arc).
[[gnu::always_inline]] inline void Join(CompressedMotion::Segment& segment, Float4 a, Float4 b, double fromTick,
                                        double rate, int kind, bool later = false) {
    constexpr int kRotation = CompressedMotion::kRotation;
    segment.a = a;
    segment.b = b;
    segment.from = fromTick;
    segment.rate = rate;
    // Compared before b may be negated below. Ends at one tick have rate 0 and count as still too,
    // whatever their values.
    segment.still = std::memcmp(&a, &b, sizeof a) == 0 || segment.rate == 0.0;
    if (kind != kRotation) return;
    double cosine = static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] +
                    static_cast<double>(a[2]) * b[2] + static_cast<double>(a[3]) * b[3];
    // q and -q are the same rotation, so b is turned to a's side to take the shorter way. The
    // cosine is then 0 or more, and the clamp keeps it from passing 1 by rounding.
    if (cosine < 0.0) segment.b = -b;
    cosine = std::min(std::fabs(cosine), 1.0);
    if (later) {
        // While arcPending is set, angle2 is a cosine and inverseSinc is out of date. Arc has to
        // run and the flag be cleared before Interpolate slerps this interval.
        segment.angle2 = static_cast<float>(cosine);
        segment.arcPending = true;
        return;
    }
    segment.angle2 = d3dx_arc::ArcSquared(static_cast<float>(cosine));
    segment.inverseSinc = 1.0f / d3dx_arc::Sinc(segment.angle2);
}

// The squared angle and 1 / sinc of it from the cosine Join left, for one
// float or four side by side (the same steps lane by lane).
template <class Real>
[[gnu::always_inline]] inline void Arc(Real cosine, Real& angle2, Real& inverseSinc) {
    angle2 = d3dx_arc::ArcSquared(cosine);
    inverseSinc = 1.0f / d3dx_arc::Sinc(angle2);
}

[[gnu::always_inline]] inline Float4 Interpolate(const CompressedMotion::Segment& s, double ticks, int kind,
                                                 bool linear) {
    constexpr int kRotation = CompressedMotion::kRotation;
    // What the interpolation gives at t = 0 or between equal ends (a slerp's
    // weights are then exactly 1 and 0), without computing it.
    if (s.still) {
        if (kind != kRotation) return Float4{s.a[0], s.a[1], s.a[2], 1.0f};
        // A linear rotation goes on even when still, because its result has to come out
        // normalised.
        if (!linear) return s.a;
    }
    // The subtraction is done in double so that t stays precise late in a long motion; only the
    // small result is narrowed.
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
        // A sum that is zero, infinite or NaN fails this test and gives the identity rotation
        // instead of a division by it.
        if (norm > 0.0f && norm <= std::numeric_limits<float>::max()) return q * (1.0f / std::sqrt(norm));
        return Float4{0.0f, 0.0f, 0.0f, 1.0f};
    }
    // Both slerp weights at once, as the interpolate set computes them.
    const Float4 st = {1.0f - t, t, 0.0f, 0.0f};
    // The weight sin((1-t)x) / sin(x) is written as (1-t) sinc((1-t)x) / sinc(x), which stays
    // finite as the angle x goes to 0. Lane 0 weighs a and lane 1 weighs b: half-way between
    // quaternions 90 degrees apart both are sin 45 / sin 90 = 0.7071.
    const Float4 k = st * d3dx_arc::Sinc(st * st * s.angle2) * s.inverseSinc;
    return k[0] * s.a + k[1] * s.b;
}

}  // namespace

// Halves the grid `shift` times: 0.5 at shift 3 gives 0.0625. Dividing by a power of two adds no
// rounding short of underflow.
float CompressedMotion::Step(float grid, int shift) { return std::ldexp(grid, -shift); }

// Has to match what the constructor writes, since Seek finds a segment by adding up these lengths.
// A component with a delta width spends its full width on the first two samples only: widths 12
// and 4 over 32 samples make 24 + 120 = 144 bits instead of 384.
std::size_t CompressedMotion::SampleBits(const SegmentInput& segment, int components, std::size_t samples) {
    std::size_t bits = 0;
    for (int c = 0; c < components; ++c) {
        const auto b = static_cast<std::size_t>(CodeBits(segment.code[c]));
        if (segment.delta[c] && samples > 2) bits += 2 * b + (samples - 2) * segment.delta[c];
        else bits += samples * b;
    }
    return bits;
}

Float4 CompressedMotion::DecodeSample(const std::uint32_t* q, const float* origin, const float* step,
                                      const std::uint8_t* code, int components, int rebuilt) {
    return Decode(q, origin, step, code, components, rebuilt);
}

// Tracks keep offsets into the shared arrays rather than pointers, which would be lost as the
// vectors grow here. The size for wideTimes_ is read from the member, as the parameter has been
// moved from; ticks_ must therefore be declared ahead of it.
CompressedMotion::CompressedMotion(std::vector<std::uint32_t> ticks, Grid grid, std::vector<BoneInput> bones)
    : ticks_(std::move(ticks)), grid_(grid), wideTimes_(ticks_.size() > 65536) {
    integerStep_ = grid_.step >= 1.0 && grid_.step == std::floor(grid_.step) && grid_.step < 4294967296.0;
    stepTicks_ = integerStep_ ? static_cast<std::uint32_t>(grid_.step) : 0;
    inverseStep_ = grid_.step > 0.0 ? 1.0 / grid_.step : 0.0;
    bones_.resize(bones.size());
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < bones.size(); ++i) {
        BoneInput& input = bones[i];
        Bone& bone = bones_[i];
        D3DXVECTOR3 scale, translation;
        D3DXQUATERNION rotation;
        D3DXMatrixDecompose(&scale, &rotation, &translation, &input.rest);
        // w is 1 for scale and translation, as Interpolate also leaves it, so a result looks the
        // same whichever encoding it came from.
        bone.rest[kScale] = Float4{scale.x, scale.y, scale.z, 1.0f};
        bone.rest[kRotation] = d3dx_arc::ToFloat4(rotation);
        bone.rest[kTranslation] = Float4{translation.x, translation.y, translation.z, 1.0f};
        bone.root = input.parent < 0;
        bone.highestRotationTick = input.highestRotationTick;
        for (int kind = 0; kind < 3; ++kind) {
            TrackInput& in = input.tracks[kind];
            Track& track = bone.tracks[kind];
            track.encoding = in.encoding;
            track.components = in.components;
            track.rebuilt = in.rebuilt;
            std::copy(in.base, in.base + 4, track.base);
            std::copy(in.grid, in.grid + 4, track.grid);
            switch (in.encoding) {
            case Encoding::kRest:
                break;
            case Encoding::kConstant:
                // The value, and the first and last tick of the original keys.
                track.first = static_cast<std::uint32_t>(floats_.size());
                floats_.push_back(in.values.at(0));
                track.firstTime = in.times.at(0);
                // For a constant track `count` holds a tick, not a number of keys. KeyTick reads
                // it back that way, so code that wants the number of keys has to ask KeysOf.
                track.count = in.times.at(1);
                break;
            case Encoding::kKeyed:
                track.count = static_cast<std::uint32_t>(in.values.size());
                // The offset is taken before the times are appended. With no more than 65536
                // distinct ticks an index is at most 65535 and fits 16 bits. One key number
                // indexes both times and values, so the two lists must be equally long.
                track.firstTime = static_cast<std::uint32_t>(wideTimes_ ? times32_.size() : times16_.size());
                for (std::uint32_t t : in.times) {
                    if (wideTimes_) times32_.push_back(t);
                    else times16_.push_back(static_cast<std::uint16_t>(t));
                }
                track.first = static_cast<std::uint32_t>(floats_.size());
                floats_.insert(floats_.end(), in.values.begin(), in.values.end());
                break;
            case Encoding::kUniform:
                track.first = static_cast<std::uint32_t>(headers_.size());
                track.firstMark = static_cast<std::uint32_t>(marks_.size());
                track.cache = static_cast<std::uint32_t>(caches_.size());
                caches_.emplace_back();
                for (std::size_t s = 0; s < in.segments.size(); ++s) {
                    const SegmentInput& segment = in.segments[s];
                    // Segments differ in length, so the stream position is noted at every 16th
                    // one, and Seek adds up at most 15 lengths from there.
                    if (s % 16 == 0) marks_.push_back(position);
                    const int components = track.components;
                    // The header starts with 4-bit fields, two to a byte with the earlier one in
                    // the low half: shift, codes, delta widths. One byte of k per component
                    // follows. Three components make 7 fields in 4 bytes, the last half left zero,
                    // and 3 bytes of k. A field above 15 would spill into its neighbour.
                    std::uint8_t nibbles[10] = {segment.shift};
                    for (int c = 0; c < components; ++c) {
                        nibbles[1 + c] = segment.code[c];
                        nibbles[1 + components + c] = segment.delta[c];
                    }
                    for (int b = 0; b <= 2 * components; b += 2)
                        headers_.push_back(static_cast<std::uint8_t>(nibbles[b] | nibbles[b + 1] << 4));
                    headers_.insert(headers_.end(), segment.k, segment.k + components);
                    for (std::size_t k = 0; k < segment.q.size(); ++k) {
                        const int c = static_cast<int>(k % components);
                        if (segment.delta[c] && k >= 2 * static_cast<std::size_t>(components)) {
                            // Keeps how far a sample lies from the straight continuation of the
                            // two before it: after 10 and 13, a 17 gives 17 - 26 + 10 = 1, written
                            // as 2. The unsigned sum may wrap, and the cast restores the sign. The
                            // folded value must fit the delta width.
                            const auto e = static_cast<std::int32_t>(segment.q[k] - 2 * segment.q[k - components] +
                                                                     segment.q[k - 2 * components]);
                            Put(bits_, position, Zigzag(e), segment.delta[c]);
                        } else {
                            Put(bits_, position, segment.q[k], CodeBits(segment.code[c]));
                        }
                    }
                }
                break;
            }
        }
    }
    // Eight zero bytes follow the last used one, so that Word can load a full eight bytes at the
    // last sample and stay within the buffer.
    bits_.resize(static_cast<std::size_t>((position + 7) >> 3) + 8, 0);
    times16_.shrink_to_fit();
    times32_.shrink_to_fit();
    floats_.shrink_to_fit();
    headers_.shrink_to_fit();
    marks_.shrink_to_fit();
    bits_.shrink_to_fit();
    caches_.shrink_to_fit();
}

std::uint64_t CompressedMotion::SegmentBits(const Track& track, std::uint32_t segment) const {
    // The last segment may be short: 70 samples make segments of 32, 32 and 6. The segment must
    // begin inside the grid, or the unsigned difference wraps.
    const std::uint32_t samples = std::min(kSegmentSamples, grid_.count - segment * kSegmentSamples);
    const std::uint8_t* header = &headers_[track.first + segment * HeaderBytes(track.components)];
    const int components = track.components;
    SegmentInput codes;
    for (int c = 0; c < components; ++c) {
        const int code = 1 + c, delta = 1 + components + c;
        codes.code[c] = static_cast<std::uint8_t>((header[code / 2] >> (code % 2 * 4)) & 15);
        codes.delta[c] = static_cast<std::uint8_t>((header[delta / 2] >> (delta % 2 * 4)) & 15);
    }
    return SampleBits(codes, components, samples);
}

// The cache's header made segment's: stepped on from the one it holds when
// that is a little earlier, else from the mark before it.
void CompressedMotion::Seek(const Track& track, Cache& cache, std::uint32_t segment) const {
    if (cache.segment == segment) [[likely]]
        return;
    const std::size_t stride = HeaderBytes(track.components);
    std::uint32_t from;
    std::uint64_t bit;
    // Segment 37 is 7 steps on from a cached 30. From a cached 40 or 10 the count starts at mark
    // 2, which is segment 32, and takes 5 steps.
    if (cache.segment < segment && segment - cache.segment < 16) {
        from = cache.segment;
        bit = cache.bit;
    } else {
        from = segment & ~15u;
        bit = marks_[track.firstMark + segment / 16];
    }
    for (; from < segment; ++from) bit += SegmentBits(track, from);
    const std::uint8_t* header = &headers_[track.first + segment * stride];
    cache.segment = segment;
    cache.bit = bit;
    cache.stride = 0;
    cache.laterStride = 0;
    cache.differenced = false;
    // Larger than any sample index, so Value begins at this segment's first sample instead of
    // stepping on from values of another segment.
    cache.read = ~std::uint32_t{0};
    const int components = track.components;
    const int shift = header[0] & 15;
    const std::uint8_t* k = header + components + 1;
    for (int c = 0; c < components; ++c) {
        const int code = 1 + c, delta = 1 + components + c;
        cache.code[c] = static_cast<std::uint8_t>((header[code / 2] >> (code % 2 * 4)) & 15);
        cache.delta[c] = static_cast<std::uint8_t>((header[delta / 2] >> (delta % 2 * 4)) & 15);
        cache.bits[c] = static_cast<std::uint8_t>(CodeBits(cache.code[c]));
        cache.laterBits[c] = cache.delta[c] ? cache.delta[c] : cache.bits[c];
        cache.differenced = cache.differenced || cache.delta[c] != 0;
        cache.stride += cache.bits[c];
        cache.laterStride += cache.laterBits[c];
        // The origin lies k whole grid cells above the base, and samples count finer steps from
        // there: base -1, grid 0.5 and k 2 give origin 0, and shift 3 makes the step 0.0625.
        cache.origin[c] = track.base[c] + static_cast<float>(k[c]) * track.grid[c];
        cache.step[c] = Step(track.grid[c], shift);
    }
}

// The decoded value of one key, without interpolation. `cache` may be null for keyed and constant
// tracks; a uniform track needs one, and reading its keys in ascending order is cheapest.
Float4 CompressedMotion::Value(const Track& track, int kind, std::uint32_t key, Cache* cache) const {
    if (track.encoding == Encoding::kKeyed) return floats_[std::size_t{track.first} + key];
    if (track.encoding == Encoding::kConstant) return floats_[track.first];
    Seek(track, *cache, key / kSegmentSamples);
    Cache& c = *cache;
    const int components = track.components;
    const std::uint32_t j = key % kSegmentSamples;
    std::uint32_t q[4] = {0, 0, 0, 0};
    if (!c.differenced) {
        ReadFields(c.bit + std::uint64_t{j} * c.stride, c.bits, c.stride, components, q);
    } else {
        // Stepped on from the last sample read, or from the segment's first.
        if (c.read > j) {
            // c.q is sample c.read and c.before the one ahead of it, so differences can be
            // followed forwards only. With sample 4 read, sample 5 takes one step, while sample 3
            // means reading 0 to 3 again.
            ReadFields(c.bit, c.bits, c.stride, components, q);
            for (int k = 0; k < components; ++k) c.q[k] = static_cast<std::int32_t>(q[k]);
            c.read = 0;
        }
        while (c.read < j) {
            const std::uint32_t next = ++c.read;
            if (next == 1) {
                // Sample 1 is stored at full width as well; from here on c.before is valid, which
                // the differences from sample 2 on depend on.
                ReadFields(c.bit + c.stride, c.bits, c.stride, components, q);
                for (int k = 0; k < components; ++k) {
                    c.before[k] = c.q[k];
                    c.q[k] = static_cast<std::int32_t>(q[k]);
                }
                continue;
            }
            // Two samples of the full stride come first, then samples of laterStride. A component
            // without differences keeps its full width in these and is taken as read.
            ReadFields(c.bit + 2 * std::uint64_t{c.stride} + std::uint64_t{next - 2} * c.laterStride, c.laterBits,
                       c.laterStride, components, q);
            for (int k = 0; k < components; ++k) {
                const std::int32_t now =
                    c.delta[k] ? 2 * c.q[k] - c.before[k] + Unzigzag(q[k]) : static_cast<std::int32_t>(q[k]);
                c.before[k] = c.q[k];
                c.q[k] = now;
            }
        }
        for (int k = 0; k < components; ++k) q[k] = static_cast<std::uint32_t>(c.q[k]);
    }
    return Decode(q, c.origin, c.step, c.code, components,
                        kind == kRotation ? track.rebuilt : kNoneRebuilt);
}

// The components of one sample at `bit`, `bits` each (`stride` in all).
void CompressedMotion::ReadFields(std::uint64_t bit, const std::uint8_t* bits, std::uint32_t stride, int components,
                                  std::uint32_t* q) const {
    // A sample of up to 57 bits is sure to fit what Word returns. Four components of 15 bits, 60
    // in all, go through the loop, where each field has its own load. The short way reads three
    // widths unconditionally, so there must be at least three components.
    if (stride <= 57) {
        // One load for every component.
        const std::uint64_t word = Word(bits_.data(), bit);
        const int b0 = bits[0], b1 = bits[1], b2 = bits[2];
        q[0] = static_cast<std::uint32_t>(word & ((std::uint64_t{1} << b0) - 1));
        q[1] = static_cast<std::uint32_t>((word >> b0) & ((std::uint64_t{1} << b1) - 1));
        q[2] = static_cast<std::uint32_t>((word >> (b0 + b1)) & ((std::uint64_t{1} << b2) - 1));
        if (components == 4)
            q[3] = static_cast<std::uint32_t>((word >> (b0 + b1 + b2)) & ((std::uint64_t{1} << bits[3]) - 1));
        return;
    }
    for (int k = 0; k < components; ++k) {
        q[k] = static_cast<std::uint32_t>(Word(bits_.data(), bit) & ((std::uint64_t{1} << bits[k]) - 1));
        bit += bits[k];
    }
}

// A key out of range gives 0 for keyed and uniform tracks, which can also be a real tick, so
// callers keep below KeysOf. A constant track answers any key but the first with its last tick.
std::uint32_t CompressedMotion::KeyTick(const Track& track, std::uint32_t key) const {
    switch (track.encoding) {
    case Encoding::kKeyed:
        return key < track.count ? Tick(track, key) : 0;
    case Encoding::kUniform:
        return key < grid_.count ? grid_.TickOf(key) : 0;
    case Encoding::kConstant:
        return key == 0 ? track.firstTime : track.count;
    case Encoding::kRest:
        break;
    }
    return 0;
}

// The number of keys at or before `ticks`, tried at the reader's cursor, then
// the one after it, then by binary search.
std::uint32_t CompressedMotion::Locate(const Track& track, std::int64_t ticks, std::uint32_t& at) const {
    // The answer runs from 0 to n: for keys at 0, 10 and 20, tick -1 gives 0, tick 10 gives 2 and
    // tick 25 gives 3. The comparisons are signed 64-bit because `ticks` can be negative. A cursor
    // beyond n just leads to the search.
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

// The number of grid samples at or before `ticks`: computed, then corrected
// by a step where the rounding of a fractional step puts it off by one.
std::uint32_t CompressedMotion::LocateUniform(std::int64_t ticks) const {
    const std::int64_t since = ticks - std::int64_t{grid_.first};
    if (since < 0) return 0;
    // With first 0 and step 160, tick 400 is 2.5 steps in, so sample 2 is the last one reached and
    // the answer is 3. The grid needs at least one sample, or count - 1 wraps; Moment sees to
    // that.
    const double x = std::floor(static_cast<double>(since) * inverseStep_);
    auto j = static_cast<std::uint32_t>(std::clamp(x, 0.0, static_cast<double>(grid_.count - 1)));
    while (j + 1 < grid_.count && std::int64_t{TickAt(j + 1)} <= ticks) ++j;
    while (j > 0 && std::int64_t{TickAt(j)} > ticks) --j;
    return j + 1;
}

// Ends without a positive span get rate 0 instead of a division by zero, and At then stays on `a`
// at any tick.
void CompressedMotion::Between(Segment& segment, Float4 a, Float4 b, double fromTick, double toTick, int kind) {
    Join(segment, a, b, fromTick, toTick > fromTick ? 1.0 / (toTick - fromTick) : 0.0, kind);
}

Float4 CompressedMotion::At(const Segment& s, double ticks, int kind, bool linear) { return Interpolate(s, ticks, kind, linear); }

// With `deferred` given, an interval that really needs a slerp is handed out through it and the
// returned value is only zeros; the caller then has to do the slerp and write the result.
// Otherwise the returned value is final.
Float4 CompressedMotion::SampleTrack(std::size_t i, int kind, const When& when, std::uint32_t& cursor, bool linear,
                                     Segment** deferred) {
    const double ticks = when.ticks;
    const std::int64_t whole = when.whole;
    const Track& track = bones_[i].tracks[kind];
    switch (track.encoding) {
    case Encoding::kRest:
        return bones_[i].rest[kind];
    case Encoding::kConstant: {
        Float4 v = floats_[track.first];
        if (kind == kRotation && linear) {
            // Normalised as the interpolation between equal keys leaves it.
            Segment still;
            Join(still, v, v, 0.0, 0.0, kind);
            return Interpolate(still, 0.0, kind, linear);
        }
        if (kind != kRotation) v[3] = 1.0f;
        return v;
    }
    case Encoding::kKeyed: {
        const std::uint32_t n = track.count;
        const std::uint32_t p = Locate(track, whole, cursor);
        // Before the first key and after the last both ends are the same key, which makes the
        // interval still and holds that key's value. A keyed track must have at least one key.
        const std::uint32_t earlier = p == 0 ? 0 : p - 1, later = p == n ? n - 1 : p;
        Segment segment;
        const double from = Tick(track, earlier), to = Tick(track, later);
        Join(segment, Value(track, kind, earlier, nullptr), Value(track, kind, later, nullptr), from,
             to > from ? 1.0 / (to - from) : 0.0, kind);
        return Interpolate(segment, ticks, kind, linear);
    }
    case Encoding::kUniform:
        break;
    }
    Cache& cache = caches_[track.cache];
    const std::uint32_t p = when.position;
    cursor = p;
    Segment& interval = cache.interval;
    // The interval and its angle are kept until the position changes, so frames between the same
    // two samples decode nothing. The cache belongs to the motion and not to the reader's cursor,
    // so calls on one motion must not overlap across threads.
    if (interval.position != p) {
        const std::uint32_t n = grid_.count;
        const std::uint32_t earlier = p == 0 ? 0 : p - 1, later = p == n ? n - 1 : p;
        // Moving on by one, the later sample of the last interval is this one's earlier.
        const Float4 a = earlier == cache.later ? cache.laterValue : Value(track, kind, earlier, &cache);
        // Read after the earlier sample, because differenced samples are stepped forwards; the
        // other order would restart the segment.
        const Float4 b = earlier == later ? a : Value(track, kind, later, &cache);
        cache.later = later;
        cache.laterValue = b;
        const double from = TickAt(earlier);
        double rate = 0.0;
        // With a whole-number step the intervals are equally long and share one rate. A fractional
        // step has rounded ticks, so the length is taken from the two ends. At the ends of the
        // grid the rate stays 0.
        if (earlier != later) rate = integerStep_ ? inverseStep_ : 1.0 / (static_cast<double>(TickAt(later)) - from);
        Join(interval, a, b, from, rate, kind, deferred != nullptr);
        interval.position = p;
    }
    if (interval.arcPending && (!deferred || interval.still)) {
        // Arc takes the cosine by value, so angle2 can be both input and output. A still interval
        // is settled here because it is not handed to the caller and would otherwise keep its
        // cosine.
        Arc(interval.angle2, interval.angle2, interval.inverseSinc);
        interval.arcPending = false;
    }
    if (deferred && !interval.still) {
        *deferred = &interval;  // the caller slerps it with others
        return Float4{};
    }
    return Interpolate(interval, when.ticks, kind, linear);
}

namespace {

// Slerps of four intervals at once, lane by lane as Interpolate computes one.
// The angles Join left come first, four at once.
void SlerpFour(CompressedMotion::Segment* const (&s)[4], BoneSample* const (&out)[4], double ticks) {
    Float4 t, angle2, inverseSinc, cosine;
    for (int j = 0; j < 4; ++j) {
        t[j] = static_cast<float>((ticks - s[j]->from) * s[j]->rate);
        // A lane whose angle is already known gets cosine 1 as a filler, and its result is not
        // stored.
        cosine[j] = s[j]->arcPending ? s[j]->angle2 : 1.0f;
    }
    Float4 arc, inverse;
    Arc(cosine, arc, inverse);
    for (int j = 0; j < 4; ++j) {
        // The angle goes back into the interval, so later frames within it skip this work. With
        // the flag left set, the angle would next be taken for a cosine.
        if (s[j]->arcPending) {
            s[j]->angle2 = arc[j];
            s[j]->inverseSinc = inverse[j];
            s[j]->arcPending = false;
        }
        angle2[j] = s[j]->angle2;
        inverseSinc[j] = s[j]->inverseSinc;
    }
    const Float4 rest = 1.0f - t;
    const Float4 k0 = rest * d3dx_arc::Sinc(rest * rest * angle2) * inverseSinc;
    const Float4 k1 = t * d3dx_arc::Sinc(t * t * angle2) * inverseSinc;
    for (int j = 0; j < 4; ++j) {
        const Float4 q = k0[j] * s[j]->a + k1[j] * s[j]->b;
        std::memcpy(out[j]->rotation, &q, sizeof out[j]->rotation);
    }
}

}  // namespace

CompressedMotion::When CompressedMotion::Moment(float frame) const {
    When when;
    when.ticks = static_cast<double>(frame) * kTicksPerFrame;
    when.whole = spans::WholeTicks(frame);
    // Uniform tracks share one grid, so a single search serves the whole pose. An empty grid gives
    // position 0 without searching.
    when.position = grid_.count ? LocateUniform(when.whole) : 0;
    return when;
}

void CompressedMotion::SampleOne(float frame, std::size_t i, SampleCursor& cursor, BoneSample& out, bool linear,
                                 bool noMovement) {
    SampleBone(Moment(frame), i, cursor, out, linear, noMovement, nullptr);
}

// Everything it calls inlined: this is the loop of playing.
[[gnu::flatten]] void CompressedMotion::SampleBone(const When& when, std::size_t i, SampleCursor& cursor,
                                                   BoneSample& out, bool linear, bool noMovement,
                                                   Segment** deferred) {
    const Float4 q = SampleTrack(i, kRotation, when, cursor.rotation, linear, deferred);
    const Float4 s = SampleTrack(i, kScale, when, cursor.scale, linear, nullptr);
    Float4 m = SampleTrack(i, kTranslation, when, cursor.translation, linear, nullptr);
    // Replaced only after sampling, so the track's cursor and cache move on as they do without
    // `noMovement`.
    if (noMovement && bones_[i].root) m = bones_[i].rest[kTranslation];
    std::memcpy(out.scale, &s, sizeof out.scale);
    // When the slerp was put off, q is only zeros, and Sample writes the rotation later.
    if (!deferred || !*deferred) std::memcpy(out.rotation, &q, sizeof out.rotation);
    std::memcpy(out.translation, &m, sizeof out.translation);
}

// The bones one by one, their slerps four at a time: one slerp's chain of
// dependent steps is long, four side by side take about the time of one.
void CompressedMotion::Sample(float frame, std::size_t n, SampleCursor* cursors, BoneSample* out,
                              const std::uint8_t* only, bool linear, bool noMovement) {
    n = std::min(n, bones_.size());
    const When when = Moment(frame);
    Segment* pending[4];
    BoneSample* slots[4];
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A skipped bone's output and cursor stay as they were.
        if (only && !only[i]) continue;
        Segment* deferred = nullptr;
        // `deferred` starts as null for each bone, since SampleBone tells from it whether a slerp
        // is outstanding. The pointers collected stay valid because caches_ does not grow after
        // construction.
        SampleBone(when, i, cursors[i], out[i], linear, noMovement, linear ? nullptr : &deferred);
        if (!deferred) continue;
        pending[count] = deferred;
        slots[count] = &out[i];
        if (++count == 4) {
            SlerpFour(pending, slots, when.ticks);
            count = 0;
        }
    }
    // The one to three slerps left over: ten make two groups of four and two done here. Afterwards
    // none of these intervals is pending, which matters because Join sets that flag but does not
    // clear it.
    for (int k = 0; k < count; ++k) {
        Segment& interval = *pending[k];
        if (interval.arcPending) {
            Arc(interval.angle2, interval.angle2, interval.inverseSinc);
            interval.arcPending = false;
        }
        const Float4 q = Interpolate(interval, when.ticks, kRotation, false);
        std::memcpy(slots[k]->rotation, &q, sizeof slots[k]->rotation);
    }
}

bool CompressedMotion::KeyTickRange(std::uint32_t& lowest, std::uint32_t& highest) const {
    bool any = false;
    lowest = std::numeric_limits<std::uint32_t>::max();
    highest = 0;
    for (const Bone& bone : bones_)
        for (const Track& track : bone.tracks) {
            const std::size_t keys = KeysOf(track);
            if (keys == 0) continue;
            any = true;
            // Looking at the first and last key is enough only because a track's key times ascend.
            // When there are no keys at all the result is false, with `lowest` at the maximum and
            // `highest` at 0.
            lowest = std::min(lowest, KeyTick(track, 0));
            highest = std::max(highest, KeyTick(track, static_cast<std::uint32_t>(keys - 1)));
        }
    return any;
}

void CompressedMotion::DecodeInto(std::vector<MatrixTrack>& tracks) const {
    // Tracks beyond the shorter of the two lists keep the keys they have.
    const std::size_t n = std::min(tracks.size(), bones_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Bone& bone = bones_[i];
        MatrixTrack& out = tracks[i];
        out.rotationKeys.clear();
        out.scaleKeys.clear();
        out.translationKeys.clear();
        for (int kind : {kRotation, kScale, kTranslation}) {
            const Track& track = bone.tracks[kind];
            // A cache of its own leaves the playing caches alone, which lets this method be const.
            // Keys are read in ascending order, so differenced samples are decoded in one pass.
            Cache cache;
            const auto keys = static_cast<std::uint32_t>(KeysOf(track));
            for (std::uint32_t k = 0; k < keys; ++k) {
                const Float4 v = Value(track, kind, k, &cache);
                if (kind == kRotation) out.rotationKeys.push_back({KeyTick(track, k), d3dx_arc::ToQuaternion(v)});
                else (kind == kScale ? out.scaleKeys : out.translationKeys)
                         .push_back({KeyTick(track, k), D3DXVECTOR3(v[0], v[1], v[2])});
            }
        }
    }
}

std::size_t CompressedMotion::KeyCount() const {
    std::size_t keys = 0;
    for (const Bone& bone : bones_)
        for (const Track& track : bone.tracks) keys += KeysOf(track);
    return keys;
}

std::size_t CompressedMotion::HeldBytes() const {
    // Counts capacity, the memory really reserved, so the figure depends on the shrinking at the
    // end of the constructor. The allocator's own overhead is not included.
    return sizeof *this + ticks_.capacity() * sizeof(std::uint32_t) + times16_.capacity() * sizeof(std::uint16_t) +
           times32_.capacity() * sizeof(std::uint32_t) + floats_.capacity() * sizeof(Float4) +
           headers_.capacity() + marks_.capacity() * sizeof(std::uint64_t) + bits_.capacity() +
           bones_.capacity() * sizeof(Bone) + caches_.capacity() * sizeof(Cache);
}

}  // namespace dx8
