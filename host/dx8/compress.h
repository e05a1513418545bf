// Error-bounded compression of an interpolate set: keys dropped where the
// motion stays within a tolerance without them, what is left stored
// quantised (host/dx8/compressed.h).
//
// The error is measured the way it is seen: at virtual points a fixed
// distance from each joint along +-x, +-y and +-z of the joint's frame, in
// world space through the whole hierarchy (an error at the hips moves the
// fingertips), at every key time of the set and half-way between
// consecutive ones. The tolerance bounds the largest of these errors.
//
// How: each joint gets a share of the tolerance (the tolerance over the
// number of joints on the longest chain through it, so that the shares on
// any chain add up to at most the whole) and a lever (how far the virtual
// points of its subtree reach from it), which turn the share into a bound
// on its own rotation, translation and scale errors; each track keeps the
// fewest keys a greedy pass finds within its bound, measured on the values
// as they are stored. The world error is then measured; as shares that add
// up on every chain are far from what the errors do together, the shares
// are scaled up while the measured error stays within the tolerance, and
// the smallest result that does is kept.
#pragma once

#include <cstddef>
#include <string>

#include "host/dx8/dx8.h"

namespace dx8 {

struct CompressionSettings {
    // The largest error allowed at the virtual points, in the set's units;
    // 0 (or anything not a finite positive number): the set stays as it is.
    double tolerance = 0.0;
    // The virtual points' distance from their joint, in the set's units.
    double pointDistance = 3.0;
};

struct CompressionResult {
    bool compressed = false;
    std::string problem;  // why the set stays as it is (empty when there was nothing to do)
    std::size_t bones = 0;
    std::size_t frames = 0;  // distinct key times of the original
    std::size_t keysBefore = 0, keysAfter = 0;
    // Memory the keys take while played: the key tables of the set and their
    // sampling tables before, the compressed form after.
    std::size_t bytesBefore = 0, bytesAfter = 0;
    // Errors at the virtual points against the original, in the set's units.
    double maxError = 0.0, p99Error = 0.0;
};

struct PointError {
    double max = 0.0, p99 = 0.0;
    std::size_t samples = 0;  // (time, joint) pairs measured
};

// Compresses `set` within `settings`; on success the set holds the compressed
// form (Zyn_DX8_MatrixInterpolateSet::IsCompressed) and answers from it. A set
// that is already compressed is compressed again from what it plays.
VELMORA_API CompressionResult CompressInterpolateSet(Zyn_DX8_MatrixInterpolateSet& set,
                                                     const CompressionSettings& settings);

// Stores the set's keys, every one of them, in the compressed form where
// that keeps every value bit for bit (keys that came out of a compression
// do), as floats where it does not: the form a compressed motion had, back
// from its saved keys, with no new error.
VELMORA_API CompressionResult RepackInterpolateSet(Zyn_DX8_MatrixInterpolateSet& set);

// The errors of `other` against `original` at the virtual points, over the
// key times of `original` and half-way between them (matrices both have).
VELMORA_API PointError MeasurePointError(Zyn_DX8_MatrixInterpolateSet& original, Zyn_DX8_MatrixInterpolateSet& other,
                                         double pointDistance);

// The bytes the keys of an uncompressed set take while played (key and
// sampling tables), as CompressionResult::bytesBefore counts them.
VELMORA_API std::size_t PlayedKeyBytes(const Zyn_DX8_MatrixInterpolateSet& set);

}  // namespace dx8
