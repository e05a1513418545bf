// Saving a file atomically, shared by the chunk streams and the X-file
// writer. Free of everything else, so that each library builds it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

// Writes `size` bytes to `path` atomically: a temporary file beside the
// target, flushed, renamed over it; a failure leaves the old file as it was
// and no temporary file behind. A file that is replaced keeps its permission
// bits and, where the process may set them, its owner and group; a new file
// gets the permissions the umask allows. A path that is a symbolic link
// (or a chain of them) writes the file it leads to, and the link stays.
// Empty on success, else what failed and the system's reason (without the
// path), for example "cannot create the file: No such file or directory".
std::string WriteFileAtomically(const std::string& path, const void* data, std::size_t size);

}  // namespace velmora
