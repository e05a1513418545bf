// Root motion, as users see it in the outputs of `velmora play` on the demo's
// scene: the walk crosses the floor at its speed with planted feet, fades
// speed it up and slow it down, motions in place stay in place, and
// --root-motion off plays the root as the motions give it. And what the
// pictures say: the GIF follows the figure, tells left from right and names
// what plays; the glTF offers every motion as authored.
#include "tools/velmora/play/root_motion.h"

#include <tiny_gltf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/tools/play/output_checks.h"

namespace velmora::play {
namespace {

namespace fs = std::filesystem;

// What the blend gives each contribution, in the cases its rules spell out.
TEST(BlendShares, FollowTheBlendsMergingAndLayering) {
    const struct {
        std::vector<Contribution> in;
        std::vector<double> shares;
    } cases[] = {
        {{}, {}},
        {{{0, 0.3f}}, {1}},                      // one at full strength whatever its weight
        {{{0, 0.0f}, {0, 0.0f}}, {0, 0}},        // weights summing to 0: the reference pose
        {{{0, 1.0f}, {0, 3.0f}}, {0.25, 0.75}},  // equal priority: by weight
        {{{0, 3.0f}, {0, 1.0f}}, {0.75, 0.25}},  // in any order
        {{{0, 1.0f}, {0, 1.0f}, {0, 1.0f}}, {0.25, 0.25, 0.5}},
        {{{0, 1.0f}, {5, 0.25f}}, {0.75, 0.25}},  // the upper level by its own weight
        {{{0, 0.25f}, {5, 1.0f}}, {0, 1}},        // a level of weight 1 hides the ones below
        {{{5, 0.0f}, {0, 1.0f}}, {0, 1}},         // a level of weight 0 leaves them unchanged
    };
    for (const auto& c : cases) {
        const std::vector<double> shares = BlendShares(c.in);
        ASSERT_EQ(shares.size(), c.shares.size());
        for (std::size_t i = 0; i < shares.size(); ++i) EXPECT_NEAR(shares[i], c.shares[i], 1e-9) << i;
    }
}

// The ground part of a matrix: where it stands and where its +Z axis points,
// whatever its tilt; a placement's matrix gives it back.
TEST(Placement, IsTheGroundPartOfAMatrix) {
    D3DXMATRIX tilt, turn, move;
    D3DXMatrixRotationX(&tilt, 0.2f);
    D3DXMatrixRotationY(&turn, 0.5f);
    D3DXMatrixTranslation(&move, 1, 2, 3);
    const Placement p = GroundOf(tilt * turn * move);
    EXPECT_FLOAT_EQ(p.x, 1);
    EXPECT_FLOAT_EQ(p.z, 3);
    EXPECT_NEAR(p.heading, 0.5, 1e-6);
    const Placement back = GroundOf(PlacementMatrix({-0.25f, 4, -2.5f}));
    EXPECT_FLOAT_EQ(back.x, -0.25f);
    EXPECT_FLOAT_EQ(back.z, 4);
    EXPECT_NEAR(back.heading, -2.5, 1e-6);
    D3DXVECTOR3 forwards{0, 0, 1};
    const D3DXMATRIX m = PlacementMatrix({0, 0, 0.5f});
    D3DXVec3TransformNormal(&forwards, &forwards, &m);
    EXPECT_NEAR(forwards.x, std::sin(0.5), 1e-6);
    EXPECT_NEAR(forwards.z, std::cos(0.5), 1e-6);
}

// One row of the CSV per frame and bone, by column name.
struct Table {
    std::vector<std::string> header;
    std::map<std::string, std::size_t> column;
    std::vector<std::vector<std::string>> rows;
    int bones = 0;

    double Get(std::size_t row, const char* name) const { return std::stod(rows.at(row).at(column.at(name))); }
    std::size_t Row(int frame, int bone) const { return static_cast<std::size_t>(frame * bones + bone); }
    int Frames() const { return bones ? static_cast<int>(rows.size()) / bones : 0; }
    int Bone(const std::string& name) const {
        for (int b = 0; b < bones; ++b)
            if (rows[static_cast<std::size_t>(b)][2] == name) return b;
        ADD_FAILURE() << "no bone " << name;
        return 0;
    }
    // World position of a bone at a frame.
    D3DXVECTOR3 At(int frame, int bone) const {
        const std::size_t r = Row(frame, bone);
        return {static_cast<float>(Get(r, "m41")), static_cast<float>(Get(r, "m42")),
                static_cast<float>(Get(r, "m43"))};
    }
    Placement Placed(int frame) const {
        const std::size_t r = Row(frame, 0);
        return {static_cast<float>(Get(r, "offset_x")), static_cast<float>(Get(r, "offset_z")),
                static_cast<float>(Get(r, "offset_heading"))};
    }
};

Table ReadTable(const fs::path& path) {
    Table table;
    std::ifstream in(path);
    auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, ',');) fields.push_back(field);
        return fields;
    };
    std::string line;
    std::getline(in, line);
    table.header = split(line);
    for (std::size_t i = 0; i < table.header.size(); ++i) table.column[table.header[i]] = i;
    while (std::getline(in, line)) {
        table.rows.push_back(split(line));
        if (table.rows.back().at(0) == "0") ++table.bones;
    }
    return table;
}

float Distance(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

class RootMotionPlay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::path(::testing::TempDir()) / ("velmora-root-motion-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        demoExit_ = Run("demo --quiet --out " + (dir_ / "demo").string());
    }
    static void TearDownTestSuite() {
        if (!std::getenv("VELMORA_KEEP_TEST_OUTPUT")) fs::remove_all(dir_);
    }
    // Runs the tool; its exit status (its output goes to run.txt).
    static int Run(const std::string& args) {
        const int status =
            std::system(("\"" VELMORA_CLI "\" " + args + " >\"" + (dir_ / "run.txt").string() + "\" 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string Said() {
        std::ifstream in(dir_ / "run.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Plays `timeline` on the demo's scene into NAME.csv.
    static Table Play(const std::string& name, const std::string& timeline, double seconds,
                      const std::string& options = "") {
        std::ofstream(dir_ / (name + ".timeline")) << timeline;
        const fs::path csv = dir_ / (name + ".csv");
        EXPECT_EQ(Run("play --quiet " + (dir_ / "demo" / "demo.vsc").string() + " " +
                      (dir_ / (name + ".timeline")).string() + " --seconds " + std::to_string(seconds) + " " + options +
                      " --out " + csv.string()),
                  0)
            << Said();
        return ReadTable(csv);
    }
    void SetUp() override { ASSERT_EQ(demoExit_, 0) << Said(); }

    static inline fs::path dir_;
    static inline int demoExit_ = -1;
};

TEST_F(RootMotionPlay, SteadyWalkTravelsAtItsSpeedForwardsWithPlantedFeet) {
    const Table walk = Play("walk", "0 play walk\n", 4);
    ASSERT_EQ(walk.Frames(), 100);
    // 2 s of steady walk, three loop wraps among them: 1.5 m within 5 %.
    const Placement a = walk.Placed(25), b = walk.Placed(75);
    EXPECT_NEAR(std::hypot(b.x - a.x, b.z - a.z), 1.5, 0.075);
    for (int f = 1; f < walk.Frames(); ++f) {
        const Placement p = walk.Placed(f - 1), q = walk.Placed(f);
        // Forwards is -Z turned by the heading; never backwards, never a jump.
        const double forwards = -((q.x - p.x) * std::sin(p.heading) + (q.z - p.z) * std::cos(p.heading));
        EXPECT_GE(forwards, -1e-6) << "frame " << f;
        EXPECT_LT(forwards, 0.04) << "frame " << f;
        EXPECT_NEAR(q.heading, 0.0, 1e-6);
        // The root stands where the placement is.
        EXPECT_NEAR(walk.At(f, 0).x, q.x, 1e-5);
        EXPECT_NEAR(walk.At(f, 0).z, q.z, 1e-5);
    }
    // A foot that carries the weight (the other one is lifted) stays put.
    int phases = 0;
    for (const auto& [foot, other] : {std::pair{"LeftFoot", "RightFoot"}, std::pair{"RightFoot", "LeftFoot"}}) {
        const int f0 = walk.Bone(foot), f1 = walk.Bone(other);
        bool planted = false;
        D3DXVECTOR3 start{};
        for (int f = 0; f < walk.Frames(); ++f) {
            const D3DXVECTOR3 here = walk.At(f, f0);
            if (walk.At(f, f1).y - here.y <= 0.01f) {
                planted = false;
                continue;
            }
            if (!planted) start = here, ++phases;
            planted = true;
            EXPECT_LE(Distance(here, start), 0.01f) << foot << " frame " << f;
        }
    }
    EXPECT_GE(phases, 6);
}

TEST_F(RootMotionPlay, MotionsInPlaceLeaveTheCharacterWhereItStands) {
    for (const char* motion : {"idle", "wave"}) {
        SCOPED_TRACE(motion);
        const Table table = Play(motion, std::string("0 play ") + motion + "\n", 4);
        ASSERT_EQ(table.Frames(), 100);
        for (int f = 0; f < table.Frames(); ++f) {
            const Placement p = table.Placed(f);
            EXPECT_LE(std::hypot(p.x, p.z), 0.001) << f;
            EXPECT_LE(std::fabs(p.heading), 0.001) << f;
        }
    }
}

// The demo's lean added on top of the walk bends the upper body and moves
// the character not at all: the placements and the legs are the walk's own.
TEST_F(RootMotionPlay, AnAdditiveLeanBendsTheBodyAndDoesNotMoveTheCharacter) {
    const Table walk = Play("walk-alone", "0 play walk\n", 2);
    const Table leaned = Play("walk-leaned", "0 play walk\n0 additive lean\n", 2);
    ASSERT_EQ(leaned.Frames(), walk.Frames());
    const int head = walk.Bone("Head"), foot = walk.Bone("LeftFoot");
    float bent = 0;
    for (int f = 0; f < walk.Frames(); ++f) {
        const Placement p = walk.Placed(f), q = leaned.Placed(f);
        EXPECT_EQ(q.x, p.x) << f;
        EXPECT_EQ(q.z, p.z) << f;
        EXPECT_EQ(q.heading, p.heading) << f;
        EXPECT_EQ(Distance(leaned.At(f, foot), walk.At(f, foot)), 0.0f) << f;
        bent = std::max(bent, Distance(leaned.At(f, head), walk.At(f, head)));
    }
    EXPECT_GT(bent, 0.1f) << "the head moves with the bent spine";
}

TEST_F(RootMotionPlay, FadesSpeedUpAndSlowDownAndTheDemoComesToAStop) {
    const Table demo = ReadTable(dir_ / "demo" / "demo.csv");
    // The default length: the idle the walk stops into plays one loop (4 s to 7 s).
    constexpr int kFrames = 175, kLast = kFrames - 1;
    ASSERT_EQ(demo.Frames(), kFrames);
    std::vector<double> step(kFrames, 0.0);
    for (int f = 1; f < kFrames; ++f) {
        const Placement p = demo.Placed(f - 1), q = demo.Placed(f);
        step[static_cast<std::size_t>(f)] = std::hypot(q.x - p.x, q.z - p.z);
    }
    // Standing, then the walk fades in over the idle (1 s to 1.5 s): it
    // speeds up without a jump to its full speed.
    for (int f = 1; f <= 25; ++f) EXPECT_EQ(step[static_cast<std::size_t>(f)], 0.0) << f;
    for (int f = 27; f <= 38; ++f) {
        EXPECT_GE(step[static_cast<std::size_t>(f)], step[static_cast<std::size_t>(f - 1)] - 1e-6) << f;
        EXPECT_LT(step[static_cast<std::size_t>(f)] - step[static_cast<std::size_t>(f - 1)], 0.006) << f;
    }
    for (int f = 40; f <= 99; ++f) EXPECT_NEAR(step[static_cast<std::size_t>(f)], 0.03, 1e-4) << f;
    // From the stop (4 s) the idle fades in: slower and slower, then still.
    for (int f = 101; f < kFrames; ++f)
        EXPECT_LE(step[static_cast<std::size_t>(f)], step[static_cast<std::size_t>(f - 1)] + 1e-6) << f;
    EXPECT_LT(step[112], 0.02);
    for (int f = 120; f < kFrames; ++f) EXPECT_EQ(step[static_cast<std::size_t>(f)], 0.0) << f;
    EXPECT_GT(std::hypot(demo.Placed(kLast).x, demo.Placed(kLast).z), 2.0);

    // The glTF's root node carries the same travel (z mirrored).
    tinygltf::Model model;
    tinygltf::TinyGLTF loader;
    std::string error, warning;
    ASSERT_TRUE(loader.LoadBinaryFromFile(&model, &error, &warning, (dir_ / "demo" / "demo.glb").string())) << error;
    ASSERT_EQ(model.nodes.at(0).name, "Character");
    const auto playback = std::find_if(model.animations.begin(), model.animations.end(),
                                       [](const tinygltf::Animation& a) { return a.name == "playback"; });
    ASSERT_NE(playback, model.animations.end());
    bool found = false;
    for (const tinygltf::AnimationChannel& channel : playback->channels) {
        if (channel.target_node != 0 || channel.target_path != "translation") continue;
        const tinygltf::Accessor& accessor = model.accessors.at(
            static_cast<std::size_t>(playback->samplers.at(static_cast<std::size_t>(channel.sampler)).output));
        const tinygltf::BufferView& view = model.bufferViews.at(static_cast<std::size_t>(accessor.bufferView));
        const auto* values =
            reinterpret_cast<const float*>(model.buffers.at(0).data.data() + view.byteOffset + accessor.byteOffset);
        ASSERT_EQ(accessor.count, static_cast<std::size_t>(kFrames));
        EXPECT_NEAR(values[3 * kLast + 2], -demo.Placed(kLast).z, 1e-5);
        EXPECT_NEAR(values[3 * kLast + 0], demo.Placed(kLast).x, 1e-5);
        found = true;
    }
    EXPECT_TRUE(found) << "no translation of the root node";
}

TEST_F(RootMotionPlay, OffPlaysTheRootAsTheMotionsGiveIt) {
    const Table on = Play("on", "0 play walk\n", 2);
    const Table off = Play("off", "0 play walk\n", 2, "--root-motion off");
    ASSERT_EQ(off.rows.size(), on.rows.size());
    EXPECT_EQ(off.column.count("offset_x"), 0u);
    EXPECT_EQ(on.header.size(), off.header.size() + 3);
    // Only the root's own pose differs: every other bone's local columns are the same text.
    for (std::size_t r = 0; r < on.rows.size(); ++r) {
        if (on.rows[r][2] == "Character") continue;
        for (std::size_t c = 0; c < 14; ++c) ASSERT_EQ(on.rows[r][c], off.rows[r][c]) << r << " " << c;
    }
    // Off: the walk's root goes 0.9 m forwards over the loop and jumps back.
    EXPECT_NEAR(off.At(29, 0).z, -0.87, 1e-4);
    EXPECT_NEAR(off.At(31, 0).z, -0.03, 1e-4);
    EXPECT_NE(Run("play " + (dir_ / "demo" / "demo.vsc").string() + " " + (dir_ / "on.timeline").string() +
                  " --root-motion sideways --out " + (dir_ / "x.csv").string()),
              0);
    EXPECT_NE(Said().find("--root-motion"), std::string::npos) << Said();
    EXPECT_FALSE(fs::exists(dir_ / "x.csv"));
}

TEST_F(RootMotionPlay, GifFollowsTheFigureTellsTheSidesAndNamesWhatPlays) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName((dir_ / "demo" / "demo.gif").c_str(), &error);
    ASSERT_NE(gif, nullptr) << GifErrorString(error);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    const std::vector<std::vector<GifByteType>> pictures = Composite(gif);
    const int w = gif->SWidth, h = gif->SHeight, views = 320;
    DGifCloseFile(gif, &error);
    ASSERT_EQ(pictures.size(), 175u);  // the demo's default length: 7 s
    ASSERT_EQ(w, 480);
    ASSERT_GT(h, views + 30);
    auto count = [&](std::size_t f, int colour, int x0, int x1, int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += pictures[f][static_cast<std::size_t>(y * w + x)] == colour;
        return n;
    };
    for (std::size_t f = 40; f < 100; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        // The walk travels 1.8 m over these frames; the side view keeps the
        // figure's joints (colour 3) in its middle.
        double sum = 0;
        int n = 0;
        for (int y = 0; y < views; ++y)
            for (int x = 240; x < 480; ++x)
                if (pictures[f][static_cast<std::size_t>(y * w + x)] == 3) sum += x, ++n;
        ASSERT_GT(n, 50);
        EXPECT_NEAR(sum / n, 360, 30);
        // Left (6) and right (7) bones in both views.
        for (int view : {0, 1}) {
            EXPECT_GT(count(f, 6, view * 240, view * 240 + 240, 0, views), 30) << view;
            EXPECT_GT(count(f, 7, view * 240, view * 240 + 240, 0, views), 30) << view;
        }
        // The band under the views: its text (8) changes with the time.
        EXPECT_GT(count(f, 8, 0, w, views, h), 150);
        std::vector<GifByteType> band(pictures[f].begin() + views * w, pictures[f].end()),
            before(pictures[f - 1].begin() + views * w, pictures[f - 1].end());
        EXPECT_NE(band, before);
    }
    // Two instructions named at 2.5 s, one before the walk starts.
    EXPECT_GT(count(63, 8, 160, 320, views + 15, views + 28), 60);
    EXPECT_EQ(count(10, 8, 160, 320, views + 15, views + 28), 0);
}

TEST_F(RootMotionPlay, GltfOffersEveryMotionAsAuthoredBesidesThePlayback) {
    tinygltf::Model model;
    tinygltf::TinyGLTF loader;
    std::string error, warning;
    ASSERT_TRUE(loader.LoadBinaryFromFile(&model, &error, &warning, (dir_ / "demo" / "demo.glb").string())) << error;
    std::vector<std::string> names;
    for (const tinygltf::Animation& a : model.animations) names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"playback", "walk", "wave", "idle", "lean"}));
    // The walk as authored: 31 samples, its root 0.9 m along (z mirrored).
    const tinygltf::Animation& walk = model.animations.at(1);
    for (const tinygltf::AnimationChannel& channel : walk.channels) {
        if (channel.target_node != 0 || channel.target_path != "translation") continue;
        const tinygltf::AnimationSampler& sampler = walk.samplers.at(static_cast<std::size_t>(channel.sampler));
        const tinygltf::Accessor& input = model.accessors.at(static_cast<std::size_t>(sampler.input));
        ASSERT_EQ(input.count, 31u);
        EXPECT_NEAR(input.maxValues.at(0), 1.2, 1e-6);
        const tinygltf::Accessor& output = model.accessors.at(static_cast<std::size_t>(sampler.output));
        const tinygltf::BufferView& view = model.bufferViews.at(static_cast<std::size_t>(output.bufferView));
        const auto* t =
            reinterpret_cast<const float*>(model.buffers[0].data.data() + view.byteOffset + output.byteOffset);
        EXPECT_NEAR(t[3 * 30 + 2], 0.9, 1e-5);
    }
    if (const std::optional<nlohmann::json> issues = Validate((dir_ / "demo" / "demo.glb").string())) {
        EXPECT_EQ((*issues)["numErrors"], 0) << issues->dump(1);
        EXPECT_EQ((*issues)["numWarnings"], 0) << issues->dump(1);
    }
}

}  // namespace
}  // namespace velmora::play
