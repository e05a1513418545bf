// What `velmora info FILE`, `velmora convert` and `velmora bank check` share
// about reading motion files of any format.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "channels/kinebank/ximport.h"
#include "host/ximport/character.h"
#include "host/ximport/source.h"

namespace velmora::cli {

class Context;

// A file that cannot be read or written: the message names it.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A motion file with an optional "#NAME", read: the character and the index
// of the chosen animation (-1: none chosen).
struct ReadMotion {
    ximport::Character character;
    ximport::MotionSource source;
    int chosen = -1;
};

// Reads `source` (the file "-" alone: standard input; a chosen one: that
// animation of the file); throws FileError naming the file and what is wrong.
ReadMotion ReadChosen(const ximport::MotionSource& source);

// The keys of an animation, of every kind.
std::size_t KeyCount(const ximport::Animation& animation);

// Prints what `path` ("-": standard input) holds, as a table or as JSON.
void RunFileInfo(Context& context, const std::string& path, bool json);

// The figures of a motion's compression as JSON, lengths in the user's unit.
nlohmann::ordered_json CompressionJson(const kinebank::MotionCompression& compression);

// Prints what `path` holds with each animation compressed within
// `tolerance` (when not empty) in `units` (empty: the file's own).
void RunFileInfo(Context& context, const std::string& path, bool json, const std::string& tolerance,
                 const std::string& units);

// How a file was read, for one line of a table: "BVH; units: ...; mirrored z: ...".
std::string DescribeReading(const ximport::Character& character);

}  // namespace velmora::cli
