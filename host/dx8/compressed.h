// The compressed form of an interpolate set's keys: what is left after key
// reduction (host/dx8/compress.h), stored quantised, and its sampling.
//
// Every matrix has three tracks (rotation, scale, translation). A track
// holds its keys in one of three encodings:
//   rest       no keys: the rest matrix's part;
//   float      the key values as they were (4 or 3 f32 a key);
//   quantised  three u16 a key, each component range-reduced over the
//              track: value = base + q * step, where step is a power of two
//              and base a multiple of it, so that every decoded value is a
//              float exactly and quantising it again gives it back. A
//              rotation stores three of its four components, the fourth
//              (always the same one for the track, kept >= 0 by negating the
//              key, which is the same rotation) rebuilt as the root of what
//              is left of 1.
// A key's time is an index into one table of the set's ticks (u16 while the
// table has at most 65536 entries, else u32).
//
// Sampling follows the interpolate set: tracks clamped at their ends, slerp
// on the shorter arc (or normalised linear interpolation), scale and
// translation linear. The two decoded keys of the segment a track was last
// sampled in are kept, one per track, so that a reader moving on within a
// segment decodes nothing.
//
// Internal to libvelmora-dx8 and its tests and tools; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/d3dx/simd.h"
#include "host/dx8/dx8.h"

namespace dx8 {

class VELMORA_API CompressedMotion {
public:
    using Float4 = d3dx_simd::Float4;

    enum class Encoding : std::uint8_t { kRest, kFloat, kQuantised };
    enum TrackKind { kRotation, kScale, kTranslation };

    // Range reduction of three components to 16 bits each (see above).
    struct Range {
        float base[3] = {0, 0, 0};
        float step[3] = {1, 1, 1};
        // The range of `lo`..`hi` per component; false when the grid cannot
        // hold its values exactly in a float (a far offset with a tiny range).
        bool Fit(const float (&lo)[3], const float (&hi)[3]);
        void Encode(const float (&value)[3], std::uint16_t (&q)[3]) const;
        void Decode(const std::uint16_t* q, float (&value)[3]) const;
    };

    // One track as the builder hands it over: the keys' indices into the
    // tick table and their values (x, y, z, w for rotations; x, y, z for the
    // others), with the encoding to store them in.
    struct TrackInput {
        Encoding encoding = Encoding::kRest;
        std::vector<std::uint32_t> times;
        std::vector<Float4> values;
        Range range;                // quantised
        std::uint8_t rebuilt = 3;   // quantised rotations: the component rebuilt
    };
    struct BoneInput {
        TrackInput tracks[3];
        int parent = -1;
        D3DXMATRIX rest;
        std::uint32_t highestRotationTick = 0;  // of the original keys
    };

    // A rotation key as the quantised encoding gives it back: three
    // components through `range`, the fourth rebuilt.
    static Float4 DecodeRotation(const std::uint16_t* q, const Range& range, int rebuilt);
    // The key as stored: negated when its rebuilt component is negative.
    static void EncodeRotation(Float4 value, const Range& range, int rebuilt, std::uint16_t (&q)[3]);
    // The stored (quantised or float) value of a key, as sampling reads it.
    static Float4 Quantise(const TrackInput& track, int kind, Float4 value);

    CompressedMotion(std::vector<std::uint32_t> ticks, std::vector<BoneInput> bones);

    // Every matrix's scale, rotation and translation at `frame` (finite),
    // for matrices 0 to n - 1 where only[i] (when given) is not 0, with the
    // reader's cursors; as the interpolate set samples its keys.
    void Sample(float frame, std::size_t n, SampleCursor* cursors, BoneSample* out, const std::uint8_t* only,
                bool linear, bool noMovement);
    void SampleOne(float frame, std::size_t i, SampleCursor& cursor, BoneSample& out, bool linear, bool noMovement);

    std::size_t BoneCount() const { return bones_.size(); }
    const std::vector<std::uint32_t>& Ticks() const { return ticks_; }
    // Rotation keys of matrix i: their count, the tick of one, the tick of
    // the last key of the original (which a reduction keeps).
    int RotationKeyCount(std::size_t i) const { return static_cast<int>(bones_[i].tracks[kRotation].count); }
    std::uint32_t RotationKeyTick(std::size_t i, std::uint32_t key) const {
        return Tick(bones_[i].tracks[kRotation], key);
    }
    std::uint32_t HighestRotationTick(std::size_t i) const { return bones_[i].highestRotationTick; }
    // Earliest and latest tick of any key; false without keys.
    bool KeyTickRange(std::uint32_t& lowest, std::uint32_t& highest) const;
    // The keys as they play back, into the tracks (names, parents and rest
    // matrices are left as they are; tracks beyond `tracks` are not made).
    void DecodeInto(std::vector<MatrixTrack>& tracks) const;
    // Keys of each encoding, and the bytes this object holds.
    std::size_t KeyCount() const;
    std::size_t HeldBytes() const;

    // The decoded ends of a segment: t = (ticks - from) * rate, rotations'
    // b already on the shorter arc with the slerp's squared angle and 1 /
    // sinc of it. The reduction builds its candidates with the same two
    // steps, so that what it measures is what plays.
    struct Segment {
        std::uint32_t position = ~std::uint32_t{0};  // keys at or before it; ~0: none
        double from = 0.0, rate = 0.0;
        Float4 a, b;
        float angle2 = 0.0f, inverseSinc = 1.0f;
        bool still = false;  // a and b the same value: a throughout
    };
    static void Between(Segment& segment, Float4 a, Float4 b, double fromTick, double toTick, int kind);
    static Float4 At(const Segment& segment, double ticks, int kind, bool linear);

private:
    struct Track {
        Encoding encoding = Encoding::kRest;
        std::uint8_t rebuilt = 3;
        std::uint32_t count = 0;
        std::uint32_t firstTime = 0;   // into the time indices
        std::uint32_t firstValue = 0;  // into the pool of its encoding (in keys)
        Range range;
    };
    struct Bone {
        Track tracks[3];
        Float4 rest[3];  // scale, rotation, translation of the rest matrix
        bool root = false;
        std::uint32_t highestRotationTick = 0;
    };
    std::uint32_t Tick(const Track& track, std::uint32_t key) const {
        const std::size_t k = std::size_t{track.firstTime} + key;
        return ticks_[wideTimes_ ? times32_[k] : times16_[k]];
    }
    Float4 Value(const Track& track, int kind, std::uint32_t key) const;
    std::uint32_t Locate(const Track& track, std::int64_t ticks, std::uint32_t& at) const;
    const Segment& SegmentAt(std::size_t i, int kind, std::uint32_t position);
    Float4 SampleTrack(std::size_t i, int kind, double ticks, std::int64_t whole, std::uint32_t& cursor, bool linear);

    std::vector<std::uint32_t> ticks_;
    bool wideTimes_ = false;
    std::vector<std::uint16_t> times16_;
    std::vector<std::uint32_t> times32_;
    std::vector<std::uint16_t> quantised_;  // three a key
    std::vector<Float4> floats_;
    std::vector<Bone> bones_;
    std::vector<Segment> segments_;  // the last sampled of each track, three a bone
};

}  // namespace dx8
