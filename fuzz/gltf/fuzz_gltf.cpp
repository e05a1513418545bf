// libFuzzer target for the glTF reader: any bytes, as a .glb or a .gltf,
// read or refused with a message, within a bounded amount of memory. The
// file's folder does not exist, so no URI the input names is ever read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/ximport/gltf.h"
#include "tests/host/xfile/peak_memory.h"

namespace {

// The reader may build kBaseValues values whatever the input, and
// kValuesPerByte per byte of it; a value (a key, a vertex, a track's share)
// costs at most some hundreds of bytes while it is built.
constexpr std::size_t kBytesPerValue = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace xi = velmora::ximport;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    xi::Character character;
    velmora::Status read;
    const std::size_t peak = peak_memory::PeakDuring(
        [&] { read = xi::ReadGltf(in, "/nonexistent-velmora-fuzz/fuzz.gltf", character); });
    const std::size_t bound =
        kBytesPerValue * (xi::kBaseValues + xi::kValuesPerByte * size) + 64 * size + (1u << 20);
    if (peak > bound) {
        std::fprintf(stderr, "reading %zu bytes held %zu bytes at once (bound %zu)\n", size, peak, bound);
        std::abort();
    }
    // A success gives frames; a failure says so and gives nothing.
    if (read ? character.frames.empty() : !character.frames.empty()) std::abort();
    if (!read && read.error.rfind("/nonexistent-velmora-fuzz/fuzz.gltf: ", 0) != 0) std::abort();
    return 0;
}
