// libFuzzer target for the X file reader. Whatever it reads must also write,
// and what was written must read back and write again to the same bytes.
// A read must also hold at most kBytesPerStreamByte bytes of memory per byte
// of the stream it reads (the input, or the inflated stream of a compressed
// file, which is limited by the input's size).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/xfile/xfile.h"
#include "tests/host/xfile/peak_memory.h"

using namespace velmora::xfile;

namespace {

// Every object costs its struct (a frame or a mesh some hundreds of bytes),
// and a vector of them up to twice that while it grows.
constexpr std::size_t kBytesPerStreamByte = 128;

// The largest stream the reader may work on for this input.
std::size_t StreamBound(std::string_view in, const ReadOptions& options) {
    if (in.size() < 20 || (in.substr(8, 4) != "tzip" && in.substr(8, 4) != "bzip")) return in.size();
    std::uint32_t total = 0;
    for (int i = 3; i >= 0; --i) total = total << 8 | static_cast<std::uint8_t>(in[16 + static_cast<std::size_t>(i)]);
    return in.size() +
           std::min<std::size_t>({total, in.size() * kMaxInflateRatio + kInflateAllowance, options.maxInflatedBytes});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReadOptions options;
    options.maxInflatedBytes = 64u << 20;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    ReadResult r;
    const std::size_t peak = peak_memory::PeakDuring([&] { r = ReadMemory(in, "fuzz.x", options); });
    const std::size_t bound = kBytesPerStreamByte * StreamBound(in, options) + (64u << 10);
    if (peak > bound) {
        std::fprintf(stderr, "reading %zu bytes held %zu bytes at once (bound %zu)\n", size, peak, bound);
        std::abort();
    }
    if (!r.ok()) {
        if (r.error.empty()) std::abort();
        return 0;
    }
    for (Format f : {Format::Binary, Format::Text, Format::BinaryZip}) {
        std::string first;
        if (!WriteMemory(r.value.document, {f, 32, true}, first).ok()) {
            if (f == Format::Binary) std::abort();  // binary holds everything
            continue;                               // text cannot hold some names and strings
        }
        ReadResult again = ReadMemory(first, "again.x");
        if (!again.ok()) std::abort();
        std::string second;
        if (!WriteMemory(again.value.document, {f, 32, true}, second).ok() || second != first) std::abort();
    }
    return 0;
}
