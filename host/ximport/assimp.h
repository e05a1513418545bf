// FBX and COLLADA files, read by libassimp in a child process, so that a
// file that crashes or exhausts the parser cannot take the caller down.
#pragma once

#include <string>
#include <string_view>

#include "host/status.h"
#include "host/ximport/character.h"
#include "host/ximport/formats.h"

namespace velmora::ximport {

// Reads the FBX or COLLADA file held in `bytes` (read from `path`, which
// names it in messages). A failure is "PATH: what".
VELMORA_API Status ReadWithAssimp(std::string_view bytes, const std::string& path, FileKind kind, Character& out);

}  // namespace velmora::ximport
