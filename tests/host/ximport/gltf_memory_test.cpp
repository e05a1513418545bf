// What a glTF read holds at its peak, counted by replacing the global
// allocation functions of this test program (peak_memory.h): the file's
// bytes, the reader's model of its JSON text, its decoded buffers and the
// character it gives, and through the import channel the channels made of
// it too (what `velmora bank check` and `bank new` do with a file).
//   - A file of many short clips stays within 4 times its size and a fixed
//     amount, as .glb and as .gltf with its buffer in a data: URI.
//   - The small files that once grew huge stay small: under 100 MB and 1 s
//     to read, and what their motion adds to a scene under 10 MB.
//   - A file that reuses its data is refused once it would build more than
//     the budget, having held no more than that.
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "host/ximport/formats.h"
#include "host/ximport/gltf.h"
#include "host/ximport/import_channel.h"
#include "tests/host/xfile/peak_memory.h"
#include "tests/host/ximport/gltf_builder.h"

namespace {

namespace fs = std::filesystem;
namespace xi = velmora::ximport;
using peak_memory::PeakDuring;

constexpr std::size_t kMiB = std::size_t{1} << 20;

class GltfMemory : public ::testing::Test {
public:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / ("velmora-gltf-memory-" + std::to_string(getpid()));
        fs::create_directories(dir);
        engine.SetMessageSink([](MessageLevel, const std::string&) {});
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir / name).string();
        velmora::gltf_test::WriteBytes(path, bytes);
        return path;
    }
    // The peak of importing `path` through the import channel; false when
    // the import fails.
    bool Import(const std::string& path, std::size_t& peak) {
        auto* importer = static_cast<Zyn_XFileImportChannel*>(engine.CreateChannelOfType(dx8::kXFileImportType, 0, 0));
        if (!importer) return false;
        int imported = 0;
        {
            Orn_ChannelGroup group(&engine);
            peak = PeakDuring([&] { imported = importer->ImportFile(path.c_str(), &group); });
        }
        engine.DestroyChannel(importer);
        return imported != 0;
    }

    fs::path dir;
    EngineInterface engine;
};

// The bytes the keys of one animation take in the character: about what
// they add to a scene as a motion.
std::size_t KeyBytes(const xi::Animation& animation) {
    std::size_t bytes = 0;
    for (const dx8::MatrixTrack& t : animation.tracks)
        bytes += t.rotationKeys.size() * sizeof(dx8::QuaternionKey) +
                 (t.scaleKeys.size() + t.translationKeys.size()) * sizeof(dx8::VectorKey);
    return bytes;
}

// 400 animations of 12 joints turning over 20 keys, each channel with
// accessors of its own: JSON text and binary data in about the proportions
// of a large file of many clips (10 000 of them made 68 MB and took 1.3 GB
// to check when tinygltf parsed the whole text into its document tree and
// model).
TEST_F(GltfMemory, ManyAnimationsStayWithinFourTimesTheFile) {
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "glb" : "gltf");
        const std::string path =
            Write(binary ? "clips.glb" : "clips.gltf", velmora::gltf_test::ManyAnimations(400, 12, 20, binary));
        const std::size_t size = static_cast<std::size_t>(fs::file_size(path));
        EXPECT_GT(size, 2 * kMiB);
        velmora::Result<xi::Character> read;
        const std::size_t peak = PeakDuring([&] { read = xi::ReadCharacter(path); });
        ASSERT_EQ(read.error, "");
        xi::Character& character = read.value;
        ASSERT_EQ(character.animations.size(), 400u);
        EXPECT_EQ(character.animations[399].tracks[11].rotationKeys.size(), 20u);
        EXPECT_LT(peak, 4 * size + kMiB) << "file " << size;
        RecordProperty(binary ? "glb_bytes" : "gltf_bytes", std::to_string(size));
        RecordProperty(binary ? "glb_read_peak" : "gltf_read_peak", std::to_string(peak));
        character = {};
        std::size_t imported = 0;
        ASSERT_TRUE(Import(path, imported));
        EXPECT_LT(imported, 4 * size + kMiB) << "file " << size;
        RecordProperty(binary ? "glb_import_peak" : "gltf_import_peak", std::to_string(imported));
    }
}

// The fuzzer's CUBICSPLINE file, as it is and padded to 28 KB and 98 KB
// (once 177 MB and 299 MB to read, a 27 MB and a 44 MB scene), and a file
// whose channels all share one sampler.
TEST_F(GltfMemory, SmallFilesStaySmall) {
    const std::pair<std::string, std::string> files[] = {
        {"wild.glb", velmora::gltf_test::WildCubicSpline().Glb()},
        {"wild28.glb", velmora::gltf_test::WildCubicSpline(28 << 10).Glb()},
        {"wild98.glb", velmora::gltf_test::WildCubicSpline(98 << 10).Glb()},
        {"reused.glb", velmora::gltf_test::ReusedKeys(60, 1000).Glb()},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        ASSERT_LT(bytes.size(), 100u << 10);
        const std::string path = Write(name, bytes);
        velmora::Result<xi::Character> read;
        const auto start = std::chrono::steady_clock::now();
        const std::size_t peak = PeakDuring([&] { read = xi::ReadCharacter(path); });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(read.error, "");
        EXPECT_LT(peak, 100 * kMiB);
        EXPECT_LT(took.count(), 1.0);
        const xi::Character& character = read.value;
        ASSERT_FALSE(character.animations.empty());
        EXPECT_LT(KeyBytes(character.animations[0]), 10 * kMiB);
        std::size_t imported = 0;
        ASSERT_TRUE(Import(path, imported));
        EXPECT_LT(imported, 100 * kMiB);
    }
}

// 300 joints whose 900 channels share one sampler of 1500 keys: 1.35
// million keys from 110 KB. Refused once it asks for more than the budget,
// having held about that much at the most.
TEST_F(GltfMemory, ReusedDataIsRefusedAtTheBudget) {
    const std::string bytes = velmora::gltf_test::ReusedKeys(300, 1500).Glb();
    const std::string path = Write("reused.glb", bytes);
    velmora::Result<xi::Character> read;
    const std::size_t peak = PeakDuring([&] { read = xi::ReadCharacter(path); });
    EXPECT_NE(read.error.find("bytes of memory in all"), std::string::npos) << read.error;
    const std::size_t budget = xi::kBaseBytes + xi::kBytesPerByte * bytes.size();
    EXPECT_LT(peak, budget + 4 * bytes.size() + kMiB) << "budget " << budget;
}

}  // namespace
