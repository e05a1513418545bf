/*
 * Builds tagged chunk streams in memory and parses them back, with file access only at the two
 * ends. The saver appends to one buffer: a tag goes in as a marker header, a size call patches
 * that header, and data calls then use up the announced byte count. A saver opened on a file
 * touches the disk only in CloseFile, which hands the finished buffer to the atomic writer. The
 * loader works over one contiguous buffer, borrowed or owned, and checks each header against the
 * bytes left before it exposes a block. On both sides the first error sticks and stops further
 * chunk calls until the object is reset.
 */
#include "host/stream/stream.h"

#include "host/stream/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Tags in a loaded stream can hold arbitrary bytes, so unprintable ones are escaped for messages:
// byte 0x07 becomes \x07.
std::string TagText(const char* tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // Without the unsigned type a byte such as 0xFF could be passed as a negative int and
        // print as eight hex digits, too many for `hex`.
        unsigned char c = static_cast<unsigned char>(tag[i]);
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

// Stops at the first NUL, so a shorter string is not read past its end. A longer string passes,
// and callers use its first four characters.
bool ValidTag(const char* tag) {
    if (!tag) return false;
    for (int i = 0; i < 4; ++i)
        if (tag[i] == '\0') return false;
    return true;
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t* p) {
    // Each byte is widened before the shift; as a promoted int, a high top byte shifted by 24
    // would reach the sign bit.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Every append that can grow the saver's buffer is held to this limit, so its size fits 32 bits
// and no block size can equal ORN_MARKER_SIZE, which is 15 higher.
constexpr std::size_t kMaxStreamSize = 0xFFFFFFF0u;  // offsets stay 32-bit

}  // namespace

// ---------------------------------------------------------------- saver

OrnFileSaver::OrnFileSaver() = default;
OrnFileSaver::~OrnFileSaver() = default;

// Keeps the first message, since later failures usually follow from it. Returns false so that
// callers can return the call itself.
bool OrnFileSaver::Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
}

bool OrnFileSaver::OpenMemory() {
    CloseMemory();
    open_ = true;
    return true;
}

void OrnFileSaver::CloseMemory() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    error_.clear();
    path_.clear();
    pendingTag_ = SIZE_MAX;
    blockLeft_ = 0;
    open_ = false;
}

bool OrnFileSaver::OpenFile(const char* path) {
    CloseMemory();
    // Has to come after CloseMemory, which would otherwise erase the error.
    if (!path || !*path) return Fail("no file name given");
    path_ = path;
    open_ = true;
    return true;
}

bool OrnFileSaver::CheckBlockComplete() {
    if (blockLeft_ != 0)
        return Fail("chunk '" + std::string(blockTag_) + "' is " + std::to_string(blockLeft_) +
                    " bytes short of its announced size");
    return true;
}

bool OrnFileSaver::SaveTag(const char* tag) {
    if (!Ok()) return false;
    if (!ValidTag(tag)) return Fail("chunk tag must have four characters");
    if (!CheckBlockComplete()) return false;
    if (buffer_.size() + ORN_CHUNK_HEADER_SIZE > kMaxStreamSize) return Fail("stream exceeds 4 GiB");
    // Remembers where this header starts so that SaveBlockSize can patch it. If no size follows,
    // the header already stands as a complete marker.
    pendingTag_ = buffer_.size();
    std::uint8_t header[ORN_CHUNK_HEADER_SIZE];
    std::memcpy(header, tag, 4);
    PutU32(header + 4, ORN_MARKER_SIZE);
    buffer_.insert(buffer_.end(), header, header + ORN_CHUNK_HEADER_SIZE);
    // ValidTag ruled out NULs and the fifth byte stays zero, so this can be read as a C string in
    // messages.
    std::memcpy(blockTag_, tag, 4);
    return true;
}

bool OrnFileSaver::SaveBlockSize(std::uint32_t size) {
    if (!Ok()) return false;
    // The header must be the last thing in the buffer: with a tag at offset 20, the size is
    // accepted only while the buffer holds 28 bytes.
    if (pendingTag_ == SIZE_MAX || pendingTag_ + ORN_CHUNK_HEADER_SIZE != buffer_.size())
        return Fail("block size given without a tag right before it");
    if (size == ORN_MARKER_SIZE) return Fail("block size 0xFFFFFFFF is reserved for markers");
    // Room for the whole block is checked here, so SaveDataToFile needs no limit check of its own.
    if (buffer_.size() + size > kMaxStreamSize) return Fail("stream exceeds 4 GiB");
    PutU32(buffer_.data() + pendingTag_ + 4, size);
    pendingTag_ = SIZE_MAX;
    blockLeft_ = size;
    return true;
}

bool OrnFileSaver::SaveDataToFile(const void* data, std::uint32_t size) {
    if (!Ok()) return false;
    // Comes before the null check, so an empty block may be saved with a null pointer.
    if (size == 0) return true;
    if (!data) return Fail("no data given for chunk '" + std::string(blockTag_) + "'");
    // A marker leaves blockLeft_ at 0, so data straight after a tag without a size fails here too.
    if (size > blockLeft_)
        return Fail("chunk '" + std::string(blockTag_) + "' got " + std::to_string(size) + " bytes with only " +
                    std::to_string(blockLeft_) + " left of its block");
    const auto* p = static_cast<const std::uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + size);
    blockLeft_ -= size;
    pendingTag_ = SIZE_MAX;
    return true;
}

bool OrnFileSaver::SaveChunk(const char* tag, const void* data, std::uint32_t size) {
    return SaveTag(tag) && SaveBlockSize(size) && SaveDataToFile(data, size);
}

bool OrnFileSaver::SaveRaw(const void* data, std::size_t size) {
    if (!Ok()) return false;
    if (!CheckBlockComplete()) return false;
    if (buffer_.size() + size > kMaxStreamSize) return Fail("stream exceeds 4 GiB");
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (size) buffer_.insert(buffer_.end(), p, p + size);
    // Ends the chance to give the preceding tag a size, even when no bytes were added; that tag
    // stays a marker.
    pendingTag_ = SIZE_MAX;
    return true;
}

bool OrnFileSaver::CloseFile() {
    if (path_.empty()) return Fail("the saver was not opened on a file");
    if (!CheckBlockComplete() || !Ok()) return false;
    // On failure the buffer and path are kept but the error sticks, so calling again does not
    // retry; the saver must be reopened.
    if (velmora::Status written = velmora::WriteFileAtomically(path_, buffer_.data(), buffer_.size()); !written)
        return Fail(path_ + ": " + written.error);
    buffer_.clear();
    path_.clear();
    open_ = false;
    return true;
}

namespace {
std::string Reason(int error) { return std::strerror(error); }
}  // namespace

bool velmora::ReadWholeFile(const char* path, std::vector<std::uint8_t>& out, std::string& error) {
    out.clear();
    // Non-blocking, so that a FIFO or a device never waits; only regular
    // files are read.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the file: " + Reason(errno);
        return false;
    }
    struct stat info;
    std::string why;
    if (::fstat(fd, &info) != 0) why = "cannot open the file: " + Reason(errno);
    else if (S_ISDIR(info.st_mode)) why = "cannot open the file: " + Reason(EISDIR);
    else if (!S_ISREG(info.st_mode)) why = "not a regular file";
    else if (static_cast<std::uint64_t>(info.st_size) > kMaxStreamSize) why = "larger than 4 GiB";
    std::vector<std::uint8_t> bytes;
    // The reported size is only a hint for the allocation. The loop reads until end of file and
    // checks the limit again, because the file may change meanwhile.
    if (why.empty()) bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[65536];
    while (why.empty()) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = "read error: " + Reason(errno);
        if (n <= 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxStreamSize) why = "larger than 4 GiB";
        else bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (!why.empty()) {
        error = why;
        return false;
    }
    // Set only on success; after a failure `out` is empty.
    out = std::move(bytes);
    return true;
}

// ---------------------------------------------------------------- loader

OrnFileLoader::OrnFileLoader() = default;
OrnFileLoader::~OrnFileLoader() = default;

void OrnFileLoader::SetBuffer(const void* buffer, std::uint32_t size, bool keepCopy) {
    copy_.clear();
    error_.clear();
    errorOffset_ = 0;
    pos_ = 0;
    // Forgets the previous chunk, so no block of the old buffer can be copied. source_ is kept, so
    // a name set beforehand still appears in errors.
    current_ = Current{};
    if (!buffer) size = 0;
    if (keepCopy && size) {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        copy_.assign(p, p + size);
        data_ = copy_.data();
    } else {
        data_ = static_cast<const std::uint8_t*>(buffer);
    }
    size_ = size;
}

bool OrnFileLoader::OpenFile(const char* path) {
    SetBuffer(nullptr, 0, false);
    if (!path || !*path) {
        Fail(0, "no file name given");
        return false;
    }
    source_ = path;
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!velmora::ReadWholeFile(path, bytes, error)) {
        Fail(0, error);
        return false;
    }
    copy_ = std::move(bytes);
    data_ = copy_.data();
    // The cast loses nothing, because ReadWholeFile refuses content above kMaxStreamSize.
    size_ = static_cast<std::uint32_t>(copy_.size());
    return true;
}

void OrnFileLoader::Fail(std::uint32_t offset, const std::string& message) {
    if (!error_.empty()) return;
    errorOffset_ = offset;
    error_ =
        (source_.empty() ? std::string("stream") : source_) + ": offset " + std::to_string(offset) + ": " + message;
}

std::uint32_t OrnFileLoader::GetPosition() const {
    // An unread block is skipped by arithmetic alone: with a 5-byte block at offset 8, pos_ is
    // still 8 but the next header is sought at 13.
    return current_.unread ? current_.dataOffset + current_.size : pos_;
}

bool OrnFileLoader::ReadHeader(std::uint32_t at, Header& out) {
    // Reaching the exact end is no error: the result is false while Ok() stays true, which is how
    // callers tell the end from damage.
    if (!Ok() || at >= size_) return false;
    std::uint32_t left = size_ - at;
    if (left < ORN_CHUNK_HEADER_SIZE) {
        Fail(at, "truncated chunk header (" + std::to_string(left) + " of 8 bytes)");
        return false;
    }
    std::memcpy(out.tag, data_ + at, 4);
    out.size = GetU32(data_ + at + 4);
    out.marker = out.size == ORN_MARKER_SIZE;
    // Compares against the remainder instead of adding to `at`, which could wrap around in 32
    // bits. With 12 bytes left, a block may have at most 4.
    if (!out.marker && out.size > left - ORN_CHUNK_HEADER_SIZE) {
        Fail(at, "chunk '" + TagText(out.tag) + "' announces " + std::to_string(out.size) + " bytes but only " +
                     std::to_string(left - ORN_CHUNK_HEADER_SIZE) + " are left");
        return false;
    }
    return true;
}

bool OrnFileLoader::CheckHeader(const char* tag, bool) {
    Header h;
    // Even this test can set the error state, when the next header is truncated or announces too
    // much.
    if (!ValidTag(tag) || !ReadHeader(GetPosition(), h)) return false;
    return std::memcmp(h.tag, tag, 4) == 0;
}

bool OrnFileLoader::PeekTag(char out[4]) {
    Header h;
    if (!ReadHeader(GetPosition(), h)) return false;
    std::memcpy(out, h.tag, 4);
    return true;
}

bool OrnFileLoader::GetInfoIfTag(const char* tag) {
    std::uint32_t at = GetPosition();
    Header h;
    if (!ValidTag(tag) || !ReadHeader(at, h)) return false;
    // On a mismatch current_ is untouched, so the previous chunk's unread block can still be
    // copied.
    if (std::memcmp(h.tag, tag, 4) != 0) return false;
    pos_ = at + ORN_CHUNK_HEADER_SIZE;
    current_.dataOffset = pos_;
    current_.marker = h.marker;
    current_.size = h.marker ? 0 : h.size;
    current_.unread = !h.marker;
    return true;
}

bool OrnFileLoader::SkipChunk() {
    std::uint32_t at = GetPosition();
    Header h;
    if (!ReadHeader(at, h)) return false;
    // Skipping a marker passes only its 8-byte header; chunks of a nested record after it must be
    // skipped one by one.
    pos_ = at + ORN_CHUNK_HEADER_SIZE + (h.marker ? 0 : h.size);
    current_ = Current{};
    return true;
}

std::uint32_t OrnFileLoader::GetSizeDataBlock(bool) const { return current_.size; }

// The destination must have room for GetSizeDataBlock() bytes. Null is accepted only for an empty
// block, and a second call for the same chunk returns false.
bool OrnFileLoader::CopyTagDataToPointer(void* destination) {
    if (!current_.unread || (!destination && current_.size)) return false;
    if (current_.size) std::memcpy(destination, data_ + current_.dataOffset, current_.size);
    pos_ = current_.dataOffset + current_.size;
    current_.unread = false;
    return true;
}

std::uint32_t OrnFileLoader::CopyTagDataToPointer(void* destination, std::uint32_t capacity) {
    if (!current_.unread) return 0;
    std::uint32_t n = current_.size < capacity ? current_.size : capacity;
    if (!destination) n = 0;
    if (n) std::memcpy(destination, data_ + current_.dataOffset, n);
    // Moves past the whole block whatever was copied: for 10 bytes and a capacity of 4, the other
    // 6 are dropped. A null destination also consumes the block and returns 0.
    pos_ = current_.dataOffset + current_.size;
    current_.unread = false;
    return n;
}
