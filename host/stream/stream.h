// Tagged chunk streams: the format of every channel record.
//
// A stream is a sequence of chunks. Each chunk starts with an 8-byte header:
// a four-character tag and a little-endian unsigned 32-bit size. A size of
// 0xFFFFFFFF marks a marker, a tag with no data block (a marker either stands
// alone or is followed by a nested record); any other size is the exact
// length of the data block that follows. A reader can therefore always tell a
// marker from a block and skip a block it does not want.
//
// `OrnFileSaver` writes chunks: `SaveTag` starts a chunk as a marker,
// `SaveBlockSize` right after it turns it into a block of that size, and
// `SaveDataToFile` fills the block. Misuse (data without a block, more or
// fewer bytes than announced) puts the saver in an error state that the
// caller sees through `Ok()`.
//
// `OrnFileLoader` reads chunks from a buffer it never reads past. A header
// that announces more bytes than are left is an error (`Ok()` false, with the
// offset in `Error()`), never a crash.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "host/export.h"
#include "host/status.h"

static_assert(std::endian::native == std::endian::little, "chunk streams store the host's little-endian bytes");

inline constexpr std::uint32_t ORN_MARKER_SIZE = 0xFFFFFFFFu;
inline constexpr std::uint32_t ORN_CHUNK_HEADER_SIZE = 8;

class VELMORA_API OrnFileSaver {
public:
    OrnFileSaver();
    ~OrnFileSaver();
    OrnFileSaver(const OrnFileSaver&) = delete;
    OrnFileSaver& operator=(const OrnFileSaver&) = delete;

    // Starts an empty in-memory stream (dropping any previous content).
    bool OpenMemory();
    const std::uint8_t* GetBuffer() const { return buffer_.data(); }
    std::uint32_t GetBufferSize() const { return static_cast<std::uint32_t>(buffer_.size()); }
    // Drops the content and the error state.
    void CloseMemory();

    // Collects the stream in memory; `CloseFile` writes it to `path`
    // atomically (a temporary file beside it, flushed, renamed over it).
    // A file that is replaced keeps its permission bits and, where the
    // process may set them, its owner and group; a new file gets the
    // permissions the process's umask allows. A path that is a symbolic link
    // writes the file it leads to (the link stays).
    bool OpenFile(const char* path);
    // False, with `Error()` set and the old file untouched, on any failure.
    // Errors name the file and the system's reason.
    bool CloseFile();

    bool SaveTag(const char* tag);
    bool SaveBlockSize(std::uint32_t size);
    bool SaveDataToFile(const void* data, std::uint32_t size);

    // A whole block chunk in one call.
    bool SaveChunk(const char* tag, const void* data, std::uint32_t size);
    template <class T>
    bool SaveValue(const char* tag, const T& value) {
        return SaveChunk(tag, &value, static_cast<std::uint32_t>(sizeof(T)));
    }
    // Raw bytes outside any chunk (for container formats built on streams).
    bool SaveRaw(const void* data, std::size_t size);

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

private:
    bool Fail(std::string message);
    bool CheckBlockComplete();

    std::vector<std::uint8_t> buffer_;
    std::string path_;
    std::string error_;
    std::size_t pendingTag_ = SIZE_MAX;  // header offset of a tag still able to take a size
    std::uint32_t blockLeft_ = 0;
    char blockTag_[5] = {};
    bool open_ = false;
};

namespace velmora {
// Reads the whole regular file `path` (at most 4 GiB). False with `error` set
// to "cannot open the file: <reason>", "not a regular file", "read error:
// <reason>" or "larger than 4 GiB" (without the path) on failure. (An
// exported function of the library, so it keeps its bool and error text.)
VELMORA_API bool ReadWholeFile(const char* path, std::vector<std::uint8_t>& out, std::string& error);
}  // namespace velmora

class VELMORA_API OrnFileLoader {
public:
    OrnFileLoader();
    ~OrnFileLoader();
    OrnFileLoader(const OrnFileLoader&) = delete;
    OrnFileLoader& operator=(const OrnFileLoader&) = delete;

    // Reads from `buffer`. With `keepCopy` false the caller keeps the buffer
    // alive while the loader reads; with true the loader copies it.
    void SetBuffer(const void* buffer, std::uint32_t size, bool keepCopy);
    // Reads a whole file into the loader. False with `Error()` set on failure.
    bool OpenFile(const char* path);
    // Name used in error messages (a file name, say).
    void SetSourceName(std::string name) { source_ = std::move(name); }

    // True, and the chunk's header consumed, when the next chunk has `tag`;
    // false and nothing consumed otherwise. An unread data block of the
    // previous chunk is skipped first.
    bool GetInfoIfTag(const char* tag);
    // The same test without consuming anything.
    bool CheckHeader(const char* tag, bool unused = false);
    // The data block size of the chunk just consumed (0 for a marker).
    std::uint32_t GetSizeDataBlock(bool unused = false) const;
    // Whether the chunk just consumed is a marker.
    bool IsMarker() const { return current_.marker; }
    // Copies the whole data block of the chunk just consumed and consumes it.
    // False when there is no unread block.
    bool CopyTagDataToPointer(void* destination);
    // Bounded form: copies at most `capacity` bytes of the block, consumes the
    // whole block, returns the number of bytes copied.
    std::uint32_t CopyTagDataToPointer(void* destination, std::uint32_t capacity);

    // The tag of the next chunk, without consuming it; false at the end or on error.
    bool PeekTag(char out[4]);
    // Consumes the next chunk whole (header and block).
    bool SkipChunk();

    std::uint32_t GetPosition() const;
    std::uint32_t GetSize() const { return size_; }
    bool AtEnd() const { return GetPosition() >= size_; }
    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    // Byte offset at which the first error was found.
    std::uint32_t ErrorOffset() const { return errorOffset_; }

private:
    struct Header {
        char tag[4];
        std::uint32_t size;
        bool marker;
    };
    bool ReadHeader(std::uint32_t at, Header& out);
    void Fail(std::uint32_t offset, const std::string& message);

    std::vector<std::uint8_t> copy_;
    const std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t pos_ = 0;  // just after the last consumed header, or after its block once read
    struct Current {
        std::uint32_t dataOffset = 0;
        std::uint32_t size = 0;
        bool marker = true;
        bool unread = false;
    } current_;
    std::string source_;
    std::string error_;
    std::uint32_t errorOffset_ = 0;
};
