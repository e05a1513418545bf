// Saving a file atomically, shared by the chunk streams, the X-file writer
// and the tool's outputs. Free of everything but the host's Status, so that each
// library (and the tool) builds it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/status.h"

namespace velmora {

// A file that replaces `path` only when it is complete. The content goes to
// a temporary file beside the target, named `.NAME.tmp-XXXXXX` (hidden, and
// never ending like the target), which is locked while it is written and
// removed unless the file is committed. Commit flushes it to disk and renames
// it over the target. A file that is replaced keeps its permission bits and,
// where the process may set them, its owner and group; a new file gets the
// permissions the umask allows. A path that is a symbolic link (or a chain of
// them) writes the file it leads to, and the link stays.
//
// After a successful commit, temporary files of the same target that no live
// writer holds (left by a killed run) are removed.
//
// Every step answers with a Status whose error is what failed and the
// system's reason (without the path), for example "cannot create the file:
// No such file or directory".
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Makes the temporary file for `path`.
    Status Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    // The temporary file's descriptor (owned by this object), or -1.
    int Descriptor() const { return fd_; }
    const std::string& TemporaryPath() const { return temp_; }
    // The file the commit replaces (`path` with its links followed).
    const std::string& Target() const { return target_; }

    // Appends bytes.
    Status Write(const void* data, std::size_t size);
    // Flushes the content to disk; the file is complete but not yet in place.
    Status Finish();
    // Finishes (unless done) and renames the temporary file over the target.
    Status Commit();
    // Removes the temporary file (also done by the destructor unless committed).
    void Abandon();

private:
    // Abandons the file: "WHAT: REASON".
    Status Fail(const std::string& what, int error);

    int fd_ = -1;
    bool finished_ = false;
    std::string target_;
    std::string temp_;
};

// The name a temporary file of `target` has: `.NAME.tmp-` and six letters or
// digits, in the target's folder. True when `name` (a file name without
// folder) is one of them.
bool IsTemporaryNameOf(const std::string& name, const std::string& targetFileName);

// Writes `size` bytes to `path` through an AtomicFile; a failure is said as
// the AtomicFile says it.
Status WriteFileAtomically(const std::string& path, const void* data, std::size_t size);

}  // namespace velmora
