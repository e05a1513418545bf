// What `velmora info FILE`, `velmora convert` and `velmora bank check` share
// about reading motion files of any format.
#pragma once

#include <stdexcept>
#include <string>

#include "host/ximport/character.h"

namespace velmora::cli {

class Context;

// A file that cannot be read or written: the message names it.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Prints what `path` ("-": standard input) holds, as a table or as JSON.
void RunFileInfo(Context& context, const std::string& path, bool json);

// How a file was read, for one line of a table: "BVH; units: ...; mirrored z: ...".
std::string DescribeReading(const ximport::Character& character);

}  // namespace velmora::cli
