// A temporary file beside an output, renamed over the output when the write
// succeeded and removed otherwise: the one atomic writer (AtomicFile) for a
// writer that fills a file by its name. Writers of `velmora play` outputs
// derive from OutputWriter instead, which commits only when every output of
// the command is complete.
#pragma once

#include <string>

#include "host/stream/atomic_file.h"

namespace velmora::play {

class TempFile {
public:
    explicit TempFile(std::string target) : target_(std::move(target)) { error_ = file_.Open(target_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // The temporary file to write (empty when it could not be made).
    const std::string& Path() const { return file_.TemporaryPath(); }
    // Flushes and renames the temporary file to the target; an error message, or "".
    std::string Commit() {
        const std::string why = error_.empty() ? file_.Commit() : error_;
        return why.empty() ? why : target_ + ": cannot be written: " + why;
    }

private:
    std::string target_;
    std::string error_;
    velmora::AtomicFile file_;
};

}  // namespace velmora::play
