// Inside of libvelmora-dx8 (not installed): type records, and building and
// parsing the data blocks of the channel records. A block is filled in memory and written as
// one chunk; on loading it is copied out of the stream whole and parsed with
// a reader that never reads past its end and checks every count against the
// bytes that are left before it allocates anything.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "host/channel/channel.h"
#include "host/stream/stream.h"

namespace dx8::detail {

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
    // Writes the block as one chunk.
    bool Write(OrnFileSaver& saver, const char* tag) const;

private:
    std::vector<std::uint8_t> bytes_;
};

class BlockReader {
public:
    BlockReader(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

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
    std::size_t Left() const { return left_; }

private:
    const std::uint8_t* data_;
    std::size_t left_;
    bool ok_ = true;
};

// Bytes of the loader's buffer not yet consumed.
inline std::uint32_t BytesLeft(const OrnFileLoader& loader) {
    return loader.GetSize() > loader.GetPosition() ? loader.GetSize() - loader.GetPosition() : 0;
}

// Copies the data block of the chunk just consumed; false for a marker.
bool ReadBlock(OrnFileLoader& loader, std::vector<std::uint8_t>& out);

// Reads a whole optional block chunk into a fixed-size value: true with
// `found` false when the next chunk is another; false when the chunk is there
// but is not a block of exactly sizeof(T) bytes.
template <class T>
bool ReadValueChunk(OrnFileLoader& loader, const char* tag, T& value, bool* found = nullptr) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (found) *found = false;
    if (!loader.GetInfoIfTag(tag)) return loader.Ok();
    if (loader.IsMarker() || loader.GetSizeDataBlock() != sizeof(T)) return false;
    T copy;
    if (loader.CopyTagDataToPointer(&copy, sizeof(T)) != sizeof(T)) return false;
    value = copy;
    if (found) *found = true;
    return loader.Ok();
}

// The format version chunk every record of this library starts its own part
// with. False (and a reason in `error`) for a version this build cannot read.
bool WriteVersion(OrnFileSaver& saver, const char* tag, std::uint32_t version);
bool ReadVersion(OrnFileLoader& loader, const char* tag, std::uint32_t newest, std::string& error);

// The type record of one of this library's types (name, own GUID as base
// type, flags 0), and setting it on a channel built with `new`.
ChannelType TypeRecord(const GUID& type);
void SetOwnType(Orn_Channel& channel, const GUID& type);

// Reports a record that could not be loaded through the engine's warning
// messages: "<what> record: <problem> (byte <offset>)".
void ReportLoadError(Orn_Channel& channel, const char* what, const std::string& problem,
                     const OrnFileLoader& loader);

}  // namespace dx8::detail
