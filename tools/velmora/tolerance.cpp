/*
 * Turns a tolerance typed with its unit into lengths in a motion's own units, and turns results
 * back into the user's unit for reports. ParseTolerance and CompressionOf read the texts,
 * AssumedUnits supplies a motion's units, and CompressionFor scales the tolerance and point
 * distance to them. It also stores the user's unit and its length in the result, which is what
 * UserLength and CompressionCells later divide by and print.
 */
#include "tools/velmora/tolerance.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "host/ximport/formats.h"
#include "host/ximport/source.h"
#include "tools/velmora/bank_ops.h"

namespace velmora::bank {

namespace {

constexpr int kExitUsage = 2;

struct UnitName {
    const char* symbol;
    LengthUnit unit;
    double metres;
};
constexpr UnitName kUnits[] = {
    {"mm", LengthUnit::Millimetre, 0.001},
    {"cm", LengthUnit::Centimetre, 0.01},
    {"m", LengthUnit::Metre, 1.0},
};

const UnitName& Of(LengthUnit unit) {
    for (const UnitName& u : kUnits)
        if (u.unit == unit) return u;
    // Reached only by a value outside the enumerators; gives millimetres.
    return kUnits[0];
}

}  // namespace

const char* UnitSymbol(LengthUnit unit) { return Of(unit).symbol; }
double Metres(LengthUnit unit) { return Of(unit).metres; }

std::optional<LengthUnit> ParseUnit(const std::string& text) {
    for (const UnitName& u : kUnits)
        if (text == u.symbol) return u.unit;
    return std::nullopt;
}

Tolerance ParseTolerance(const std::string& text) {
    // Only builds the exception; each caller throws it.
    auto refuse = [&text](const std::string& why) -> BankError {
        return BankError("--tolerance '" + text + "': " + why, kExitUsage);
    };
    const char* begin = text.data();
    const char* end = begin + text.size();
    double value = 0.0;
    // from_chars ignores the locale and stops at the first character that is not part of the
    // number: "1e-4m" gives 0.0001 and leaves "m". It skips no leading blanks, so " 1mm" is
    // refused.
    const auto [rest, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || rest == begin)
        throw refuse("not a length (a number and its unit: 0.1mm, 0.01cm, 1e-4m)");
    std::string unit(rest, end);
    // Drops one blank only: with two, the unit keeps a blank in front and is refused as unknown.
    if (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
    if (unit.empty())
        throw refuse("a tolerance needs its unit (mm, cm or m): a bare number would be in units the file may not "
                     "state");
    const std::optional<LengthUnit> parsed = ParseUnit(unit);
    if (!parsed) throw refuse("unknown unit '" + unit + "' (mm, cm or m)");
    // from_chars also reads "inf" and "nan", hence the finite test.
    if (!std::isfinite(value) || !(value > 0.0)) throw refuse("the tolerance must be a positive length");
    return {value, *parsed, text};
}

std::optional<CompressionRequest> CompressionOf(const std::string& tolerance, const std::string& units) {
    if (tolerance.empty()) return std::nullopt;
    // Empty `units` gives nullopt here, which means the file's own units.
    return CompressionRequest{ParseTolerance(tolerance), ParseUnit(units)};
}

LengthUnit AssumedUnits(const ximport::Character& character) {
    // What the reader states comes before the guess by format.
    if (character.units == "metres") return LengthUnit::Metre;
    if (character.format == "BVH") return LengthUnit::Centimetre;
    return LengthUnit::Metre;
}

LengthUnit AssumedUnits(const ximport::MotionSource& source, bool retargeted) {
    if (retargeted) return LengthUnit::Metre;
    std::ifstream in(source.file, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Cuts the buffer to the bytes read, so that a file shorter than 4096 bytes is not judged with
    // zero padding.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return ximport::KindOf(head) == ximport::FileKind::Bvh ? LengthUnit::Centimetre : LengthUnit::Metre;
}

// For 0.1mm and a motion in centimetres, perMetre is 100, so unitLength is 0.001 * 100 = 0.1, the
// tolerance 0.1 * 0.1 = 0.01 and the point distance 0.03 * 100 = 3.
kinebank::MotionCompression CompressionFor(const Tolerance& tolerance, LengthUnit units) {
    kinebank::MotionCompression out;
    // Lengths in the motion's units: a length in metres over the metres of one unit.
    const double perMetre = 1.0 / Metres(units);
    out.unit = UnitSymbol(tolerance.unit);
    out.unitLength = Metres(tolerance.unit) * perMetre;
    out.tolerance = tolerance.value * out.unitLength;
    out.pointDistance = kPointDistanceMetres * perMetre;
    return out;
}

dx8::CompressionSettings SettingsFor(const Tolerance& tolerance, LengthUnit units) {
    const kinebank::MotionCompression kept = CompressionFor(tolerance, units);
    return {kept.tolerance, kept.pointDistance};
}

namespace {
// Three significant digits, not three decimals: 12.345 shows as 12.3.
std::string Figure(double value) {
    std::ostringstream text;
    text.precision(3);
    text << value;
    return text.str();
}
}  // namespace

// The inverse of CompressionFor's scaling: 0.0043 in a centimetre motion with unitLength 0.1 shows
// as "0.043mm".
std::string UserLength(double length, const kinebank::MotionCompression& compression) {
    return Figure(length / compression.unitLength) + compression.unit;
}

std::string BytesPerBoneFrame(std::uint64_t bytes, const kinebank::MotionCompression& compression) {
    const std::uint64_t cells = compression.bones * compression.frames;
    return cells ? Figure(static_cast<double>(bytes) / static_cast<double>(cells)) : std::string("-");
}

std::vector<std::string> CompressionColumns() {
    return {"tolerance", "bytes before", "bytes after", "per bone and frame", "largest error", "99th percentile"};
}

std::vector<std::string> CompressionCells(const kinebank::MotionCompression& c) {
    const std::string tolerance = UserLength(c.tolerance, c);
    // Three cells instead of six; the reason stands in the "bytes after" column.
    if (!c.done) return {tolerance, std::to_string(c.bytesBefore), "kept as read: " + (c.problem.empty() ? std::string("nothing to compress") : c.problem)};
    return {tolerance,
            std::to_string(c.bytesBefore),
            std::to_string(c.bytesAfter),
            BytesPerBoneFrame(c.bytesBefore, c) + " -> " + BytesPerBoneFrame(c.bytesAfter, c),
            UserLength(c.maxError, c),
            UserLength(c.p99Error, c)};
}

}  // namespace velmora::bank
