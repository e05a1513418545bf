// Compression tolerances as users write them ("0.1mm", "0.01cm", "1e-4m"),
// and the units the lengths of a motion are in.
//
// A tolerance is a length at virtual points 3 cm from each joint
// (host/dx8/compress.h). It always carries its unit: a bare number is
// refused, because what it would mean depends on a file's units, which most
// formats do not state. A motion's units are what its reader says (glTF, FBX
// and COLLADA are read in metres); X files state none and are taken as
// metres, as the sample and the readers that convert are; BVH files, which
// state none either, as centimetres, as motion capture writes them. A motion
// retargeted at import has the reference set's lengths and is taken as
// metres. `--units` overrides the assumption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channels/kinebank/ximport.h"
#include "host/dx8/compress.h"
#include "host/ximport/character.h"

namespace velmora::bank {

enum class LengthUnit { Millimetre, Centimetre, Metre };
const char* UnitSymbol(LengthUnit unit);  // "mm", "cm", "m"
double Metres(LengthUnit unit);
// "mm", "cm" or "m"; none for anything else.
std::optional<LengthUnit> ParseUnit(const std::string& text);

// The virtual points' distance from their joint.
inline constexpr double kPointDistanceMetres = 0.03;

struct Tolerance {
    double value = 0.0;  // in `unit`, finite and positive
    LengthUnit unit = LengthUnit::Millimetre;
    std::string text;  // as given
};

// "NUMBER UNIT" with an optional blank between them. Throws BankError with
// the usage exit status, saying what is wrong, for anything else: a bare
// number, an unknown unit, zero, a negative or non-finite number.
Tolerance ParseTolerance(const std::string& text);

// What --tolerance and --units ask of an import.
struct CompressionRequest {
    Tolerance tolerance;
    std::optional<LengthUnit> units;  // none: the file's own (see above)
};

// What --tolerance and --units texts ask for; none without a tolerance.
// Throws as ParseTolerance does.
std::optional<CompressionRequest> CompressionOf(const std::string& tolerance, const std::string& units);

// The units a motion read from `character` is in, by what its reader says.
LengthUnit AssumedUnits(const ximport::Character& character);
// The same for the file of `source`, told by its first bytes without reading
// it whole; `retargeted`: the reference set's (metres).
LengthUnit AssumedUnits(const ximport::MotionSource& source, bool retargeted);

// `tolerance` and the point distance in `units`, as the library keeps them.
kinebank::MotionCompression CompressionFor(const Tolerance& tolerance, LengthUnit units);
dx8::CompressionSettings SettingsFor(const Tolerance& tolerance, LengthUnit units);

// Reports. A length of the motion as the user gave the tolerance: "0.043mm".
std::string UserLength(double length, const kinebank::MotionCompression& compression);
// Bytes per bone and key frame ("12.5"); "-" without either.
std::string BytesPerBoneFrame(std::uint64_t bytes, const kinebank::MotionCompression& compression);
// The columns of a compression table after the motion's, and one motion's
// cells: tolerance, bytes before and after, the same per bone and frame,
// the largest and 99th-percentile error; a motion left as it is says why.
std::vector<std::string> CompressionColumns();
std::vector<std::string> CompressionCells(const kinebank::MotionCompression& compression);

}  // namespace velmora::bank
