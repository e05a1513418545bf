// Error-bounded compression of an interpolate set: every track sampled on
// the motion's key grid is quantised with as few bits as keep the motion
// within a tolerance (host/dx8/compressed.h).
//
// The error is measured the way it is seen: at virtual points a fixed
// distance from each joint along +-x, +-y and +-z of the joint's frame, in
// world space through the whole hierarchy (an error at the hips moves the
// fingertips), at every key time of the set and half-way between
// consecutive ones. The tolerance bounds the largest of these errors.
//
// How: tracks whose keys are all one value cost nothing a frame; tracks
// keyed off the grid most tracks share keep their keys as they are. The
// others are chosen segment by segment (32 samples): each track's ways of
// storing the segment (one step d of the grid per segment, finer and finer)
// with the error each makes at the samples; each joint's lever to the
// virtual points of every bone below it (measured on the original's poses
// of the segment). A bone's bound is the root of the sum of squares of its
// chain's errors times their levers; from the coarsest choice, while some
// bone is over a target, the step on the worst one's chain that takes most
// off the bounds that are over, for its bits, is taken. The target is then
// scaled up while the error measured through the hierarchy at the
// segment's frames stays within the tolerance, and the cheapest choice that
// did is kept; the tracks of small subtrees then go a step coarser where
// the measured error of the bones they move allows. Last, the whole motion
// is measured; segments next to a frame over the tolerance are chosen again
// with less margin.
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

// Stores the set's keys in the compressed form with no new error: each
// segment on the grid that gives every value back bit for bit in the fewest
// bits (keys that came out of a compression go back onto the grids they
// were quantised on), components no grid gives back as f32; a track of one
// value as that value (its first and last key kept). The form a compressed
// motion had, back from its saved keys; every answer stays as it was.
VELMORA_API CompressionResult RepackInterpolateSet(Zyn_DX8_MatrixInterpolateSet& set);

// The errors of `other` against `original` at the virtual points, over the
// key times of `original` and half-way between them (matrices both have).
VELMORA_API PointError MeasurePointError(Zyn_DX8_MatrixInterpolateSet& original, Zyn_DX8_MatrixInterpolateSet& other,
                                         double pointDistance);

// The bytes the keys of an uncompressed set take while played (key and
// sampling tables), as CompressionResult::bytesBefore counts them.
VELMORA_API std::size_t PlayedKeyBytes(const Zyn_DX8_MatrixInterpolateSet& set);

}  // namespace dx8
