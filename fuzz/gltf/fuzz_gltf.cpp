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

// The reader builds at most its budget, kBaseBytes and kBytesPerByte for
// each byte of the input; what it holds besides (the JSON parser's strings,
// the sets of channels seen, the skeleton's tables per node) is a small
// multiple of the input.
constexpr std::size_t kBytesBesides = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace xi = velmora::ximport;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    velmora::Result<xi::Character> read;
    const std::size_t peak =
        peak_memory::PeakDuring([&] { read = xi::ReadGltf(in, "/nonexistent-velmora-fuzz/fuzz.gltf"); });
    const xi::Character& character = read.value;
    const std::size_t bound = xi::kBaseBytes + xi::kBytesPerByte * size + kBytesBesides * size + (1u << 20);
    if (peak > bound) {
        std::fprintf(stderr, "reading %zu bytes held %zu bytes at once (bound %zu)\n", size, peak, bound);
        std::abort();
    }
    // A success gives frames; a failure says so and gives nothing.
    if (read ? character.frames.empty() : !character.frames.empty()) std::abort();
    if (!read && read.error.rfind("/nonexistent-velmora-fuzz/fuzz.gltf: ", 0) != 0) std::abort();
    return 0;
}
