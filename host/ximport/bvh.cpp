#include "host/ximport/bvh.h"

namespace velmora::ximport {

Status ReadBvh(std::string_view, const std::string& path, Character& out) {
    out = Character{};
    return Status::Failure(path + ": BVH files are not read yet");
}

}  // namespace velmora::ximport
