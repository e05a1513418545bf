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

#include <optional>
#include <string>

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

// The units a motion read from `character` is in, by what its reader says.
LengthUnit AssumedUnits(const ximport::Character& character);
// The same for the file `path` ("FILE#NAME" too), told by its first bytes
// without reading it whole; `retargeted`: the reference set's (metres).
LengthUnit AssumedUnits(const std::string& path, bool retargeted);

// `tolerance` and the point distance in `units`, as the library keeps them.
kinebank::MotionCompression CompressionFor(const Tolerance& tolerance, LengthUnit units);
dx8::CompressionSettings SettingsFor(const Tolerance& tolerance, LengthUnit units);

}  // namespace velmora::bank
