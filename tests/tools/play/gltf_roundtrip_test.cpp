// What `velmora play` writes as glTF reads back through the import channel
// as the motion it showed: the writer's conversions and the import's are
// exact inverses.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/ximport/import_channel.h"
#include "tools/velmora/play/clock.h"
#include "tools/velmora/play/output.h"

namespace velmora::play {
namespace {

namespace fs = std::filesystem;
const std::string kSample = VELMORA_SOURCE_DIR "/examples/sample/";
constexpr double kTolerance = 1e-5;

fs::path TestDir(const char* name) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("velmora-gltf-back-" + std::to_string(getpid()) + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A measured difference for the test report.
std::string Scientific(double value) {
    std::ostringstream text;
    text << std::scientific << value;
    return text.str();
}

// Runs the command line; its exit status.
int Velmora(const std::string& args, const fs::path& dir) {
    const std::string log = (dir / "log.txt").string();
    const int status = std::system(("\"" VELMORA_CLI "\" " + args + " >>\"" + log + "\" 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every row's world matrix (m11 to m44) by output frame and bone.
std::map<std::pair<int, std::string>, std::vector<double>> WorldMatrices(const fs::path& csv) {
    std::map<std::pair<int, std::string>, std::vector<double>> out;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (cells.size() < 30) continue;
        std::vector<double>& m = out[{std::stoi(cells[0]), cells[2]}];
        for (std::size_t c = 14; c < 30; ++c) m.push_back(std::stod(cells[c]));
    }
    return out;
}

// The demo's glTF as the only motion of a library whose reference is the
// sample character, played alone for as long as the demo: the same world
// matrices as the demo's CSV, frame by frame.
TEST(GltfRoundTrip, PlayedGlbPlaysBackAsItsCsv) {
    const fs::path dir = TestDir("cli");
    ASSERT_EQ(Velmora("demo --quiet --out \"" + dir.string() + "\" --sample \"" + kSample + "\"", dir), 0);
    const auto original = WorldMatrices(dir / "demo.csv");
    ASSERT_FALSE(original.empty());
    const int frames = original.rbegin()->first.first + 1;
    const std::string scene = (dir / "back.vsc").string();
    ASSERT_EQ(Velmora("bank new \"" + scene + "\" --reference \"" + kSample + "character.x\"", dir), 0);
    ASSERT_EQ(Velmora("bank add \"" + scene + "\" \"" + (dir / "demo.glb").string() + "\"", dir), 0);
    ASSERT_EQ(Velmora("bank group \"" + scene + "\" 0 0 --loop", dir), 0);
    std::ofstream(dir / "back.timeline") << "0 play 0\n";
    // The feet in the file are locked already; locked again, a lift would come a frame later.
    ASSERT_EQ(Velmora("play --quiet --foot-lock off \"" + scene + "\" \"" + (dir / "back.timeline").string() +
                          "\" --frames " + std::to_string(frames) + " --out \"" + (dir / "back.csv").string() + "\"",
                      dir),
              0);
    const auto back = WorldMatrices(dir / "back.csv");
    ASSERT_EQ(back.size(), original.size());
    double worst = 0;
    for (const auto& [key, m] : original) {
        auto it = back.find(key);
        ASSERT_NE(it, back.end()) << "frame " << key.first << " bone " << key.second;
        for (std::size_t i = 0; i < 16; ++i) worst = std::max(worst, std::fabs(it->second[i] - m[i]));
    }
    EXPECT_LT(worst, kTolerance);
    RecordProperty("worst_difference", Scientific(worst));
    if (!std::getenv("VELMORA_KEEP_TEST_OUTPUT")) fs::remove_all(dir);
}

// An interpolate set that answers GetMatrix with its keys at `frame`, as a player would.
class PosedSet : public Zyn_DX8_MatrixInterpolateSet {
public:
    explicit PosedSet(const Zyn_DX8_MatrixInterpolateSet& keys) : Zyn_DX8_MatrixInterpolateSet(keys) {}
    D3DXMATRIX GetMatrix(int i) override { return GetMatrixFromTime(frame, i); }
    float frame = 0;
};

// The sample's walk recorded and written as glTF the way `velmora play`
// does: imported again it gives the X walk's poses (local and world).
TEST(GltfRoundTrip, SampleWalkExportedAsGlbMatchesTheXWalk) {
    const fs::path dir = TestDir("walk");
    EngineInterface engine;
    auto* importer = static_cast<Zyn_XFileImportChannel*>(engine.CreateChannelOfType(dx8::kXFileImportType, 0, 0));
    ASSERT_NE(importer, nullptr);
    Orn_ChannelGroup characterGroup(&engine), walkGroup(&engine), backGroup(&engine);
    ASSERT_TRUE(importer->ImportFile((kSample + "character.x").c_str(), &characterGroup));
    ASSERT_TRUE(importer->ImportFile((kSample + "walk.x").c_str(), &walkGroup));
    auto* character = static_cast<Zyn_DX8_SkinnedCharacter*>(characterGroup.GetChannel(0));
    auto* walk = static_cast<Zyn_DX8_MatrixInterpolateSet*>(walkGroup.GetChannel(3));
    PosedSet posed(*walk);
    ASSERT_TRUE(character->SetChild(&posed, 1, 0));
    constexpr int kFps = 25, kFrames = 31;  // the whole 30-frame walk and its last key
    Playback playback = StartPlayback(*character, kFps);
    const FrameClock clock(kFps);
    for (int f = 0; f < kFrames; ++f) {
        posed.frame = 0.025f * static_cast<float>(clock.TimeOf(f));
        ASSERT_TRUE(SampleFrame(*character, clock.TimeOf(f), true, playback));
    }
    character->SetChild(nullptr, 1, 0);
    const std::string glb = (dir / "walk.glb").string();
    ASSERT_EQ(WriteGltf(playback, glb, true).error, "");

    ASSERT_TRUE(importer->ImportFile(glb.c_str(), &backGroup)) << importer->GetLastError();
    auto* back = static_cast<Zyn_DX8_MatrixInterpolateSet*>(backGroup.GetChannel(2));
    ASSERT_EQ(back->GetMatrixCount(), walk->GetMatrixCount());
    double worstLocal = 0, worstWorld = 0;
    for (int f = 0; f < kFrames; ++f) {
        const float frame = 0.025f * static_cast<float>(clock.TimeOf(f));
        std::vector<D3DXMATRIX> worldX, worldBack;
        for (int i = 0; i < walk->GetMatrixCount(); ++i) {
            EXPECT_STREQ(back->GetMatrixName(i), walk->GetMatrixName(i));
            const D3DXMATRIX x = walk->GetMatrixFromTime(frame, i), b = back->GetMatrixFromTime(frame, i);
            const int parent = walk->GetTrack(i)->parent;
            ASSERT_EQ(back->GetTrack(i)->parent, parent);
            worldX.push_back(parent >= 0 ? x * worldX[static_cast<std::size_t>(parent)] : x);
            worldBack.push_back(parent >= 0 ? b * worldBack[static_cast<std::size_t>(parent)] : b);
            for (int e = 0; e < 16; ++e) {
                worstLocal =
                    std::max(worstLocal, static_cast<double>(std::fabs(x.m[e / 4][e % 4] - b.m[e / 4][e % 4])));
                worstWorld = std::max(worstWorld, static_cast<double>(std::fabs(worldX.back().m[e / 4][e % 4] -
                                                                                worldBack.back().m[e / 4][e % 4])));
            }
        }
    }
    EXPECT_LT(worstLocal, kTolerance);
    EXPECT_LT(worstWorld, kTolerance);
    RecordProperty("worst_local", Scientific(worstLocal));
    RecordProperty("worst_world", Scientific(worstWorld));
    if (!std::getenv("VELMORA_KEEP_TEST_OUTPUT")) fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::play
