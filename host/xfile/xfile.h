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
#include <vector>

#include "host/export.h"
#include "host/status.h"
#include "host/xfile/document.h"

namespace velmora::xfile {

struct ReadOptions {
    int maxDepth = 64;  // nesting of data objects and braces
    // Largest file (or standard input) that is read at all.
    std::size_t maxFileBytes = std::size_t{1} << 30;
    // Upper bound of the inflated stream of a compressed file. A stream is
    // also limited to the size its size field declares and to
    // kMaxInflateRatio times the compressed file (plus kInflateAllowance).
    std::size_t maxInflatedBytes = std::size_t{1} << 30;
};
inline constexpr std::size_t kMaxInflateRatio = 256;
inline constexpr std::size_t kInflateAllowance = std::size_t{1} << 20;

// What reading a file gives.
struct Contents {
    Document document;
    // What the file holds that the document does not, one kind a line, as
    // "WHAT in OBJECT (COUNT)": unknown data objects, references and extra
    // values it does not keep, declarations of non-standard templates.
    std::vector<std::string> dropped;
};
// The contents, or the reason there are none (both fields then empty):
// "name:line:column: what" for text, "name: byte N: what" for binary (N
// counts bytes of the inflated stream, header included, in compressed files).
using ReadResult = Result<Contents>;

// Reads a regular file. Anything else (a directory, FIFO, device) is refused
// with "PATH: not a regular file" without blocking, and a file larger than
// maxFileBytes with "PATH: too large (N bytes, limit M)", before anything is
// allocated for it; a file without the "xof " header is refused after its
// first 16 bytes.
VELMORA_API ReadResult ReadFile(const std::string& path, const ReadOptions& options = {});
// The bytes of a regular file, whatever they hold, under the same rules and
// messages as ReadFile (non-blocking open, fstat first, regular files only,
// at most maxFileBytes). A failure is "PATH: what".
VELMORA_API Status ReadFileBytes(const std::string& path, std::string& out, const ReadOptions& options = {});
// Reads what an open descriptor delivers up to its end (a pipe, a terminal,
// a redirected file), with the same limits; `name` labels messages.
VELMORA_API ReadResult ReadDescriptor(int fd, std::string_view name, const ReadOptions& options = {});
// What a command line names: "-" is standard input ("<stdin>" in messages),
// anything else a path for ReadFile.
VELMORA_API ReadResult ReadInput(const std::string& pathOrDash, const ReadOptions& options = {});
// `name` only labels error messages.
VELMORA_API ReadResult ReadMemory(std::string_view bytes, std::string_view name = "<memory>",
                                  const ReadOptions& options = {});

struct WriteOptions {
    Format format = Format::Text;
    int floatBits = 32;     // 32 or 64
    bool templates = true;  // declare the non-core templates the document uses
};

// The whole file in `out`. Fails on a bad option or on text that the chosen
// form cannot hold (a string with a quote or line break in a text file, an
// empty or malformed name).
VELMORA_API Status WriteMemory(const Document& doc, const WriteOptions& options, std::string& out);
// Writes a temporary file beside `path` and renames it over `path`, so that
// `path` is either the old file or the whole new one.
VELMORA_API Status WriteFile(const Document& doc, const std::string& path, const WriteOptions& options = {});

// "txt", "bin", "tzip", "bzip" (the header's format field, without padding).
VELMORA_API std::string_view FormatName(Format format);
VELMORA_API std::optional<Format> ParseFormat(std::string_view name);

// The text of `velmora xfile info FILE` for a document that was read from
// `path`: header, frame tree, meshes, animation sets.
VELMORA_API void RenderInfo(std::ostream& out, const Document& doc, std::string_view path);
// Reads `path` (ReadInput: "-" is standard input) and renders its info; on a
// read error nothing is written.
VELMORA_API Status PrintInfo(std::ostream& out, const std::string& path);
struct ConvertOptions {
    Format format = Format::Text;
    int floatBits = 32;   // 32 or 64
    bool strict = false;  // refuse when the document does not hold everything
};
struct Conversion {
    std::vector<std::string> dropped;  // what the input held that the output lacks (Contents::dropped)
};
using ConvertResult = Result<Conversion>;
// Reads `in` (ReadInput) and writes it to `out` (WriteFile: atomically) in the
// given form. What the document model does not hold is left out and listed in
// `dropped`; with `strict` nothing is written when anything would be, and the
// refusal still lists what would have been dropped.
VELMORA_API ConvertResult Convert(const std::string& in, const std::string& out, const ConvertOptions& options);
VELMORA_API Status Convert(const std::string& in, const std::string& out, Format format, int floatBits);

}  // namespace velmora::xfile
