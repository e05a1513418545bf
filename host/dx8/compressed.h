// The compressed form of an interpolate set's keys (built by
// host/dx8/compress.h) and its sampling.
//
// Every matrix has three tracks (rotation, scale, translation), each in one
// of four encodings:
//   rest      no keys: the rest matrix's part;
//   constant  every key the same value: that value, nothing per frame;
//   keyed     the keys as they were (f32 values, each with an index into the
//             motion's table of ticks): tracks off the motion's sample grid;
//   uniform   one sample per tick of the motion's grid (first tick, a fixed
//             step, a count), quantised in segments of 32 samples.
//
// A uniform track has three components (a rotation's fourth, the `rebuilt`
// one, is the root of what is left of 1, kept >= 0 by negating the sample,
// the same rotation) or four (a rotation that does not rebuild exactly).
// Component c is range-reduced twice: over the track to a power-of-two grid
// G_c with base B_c (a multiple of G_c, every value below B_c + 256 G_c), and
// over each segment to an origin B_c + k_c G_c (k_c one byte) and a step
// G_c / 2^d (d of the segment, 0..15). A sample's component c is b_c bits
// (b_c = 0, 3..16, per segment and component; 0: the origin throughout):
//     value = origin + q * step
// Every product and sum is exact in f32 (the builder checks that), so a
// decoded value quantised again gives itself back, and the saved keys of a
// compressed motion are compressed again with no new error. A segment whose
// values fit no grid stores them as f32 bits ("raw").
//
// A component of a segment may instead keep, from its third sample on, the
// second difference of its q, e = q[j] - 2 q[j-1] + q[j-2], zigzagged (0, -1,
// 1, -2 ... as 0, 1, 2, 3 ...) in w_c bits (1..15): a swing moves q by
// thousands of steps over a segment, its second difference by far fewer.
// The q are whole numbers, so this is exact and decodes to the same values.
//
// A segment's header is d, the components' codes (0 is b = 0, 1..14 are b =
// 3..16, 15 raw) and their w (0: no differences), 4 bits each, two a byte
// from the low bits, then one byte of k per component; the samples are one
// bit stream, a segment's in sample order from its first bit, each sample its
// components in order (b_c bits each, or w_c for a differenced component from
// the third sample on). The first bit of every 16th segment of a track is
// kept, and a segment's is the sum of the sizes before it.
//
// Sampling follows the interpolate set: tracks clamped at their ends, slerp
// on the shorter arc (or normalised linear interpolation), scale and
// translation linear. The sample index is computed from the frame, not
// searched; each animated track keeps the header of the segment it was last
// sampled in, the two decoded samples it last interpolated and the q of the
// last two samples it read, so a reader moving on decodes the samples it
// steps over and no more (a differenced segment is read from its start only
// when the reader goes back or starts in it).
//
// Internal to libvelmora-dx8 and its tests and tools; not installed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/d3dx/simd.h"
#include "host/dx8/dx8.h"

namespace dx8 {

class VELMORA_API CompressedMotion {
public:
    using Float4 = d3dx_simd::Float4;

    enum class Encoding : std::uint8_t { kRest, kConstant, kKeyed, kUniform };
    enum TrackKind { kRotation, kScale, kTranslation };
    static constexpr std::uint32_t kSegmentSamples = 32;
    static constexpr int kRaw = 15;        // header code of f32 samples
    static constexpr int kMaxShift = 15;   // largest d
    static constexpr int kNoneRebuilt = 4;  // a rotation of four stored components

    // Bits a component for a header code, and the code for a width (0, 3..16).
    static int CodeBits(int code) { return code == 0 ? 0 : code == kRaw ? 32 : code + 2; }
    static int BitsCode(int bits) { return bits == 0 ? 0 : bits == 32 ? kRaw : bits - 2; }

    // The sample grid of uniform tracks: tick j is first + round(j * step).
    struct Grid {
        std::uint32_t first = 0, count = 0;
        double step = 0.0;
        std::uint32_t TickOf(std::uint32_t j) const {
            return first + static_cast<std::uint32_t>(std::llround(static_cast<double>(j) * step));
        }
    };

    // One segment of a uniform track as the builder hands it over: the
    // header and the samples' q (components a sample; f32 bits when raw).
    struct SegmentInput {
        std::uint8_t shift = 0;
        std::uint8_t code[4] = {0, 0, 0, 0};
        std::uint8_t k[4] = {0, 0, 0, 0};
        std::uint8_t delta[4] = {0, 0, 0, 0};  // w of a differenced component, else 0
        std::vector<std::uint32_t> q;           // the q themselves, differenced or not
    };
    struct TrackInput {
        Encoding encoding = Encoding::kRest;
        // keyed: indices into the tick table and values; constant: values[0]
        // and the first and last tick of the original keys.
        std::vector<std::uint32_t> times;
        std::vector<Float4> values;
        // uniform: components, the rebuilt one, the track's grid per component.
        std::uint8_t components = 3, rebuilt = 3;
        float base[4] = {0, 0, 0, 0}, grid[4] = {1, 1, 1, 1};
        std::vector<SegmentInput> segments;
    };
    struct BoneInput {
        TrackInput tracks[3];
        int parent = -1;
        D3DXMATRIX rest;
        std::uint32_t highestRotationTick = 0;  // of the original keys
    };

    // A sample as it plays: `q` (components of it) under the segment's
    // origins and steps, the rebuilt component added.
    static Float4 DecodeSample(const std::uint32_t* q, const float* origin, const float* step,
                               const std::uint8_t* code, int components, int rebuilt);
    static constexpr std::size_t HeaderBytes(int components) { return static_cast<std::size_t>(2 * components + 1); }
    static constexpr int kMaxDeltaBits = 15;
    // Bits a segment of `samples` samples takes in the stream.
    static std::size_t SampleBits(const SegmentInput& segment, int components, std::size_t samples);
    // The origin and step of a segment's component c.
    static float Origin(const TrackInput& track, const SegmentInput& segment, int c) {
        return track.base[c] + static_cast<float>(segment.k[c]) * track.grid[c];
    }
    static float Step(float grid, int shift);

    CompressedMotion(std::vector<std::uint32_t> ticks, Grid grid, std::vector<BoneInput> bones);

    // Every matrix's scale, rotation and translation at `frame` (finite),
    // for matrices 0 to n - 1 where only[i] (when given) is not 0, with the
    // reader's cursors; as the interpolate set samples its keys.
    void Sample(float frame, std::size_t n, SampleCursor* cursors, BoneSample* out, const std::uint8_t* only,
                bool linear, bool noMovement);
    void SampleOne(float frame, std::size_t i, SampleCursor& cursor, BoneSample& out, bool linear, bool noMovement);

    std::size_t BoneCount() const { return bones_.size(); }
    const Grid& SampleGrid() const { return grid_; }
    // Rotation keys of matrix i: their count, the tick of one, the tick of
    // the last key of the original.
    int RotationKeyCount(std::size_t i) const { return static_cast<int>(KeysOf(bones_[i].tracks[kRotation])); }
    std::uint32_t RotationKeyTick(std::size_t i, std::uint32_t key) const {
        return KeyTick(bones_[i].tracks[kRotation], key);
    }
    std::uint32_t HighestRotationTick(std::size_t i) const { return bones_[i].highestRotationTick; }
    // Earliest and latest tick of any key; false without keys.
    bool KeyTickRange(std::uint32_t& lowest, std::uint32_t& highest) const;
    // The keys as they play back, into the tracks (names, parents and rest
    // matrices are left as they are; tracks beyond `tracks` are not made).
    void DecodeInto(std::vector<MatrixTrack>& tracks) const;
    // Keys (samples) of all tracks, and the bytes this object holds.
    std::size_t KeyCount() const;
    std::size_t HeldBytes() const;

    // The decoded ends of an interval: t = (ticks - from) * rate, rotations'
    // b already on the shorter arc with the slerp's squared angle and 1 /
    // sinc of it. The builder measures with the same two steps, so that what
    // it measures is what plays.
    struct Segment {
        std::uint32_t position = ~std::uint32_t{0};  // keys at or before it; ~0: none
        double from = 0.0, rate = 0.0;
        Float4 a, b;
        float angle2 = 0.0f, inverseSinc = 1.0f;
        bool still = false;  // a and b the same value: a throughout
        bool arcPending = false;  // sampling: angle2 still the cosine, inverseSinc not yet made
    };
    static void Between(Segment& segment, Float4 a, Float4 b, double fromTick, double toTick, int kind);
    static Float4 At(const Segment& segment, double ticks, int kind, bool linear);

private:
    // The sampling path stays inside the library (not interposable), so
    // that it inlines into the loop of playing.
#define VELMORA_INTERNAL __attribute__((visibility("hidden")))
    struct Track {
        Encoding encoding = Encoding::kRest;
        std::uint8_t components = 3, rebuilt = 3;
        std::uint32_t count = 0;      // keyed: keys; constant: the last key's tick
        std::uint32_t firstTime = 0;  // keyed: into the time indices; constant: the first key's tick
        std::uint32_t first = 0;      // keyed, constant: into floats_; uniform: into headers_
        std::uint32_t firstMark = 0;  // uniform: into marks_
        std::uint32_t cache = 0;      // uniform: into caches_
        float base[4], grid[4];
    };
    struct Bone {
        Track tracks[3];
        Float4 rest[3];  // scale, rotation, translation of the rest matrix
        bool root = false;
        std::uint32_t highestRotationTick = 0;
    };
    // What a uniform track keeps of its last sampling: the decoded header of
    // one segment and the interval last interpolated.
    struct Cache {
        std::uint32_t segment = ~std::uint32_t{0};
        std::uint64_t bit = 0;
        std::uint32_t stride = 0;       // bits a sample: the first two
        std::uint32_t laterStride = 0;  // from the third on
        std::uint8_t code[4] = {0, 0, 0, 0};
        std::uint8_t bits[4] = {0, 0, 0, 0};
        std::uint8_t laterBits[4] = {0, 0, 0, 0};
        std::uint8_t delta[4] = {0, 0, 0, 0};
        bool differenced = false;
        // The q of the segment's sample `read` and the one before it.
        std::uint32_t read = ~std::uint32_t{0};
        std::int32_t q[4] = {0, 0, 0, 0}, before[4] = {0, 0, 0, 0};
        float origin[4], step[4];
        Segment interval;
        std::uint32_t later = ~std::uint32_t{0};  // the interval's later sample, as decoded
        Float4 laterValue;
    };
    std::size_t KeysOf(const Track& track) const {
        return track.encoding == Encoding::kKeyed     ? track.count
               : track.encoding == Encoding::kUniform ? grid_.count
               : track.encoding == Encoding::kConstant ? (track.firstTime == track.count ? 1 : 2)
                                                       : 0;
    }
    std::uint32_t KeyTick(const Track& track, std::uint32_t key) const;
    std::uint32_t Tick(const Track& track, std::uint32_t key) const {
        const std::size_t k = std::size_t{track.firstTime} + key;
        return ticks_[wideTimes_ ? times32_[k] : times16_[k]];
    }
    VELMORA_INTERNAL std::uint64_t SegmentBits(const Track& track, std::uint32_t segment) const;
    VELMORA_INTERNAL void Seek(const Track& track, Cache& cache, std::uint32_t segment) const;
    VELMORA_INTERNAL void ReadFields(std::uint64_t bit, const std::uint8_t* bits, std::uint32_t stride,
                                     int components, std::uint32_t* q) const;
    VELMORA_INTERNAL Float4 Value(const Track& track, int kind, std::uint32_t key, Cache* cache) const;
    VELMORA_INTERNAL std::uint32_t Locate(const Track& track, std::int64_t ticks, std::uint32_t& at) const;
    VELMORA_INTERNAL std::uint32_t LocateUniform(std::int64_t ticks) const;
    VELMORA_INTERNAL std::uint32_t TickAt(std::uint32_t j) const {
        return integerStep_ ? grid_.first + j * stepTicks_ : grid_.TickOf(j);
    }
    // A frame as every track samples it: its ticks, whole ticks, and the
    // grid samples at or before it.
    struct When {
        double ticks = 0.0;
        std::int64_t whole = 0;
        std::uint32_t position = 0;
    };
    VELMORA_INTERNAL When Moment(float frame) const;
    // With `deferred`, a rotation that needs a slerp is not computed: its
    // interval is handed back for the caller to slerp (out.rotation left).
    VELMORA_INTERNAL void SampleBone(const When& when, std::size_t i, SampleCursor& cursor, BoneSample& out,
                                     bool linear, bool noMovement, Segment** deferred);
    VELMORA_INTERNAL Float4 SampleTrack(std::size_t i, int kind, const When& when, std::uint32_t& cursor, bool linear,
                                        Segment** deferred);

#undef VELMORA_INTERNAL

    std::vector<std::uint32_t> ticks_;  // of keyed tracks
    Grid grid_;
    bool integerStep_ = false;
    std::uint32_t stepTicks_ = 0;
    double inverseStep_ = 0.0;
    bool wideTimes_ = false;
    std::vector<std::uint16_t> times16_;
    std::vector<std::uint32_t> times32_;
    std::vector<Float4> floats_;
    std::vector<std::uint8_t> headers_;  // 1 + components a segment
    std::vector<std::uint64_t> marks_;   // first bit of every 16th segment
    std::vector<std::uint8_t> bits_;     // the samples, 8 bytes of padding after
    std::vector<Bone> bones_;
    std::vector<Cache> caches_;  // shared by the readers of this form
};

}  // namespace dx8
