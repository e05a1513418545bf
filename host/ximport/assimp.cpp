#include "host/ximport/assimp.h"

namespace velmora::ximport {

Status ReadWithAssimp(std::string_view, const std::string& path, FileKind kind, Character& out) {
    out = Character{};
    return Status::Failure(path + ": " + KindName(kind) + " files are not read yet");
}

}  // namespace velmora::ximport
