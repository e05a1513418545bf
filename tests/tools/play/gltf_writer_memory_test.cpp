// What the glTF writer holds: the samples it bakes, once. Memory is counted
// by replacing the global allocation functions of this test program
// (peak_memory.h): the peak of the bytes held while one file is written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <unistd.h>

#include "tests/host/xfile/peak_memory.h"
#include "tools/velmora/play/output.h"

namespace velmora::play {
namespace {

namespace fs = std::filesystem;

constexpr int kBones = 20;
constexpr int kFrames = 5000;

// A chain of kBones frames turning a little more at every output frame.
Playback TurningChain() {
    Playback playback;
    for (int b = 0; b < kBones; ++b) playback.character.frames.push_back({"bone" + std::to_string(b), b - 1, {}});
    for (int f = 0; f < kFrames; ++f) {
        FrameRecord& frame = playback.frames.emplace_back();
        frame.milliseconds = f * 40;
        frame.bones.resize(kBones);
        for (int b = 0; b < kBones; ++b) {
            const float angle = 0.001f * static_cast<float>(f * (b + 1));
            frame.bones[static_cast<std::size_t>(b)].rotation = {0, std::sin(angle), 0, std::cos(angle)};
            frame.bones[static_cast<std::size_t>(b)].translation = {0, 1, 0};
        }
    }
    return playback;
}

// The bytes of the samples: per output frame its time, and per bone its
// scale, rotation and translation (10 floats).
constexpr std::size_t kSampleBytes = kFrames * (1 + kBones * 10) * sizeof(float);

TEST(GltfMemory, TheSamplesAreHeldOnceWhateverTheForm) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("velmora-gltf-memory-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const Playback playback = TurningChain();
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "glb" : "gltf");
        const std::string path = (dir / (binary ? "chain.glb" : "chain.gltf")).string();
        Status written;
        const std::size_t peak = peak_memory::PeakDuring([&] { written = WriteGltf(playback, path, binary); });
        ASSERT_EQ(written.error, "");
        // What is not samples (the model, its JSON, the character's arrays)
        // is small beside them; a second copy of them, or their base64, is not.
        EXPECT_GE(peak, kSampleBytes);
        EXPECT_LT(peak, kSampleBytes + kSampleBytes / 8) << "samples " << kSampleBytes;
        // The file holds them all: the buffer, or its base64.
        EXPECT_GT(fs::file_size(path), binary ? kSampleBytes : kSampleBytes / 3 * 4);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::play
