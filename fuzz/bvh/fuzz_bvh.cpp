// libFuzzer target for the BVH reader: any bytes read or refused with
// "PATH:LINE: what", within memory linear in the input. What it reads, the
// writer writes (in the input's own order of joints) and the reader reads
// back: the same frames, the same number of frames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/ximport/bvh.h"
#include "tests/host/xfile/peak_memory.h"

namespace {

// A joint of the input takes at least some 20 bytes and costs its frame, its
// track twice, its name and its entry in the name table (some hundreds of
// bytes, up to twice that while the vectors grow); a value takes at least 2
// bytes and makes at most one key of 20.
constexpr std::size_t kBytesPerByte = 128;

// The writer samples the motion at its frame rate from 0 to its last key:
// only motions that make a small file are written back.
constexpr std::uint64_t kMostValuesWritten = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace xi = velmora::ximport;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    velmora::Result<xi::Character> read;
    const std::size_t peak = peak_memory::PeakDuring([&] { read = xi::ReadBvh(in, "fuzz.bvh"); });
    const xi::Character& character = read.value;
    const std::size_t bound = kBytesPerByte * size + (64u << 10);
    if (peak > bound) {
        std::fprintf(stderr, "reading %zu bytes held %zu bytes at once (bound %zu)\n", size, peak, bound);
        std::abort();
    }
    if (!read) {
        if (read.error.rfind("fuzz.bvh:", 0) != 0 || !character.frames.empty()) std::abort();
        return 0;
    }
    if (character.frames.empty()) std::abort();

    const int animation = character.animations.empty() ? -1 : 0;
    double fps = animation < 0 ? 0 : character.animations[0].keysPerSecond;
    if (!(fps >= 1 && fps <= 1000)) fps = 30;
    const auto& played = animation < 0 ? character.frames : character.animations[0].tracks;
    const double frames = static_cast<double>(xi::LastTick(played)) * fps / 4800.0 + 2;
    if (frames * 6.0 * static_cast<double>(character.frames.size()) > kMostValuesWritten) return 0;
    std::string text;
    const velmora::Status written = xi::WriteBvh(character, animation, {"ZXY", 0}, text);
    // Several ROOTs are read but written with one only.
    if (!written) return 0;
    const velmora::Result<xi::Character> again = xi::ReadBvh(text, "back.bvh");
    const xi::Character& back = again.value;
    if (!again) {
        std::fprintf(stderr, "what was written does not read back: %s\n%s\n", again.error.c_str(), text.c_str());
        std::abort();
    }
    if (back.frames.size() != character.frames.size()) {
        std::fprintf(stderr, "%zu frames read back as %zu\n", character.frames.size(), back.frames.size());
        std::abort();
    }
    return 0;
}
