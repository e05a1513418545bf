// libFuzzer target for the X file reader. Whatever it reads must also write,
// and what was written must read back and write again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/xfile/xfile.h"

using namespace velmora::xfile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReadOptions options;
    options.maxInflatedBytes = 64u << 20;
    ReadResult r = ReadMemory(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.x", options);
    if (!r.ok()) {
        if (r.error.empty()) std::abort();
        return 0;
    }
    for (Format f : {Format::Binary, Format::Text, Format::BinaryZip}) {
        std::string first;
        if (!WriteMemory(r.document, {f, 32, true}, first).ok()) {
            if (f == Format::Binary) std::abort();  // binary holds everything
            continue;                               // text cannot hold some names and strings
        }
        ReadResult again = ReadMemory(first, "again.x");
        if (!again.ok()) std::abort();
        std::string second;
        if (!WriteMemory(again.document, {f, 32, true}, second).ok() || second != first) std::abort();
    }
    return 0;
}
