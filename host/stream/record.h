// Bounded reading and writing of the data in channel records, for every
// channel that saves one (the outside types, the plug-ins).
//
// Two levels:
//
// - Chunks of the stream: a plain value (`SaveValue` / `ReadValueChunk`,
//   `ReadBlockValue`) and a NUL-terminated text (`SaveText` /
//   `ReadBlockText`) as one chunk each.
// - Data blocks built in memory: `BlockWriter` collects values, counted
//   arrays and counted strings and writes them as one chunk; `BlockReader`
//   parses a copied block and never reads past its end. Every count is
//   checked against the bytes that are left before anything is allocated.
//
// Everything here is inline: a plug-in that uses it links nothing more than
// the stream itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "host/stream/stream.h"

namespace velmora {

// ------------------------------------------------------------ chunks

// Bytes of the loader's buffer not yet consumed.
inline std::uint32_t BytesLeft(const OrnFileLoader& loader) {
    return loader.GetSize() > loader.GetPosition() ? loader.GetSize() - loader.GetPosition() : 0;
}

// After a successful GetInfoIfTag: copies the block into `out`, which has
// exactly sizeof(T) bytes. A longer block is cut to the value; a shorter
// block or a marker leaves `out` unchanged. True when `out` was set.
template <class T>
bool ReadBlockValue(OrnFileLoader& loader, T& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (loader.IsMarker() || loader.GetSizeDataBlock() < sizeof(T)) return false;
    T value;
    if (loader.CopyTagDataToPointer(&value, static_cast<std::uint32_t>(sizeof(T))) != sizeof(T)) return false;
    out = value;
    return true;
}

// Reads a whole optional chunk `tag` that holds exactly one value: true with
// `found` false when the next chunk is another; false when the chunk is there
// but is not a block of exactly sizeof(T) bytes (or the stream fails).
template <class T>
bool ReadValueChunk(OrnFileLoader& loader, const char* tag, T& value, bool* found = nullptr) {
    if (found) *found = false;
    if (!loader.GetInfoIfTag(tag)) return loader.Ok();
    if (loader.IsMarker() || loader.GetSizeDataBlock() != sizeof(T) || !ReadBlockValue(loader, value)) return false;
    if (found) *found = true;
    return loader.Ok();
}

// A heap copy of a NUL-terminated text; an empty text for null.
inline std::unique_ptr<char[]> CopyText(const char* text) {
    if (!text) text = "";
    const std::size_t n = std::strlen(text);
    auto copy = std::make_unique_for_overwrite<char[]>(n + 1);
    std::memcpy(copy.get(), text, n + 1);
    return copy;
}

// After a successful GetInfoIfTag: the block (at most `limit` bytes of it) as
// a new, always terminated text, or null for a marker. The text ends at the
// first NUL. The whole block is consumed.
inline std::unique_ptr<char[]> ReadBlockText(OrnFileLoader& loader,
                                             std::uint32_t limit = std::numeric_limits<std::uint32_t>::max()) {
    if (loader.IsMarker()) return nullptr;
    std::uint32_t size = loader.GetSizeDataBlock();
    if (size > limit) size = limit;
    // The loader never announces more bytes than its buffer holds, so this
    // allocation is bounded by the input.
    auto text = std::make_unique_for_overwrite<char[]>(size + std::size_t{1});
    const std::uint32_t got = loader.CopyTagDataToPointer(text.get(), size);
    text[got] = '\0';
    return text;
}

// Writes `text` with its NUL as one block (an empty text for null).
inline bool SaveText(OrnFileSaver& saver, const char* tag, const char* text) {
    if (!text) text = "";
    return saver.SaveChunk(tag, text, static_cast<std::uint32_t>(std::strlen(text) + 1));
}

// After a successful GetInfoIfTag: copies the whole data block; false for a
// marker.
inline bool ReadBlock(OrnFileLoader& loader, std::vector<std::uint8_t>& out) {
    if (loader.IsMarker()) return false;
    // The loader has checked the header against its buffer: the block is
    // there in full, so its size is a justified allocation.
    const std::uint32_t size = loader.GetSizeDataBlock();
    out.resize(size);
    return loader.CopyTagDataToPointer(out.data(), size) == size && loader.Ok();
}

// ------------------------------------------------------- data blocks

// Little-endian values, counts (u32), counted arrays and counted strings
// (u32 size, bytes, no NUL), written as one chunk.
class BlockWriter {
public:
    template <class T>
    void Put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        PutBytes(&value, sizeof(T));
    }
    void PutBytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void PutCount(std::size_t count) { Put(static_cast<std::uint32_t>(count)); }
    void PutString(const std::string& text) {
        PutCount(text.size());
        PutBytes(text.data(), text.size());
    }
    // A count, then the elements' bytes.
    template <class T>
    void PutArray(const std::vector<T>& items) {
        static_assert(std::is_trivially_copyable_v<T>);
        PutCount(items.size());
        if (!items.empty()) PutBytes(items.data(), items.size() * sizeof(T));
    }
    // What was put, for a block that is part of a larger one.
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    // Writes the block as one chunk; false when it is too large for one.
    bool Write(OrnFileSaver& saver, const char* tag) const {
        if (bytes_.size() > std::numeric_limits<std::uint32_t>::max() - 1) return false;
        return saver.SaveChunk(tag, bytes_.data(), static_cast<std::uint32_t>(bytes_.size()));
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Parses what BlockWriter wrote. The first failure sticks: every later read
// fails too, so a chain of reads can be checked once.
class BlockReader {
public:
    BlockReader(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
    explicit BlockReader(const std::vector<std::uint8_t>& block) : BlockReader(block.data(), block.size()) {}

    template <class T>
    bool Get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return GetBytes(&value, sizeof(T));
    }
    bool GetBytes(void* out, std::size_t size) {
        if (!ok_ || size > left_) return ok_ = false;
        if (size) std::memcpy(out, data_, size);
        data_ += size;
        left_ -= size;
        return true;
    }
    // A byte that must be 0 or 1.
    bool GetBool(bool& value) {
        std::uint8_t byte = 0;
        if (!Get(byte) || byte > 1) return ok_ = false;
        value = byte != 0;
        return true;
    }
    // A count of elements of at least `minElementSize` bytes each; fails
    // when the block cannot hold that many.
    bool GetCount(std::uint32_t& count, std::size_t minElementSize) {
        if (!Get(count)) return false;
        if (minElementSize && count > left_ / minElementSize) return ok_ = false;
        return true;
    }
    bool GetString(std::string& text) {
        std::uint32_t size = 0;
        if (!GetCount(size, 1)) return false;
        text.assign(reinterpret_cast<const char*>(data_), size);
        data_ += size;
        left_ -= size;
        return true;
    }
    template <class T>
    bool GetArray(std::vector<T>& items) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint32_t count = 0;
        if (!GetCount(count, sizeof(T))) return false;
        items.resize(count);
        return count == 0 || GetBytes(items.data(), std::size_t{count} * sizeof(T));
    }

    bool Ok() const { return ok_; }
    // Everything parsed and nothing left over.
    bool Done() const { return ok_ && left_ == 0; }
    // Bytes not parsed yet: for a part of a larger block, what follows it.
    std::size_t Left() const { return left_; }

private:
    const std::uint8_t* data_;
    std::size_t left_;
    bool ok_ = true;
};

}  // namespace velmora
