// A temporary file beside an output, renamed over the output when the write
// succeeded and removed otherwise.
#pragma once

#include <cstdio>
#include <string>

namespace velmora::play {

class TempFile {
public:
    explicit TempFile(std::string target) : target_(std::move(target)), path_(target_ + ".partial") {}
    ~TempFile() {
        if (!committed_) std::remove(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& Path() const { return path_; }
    // Renames the temporary file to the target; an error message, or "".
    std::string Commit() {
        if (std::rename(path_.c_str(), target_.c_str()) != 0) return target_ + ": cannot be written";
        committed_ = true;
        return "";
    }

private:
    std::string target_;
    std::string path_;
    bool committed_ = false;
};

}  // namespace velmora::play
