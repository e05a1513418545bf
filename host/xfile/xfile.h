// Reading and writing DirectX .x files (text, binary, MSZIP-compressed; 32- or
// 64-bit floats). Every function reports failure through its return value;
// no exception leaves this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "host/xfile/document.h"
#include "host/xfile/export.h"

namespace velmora::xfile {

struct ReadOptions {
    int maxDepth = 64;  // nesting of data objects and braces
    // Upper bound of the inflated stream of a compressed file.
    std::size_t maxInflatedBytes = std::size_t{1} << 30;
};

// A document, or the reason there is none: "name:line:column: what" for
// text, "name: byte N: what" for binary (N counts bytes of the inflated
// stream, header included, in compressed files).
struct ReadResult {
    Document document;
    std::string error;
    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};

VELMORA_XFILE_API ReadResult ReadFile(const std::string& path, const ReadOptions& options = {});
// `name` only labels error messages.
VELMORA_XFILE_API ReadResult ReadMemory(std::string_view bytes, std::string_view name = "<memory>",
                                        const ReadOptions& options = {});

struct WriteOptions {
    Format format = Format::Text;
    int floatBits = 32;     // 32 or 64
    bool templates = true;  // declare the non-core templates the document uses
};

// Empty on success, otherwise what went wrong.
struct Status {
    std::string error;
    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};

// The whole file in `out`. Fails on a bad option or on text that the chosen
// form cannot hold (a string with a quote or line break in a text file, an
// empty or malformed name).
VELMORA_XFILE_API Status WriteMemory(const Document& doc, const WriteOptions& options, std::string& out);
VELMORA_XFILE_API Status WriteFile(const Document& doc, const std::string& path, const WriteOptions& options = {});

// "txt", "bin", "tzip", "bzip" (the header's format field, without padding).
VELMORA_XFILE_API std::string_view FormatName(Format format);
VELMORA_XFILE_API std::optional<Format> ParseFormat(std::string_view name);

// The text of `velmora xfile info FILE` for a document that was read from
// `path`: header, frame tree, meshes, animation sets.
VELMORA_XFILE_API void RenderInfo(std::ostream& out, const Document& doc, std::string_view path);
// Reads `path` and renders its info; on a read error nothing is written.
VELMORA_XFILE_API Status PrintInfo(std::ostream& out, const std::string& path);
// Reads `in` and writes it to `out` in the given form (floatBits 32 or 64).
VELMORA_XFILE_API Status Convert(const std::string& in, const std::string& out, Format format, int floatBits);

}  // namespace velmora::xfile
