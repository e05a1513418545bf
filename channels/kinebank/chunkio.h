// Bounded reads of the data blocks the held objects store, shared by the
// library's own sources (not part of the plug-in's interface).
#pragma once

#include <cstdint>
#include <cstring>

#include "host/stream/stream.h"

namespace kinebank {

// After a successful GetInfoIfTag: copies the block into `out`, which has
// exactly sizeof(T) bytes. A longer block is cut to the field; a shorter
// block or a marker leaves `out` unchanged. True when `out` was set.
template <class T>
bool ReadBlockValue(OrnFileLoader& loader, T& out) {
    if (loader.IsMarker() || loader.GetSizeDataBlock() < sizeof(T)) return false;
    T value;
    if (loader.CopyTagDataToPointer(&value, static_cast<std::uint32_t>(sizeof(T))) != sizeof(T)) return false;
    out = value;
    return true;
}

// After a successful GetInfoIfTag: the block as a new, always terminated
// text (delete[] it), or null for a marker. The text ends at the first NUL.
inline char* ReadBlockText(OrnFileLoader& loader, std::uint32_t limit = UINT32_MAX) {
    if (loader.IsMarker()) return nullptr;
    std::uint32_t size = loader.GetSizeDataBlock();
    if (size > limit) size = limit;
    // The loader never announces more bytes than its buffer holds, so this
    // allocation is bounded by the input.
    char* text = new char[size + std::size_t{1}];
    std::uint32_t got = loader.CopyTagDataToPointer(text, size);
    text[got] = '\0';
    return text;
}

// A new heap copy of `text` (delete[] it); an empty text for null.
inline char* CopyText(const char* text) {
    if (!text) text = "";
    std::size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Writes `text` with its NUL as a block (an empty text for null).
inline bool SaveText(OrnFileSaver& saver, const char* tag, const char* text) {
    if (!text) text = "";
    return saver.SaveChunk(tag, text, static_cast<std::uint32_t>(std::strlen(text) + 1));
}

}  // namespace kinebank
