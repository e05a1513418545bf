// MSZIP, the compression of "tzip" and "bzip" .x files. After the 16-byte
// header comes a u32 total size (the inflated size with the header; some
// writers leave the header out), then blocks: u16 inflated size, u16 size of
// what follows, "CK", raw deflate data. Each block is compressed with the up
// to 32 KiB before it as its dictionary. Inside of libvelmora-xfile (not
// installed).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::xfile::detail {

// What went wrong, and at which byte of the file.
struct MszipError {
    std::size_t offset;
    std::string what;
};

// One zlib stream of raw deflate data, inflating or deflating, ended when it
// goes out of scope.
class ZStream {
public:
    enum class Mode { Inflate, Deflate };
    // `Started()` says whether zlib could set it up.
    explicit ZStream(Mode mode);
    ~ZStream();
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    bool Started() const { return started_; }
    z_stream* operator->() { return &zs_; }
    z_stream* get() { return &zs_; }

private:
    z_stream zs_{};
    Mode mode_;
    bool started_;
};

// The file's header followed by the inflated stream of a compressed file,
// without zero-filling what inflate writes anyway.
class InflatedBuffer {
public:
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }
    // Room for `n` bytes in all; grows by copying, which only a file whose
    // blocks claim more than their data can hold makes it do.
    void Reserve(std::size_t n);
    // `n` more bytes at the end, to be written by the caller.
    char* Extend(std::size_t n);

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Inflates the compressed stream of `file` (the whole file, its header
// included) and appends it to `out`. The stream is limited to what its size
// field declares, to kMaxInflateRatio times the file (real files compress
// far less) and to `maxInflatedBytes`. After each block, `afterBlock` sees
// the stream inflated so far (its start and size). Throws MszipError.
void InflateMszip(std::string_view file, std::uint64_t maxInflatedBytes, InflatedBuffer& out,
                  const std::function<void(const char*, std::size_t)>& afterBlock);

// Appends the size field and the blocks of `stream` (what follows the
// header) to `out`, in blocks of at most 32 KiB of input. Throws MszipError.
void DeflateMszip(std::string_view stream, std::string& out);

}  // namespace velmora::xfile::detail
