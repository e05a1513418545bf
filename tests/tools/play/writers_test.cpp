// The playback writers, fed with the sample character posed by its own walk.
#include <gif_lib.h>
#include <tiny_gltf.h>
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "host/d3dx/mirror.h"
#include "host/ximport/import_channel.h"
#include "tests/tools/play/output_checks.h"
#include "tools/velmora/play/clock.h"
#include "tools/velmora/play/output.h"

namespace velmora::play {
namespace {

namespace fs = std::filesystem;

// An interpolate set that answers GetMatrix with its keys at `frame`, as a
// player would, and counts the requests.
class PosedSet : public Zyn_DX8_MatrixInterpolateSet {
public:
    // Copies the imported set, so the walk group keeps its own channel as loaded and this object
    // can be deleted separately from it.
    explicit PosedSet(const Zyn_DX8_MatrixInterpolateSet& keys) : Zyn_DX8_MatrixInterpolateSet(keys) {}
    // The engine asks for a matrix by index alone, so the moment has to come from `frame`, set
    // beforehand. The count goes up before the lookup, one per call, which lets SetUpTestSuite
    // check how often a frame is read.
    D3DXMATRIX GetMatrix(int i) override {
        ++reads;
        return GetMatrixFromTime(frame, i);
    }
    // Position in the walk's keys, not an output frame number. It may be fractional, and it must
    // be set before the character is sampled, since GetMatrix looks the pose up at this value.
    float frame = 0;
    int reads = 0;
};

// The tests compare sampled times with the literal 25.0, so a change here has to be carried into
// those checks as well.
constexpr int kFps = 25;
// The CSV test takes frame 15 as half a cycle, so this length and that index belong together.
constexpr int kFrames = 30;  // 1.2 s: one walk cycle

// The sample character walking for kFrames output frames.
class Walking : public ::testing::Test {
protected:
    // Runs once for the suite: the files are imported and the walk sampled a single time, and the
    // tests share the resulting Playback. A test that needs other data changes a copy. The ASSERT
    // macros leave this function on failure, with the remaining pointers still null, which the
    // deletes in TearDownTestSuite accept.
    static void SetUpTestSuite() {
        engine_ = new EngineInterface;
        auto* importer =
            static_cast<Zyn_XFileImportChannel*>(engine_->CreateChannelOfType(dx8::kXFileImportType, 0, 0));
        ASSERT_NE(importer, nullptr);
        characterGroup_ = new Orn_ChannelGroup(engine_);
        walkGroup_ = new Orn_ChannelGroup(engine_);
        ASSERT_TRUE(importer->ImportFile(VELMORA_SOURCE_DIR "/examples/sample/character.x", characterGroup_));
        ASSERT_TRUE(importer->ImportFile(VELMORA_SOURCE_DIR "/examples/sample/walk.x", walkGroup_));
        auto* character = static_cast<Zyn_DX8_SkinnedCharacter*>(characterGroup_->GetChannel(0));
        // The cast is unchecked, so channel 3 of the walk file has to be the interpolate set. The
        // same holds for channel 0 of the character file, cast to a skinned character above.
        posed_ = new PosedSet(*static_cast<Zyn_DX8_MatrixInterpolateSet*>(walkGroup_->GetChannel(3)));
        // The posed set is attached before StartPlayback and the sampling loop, so that the
        // character takes its bone matrices from it.
        ASSERT_TRUE(character->SetChild(posed_, 1, 0));
        playback_ = new Playback(StartPlayback(*character, kFps));
        const FrameClock clock(kFps);
        // Number of bones for which the walk has a matrix. Bones without one are not requested
        // from the set, so this, and not the bone count, is the number of reads expected per
        // frame.
        int posedBones = 0;  // each is read once per frame, by the character
        for (std::size_t i = 0; i < playback_->character.frames.size(); ++i)
            posedBones += posed_->IsValidMatrix(static_cast<int>(i)) ? 1 : 0;
        for (int f = 0; f < kFrames; ++f) {
            // Converts clock time to a position in the walk's keys: a time of 40 gives 0.025 * 40
            // = 1.0, and 400 gives 10.0. It has to precede SampleFrame, or the character would be
            // posed at the previous frame's keys.
            posed_->frame = 0.025f * static_cast<float>(clock.TimeOf(f));
            // `reads` runs on over the whole loop, so the cost of one frame is the difference
            // around its SampleFrame call. A second evaluation of the character within a frame
            // would double that difference and fail the check below.
            const int before = posed_->reads;
            ASSERT_TRUE(SampleFrame(*character, clock.TimeOf(f), true, *playback_));
            ASSERT_EQ(posed_->reads - before, posedBones);
        }
        // Detaches the posed set again, because TearDownTestSuite deletes it before the group that
        // holds the character. Otherwise the character would be left with a child that no longer
        // exists.
        character->SetChild(nullptr, 1, 0);
        // One folder per process: ctest runs the tests of this suite side by side.
        dir_ = fs::path(::testing::TempDir()) / ("velmora-play-test-" + std::to_string(getpid()));
        // Process ids are reused, and an earlier run may have kept its output. Starting from an
        // empty folder keeps old files out of the directory count in the failure test.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Deletes in reverse order of creation: the groups were constructed with the engine, so the
    // engine goes last.
    static void TearDownTestSuite() {
        delete playback_;
        delete posed_;
        delete walkGroup_;
        delete characterGroup_;
        delete engine_;
        // The variable counts as set whatever its value, even an empty one, and then the written
        // files stay for inspection.
        if (!std::getenv("VELMORA_KEEP_TEST_OUTPUT")) fs::remove_all(dir_);
    }
    static std::string Out(const char* name) { return (dir_ / name).string(); }

    static inline EngineInterface* engine_ = nullptr;
    static inline Orn_ChannelGroup* characterGroup_ = nullptr;
    static inline Orn_ChannelGroup* walkGroup_ = nullptr;
    static inline PosedSet* posed_ = nullptr;
    static inline Playback* playback_ = nullptr;
    static inline fs::path dir_;
};

// ---------------------------------------------------------------- CSV

struct CsvRow {
    int frame;
    std::string bone;
    // By index: 0 is the time, 1 to 3 the scale, 4 to 7 the rotation as x, y, z, w, 8 to 10 the
    // translation, and 11 to 26 the world matrix. The parent column is not kept.
    std::vector<double> numbers;  // time, then s, r, t, world (row by row)
};

// Returns the data rows in file order and hands the first line back through `header`. Fields are
// split at each comma with no regard to quotes, so a bone name must not contain one. A missing or
// non-numeric field throws and so fails the calling test; a file that cannot be opened gives an
// empty header and no rows.
std::vector<CsvRow> ReadCsv(const std::string& path, std::string& header) {
    std::ifstream in(path);
    std::getline(in, header);
    std::vector<CsvRow> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        for (std::string field; std::getline(ss, field, ',');) fields.push_back(field);
        // Columns 0 and 2 are the frame and the bone name. The time in column 1 is pushed next, so
        // that it leads the numbers.
        CsvRow row{std::stoi(fields.at(0)), fields.at(2), {}};
        row.numbers.push_back(std::stod(fields.at(1)));
        // Starts at 4 to step over the parent in column 3. A row of 30 fields thus yields 1 + 26 =
        // 27 numbers, the size the CSV test asks for.
        for (std::size_t i = 4; i < fields.size(); ++i) row.numbers.push_back(std::stod(fields[i]));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Rebuilds the matrix from numbers 11 to 26, row by row. For i = 14 it reads number 25 into
// m[3][2], which is _43, the z translation of a row-vector matrix.
D3DXMATRIX WorldOf(const CsvRow& row) {
    D3DXMATRIX m;
    for (int i = 0; i < 16; ++i)
        m.m[i / 4][i % 4] = static_cast<float>(row.numbers.at(11 + static_cast<std::size_t>(i)));
    return m;
}

TEST_F(Walking, CsvHoldsEveryBoneOfEveryFrameAndItsPoseAddsUp) {
    const std::string path = Out("walk.csv");
    ASSERT_EQ(WriteCsv(*playback_, path).error, "");
    std::string header;
    const std::vector<CsvRow> rows = ReadCsv(path, header);
    EXPECT_EQ(header.substr(0, 41), "frame,time,bone,parent,sx,sy,sz,rx,ry,rz,");
    const int bones = playback_->BoneCount();
    ASSERT_EQ(bones, 22);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kFrames * bones));
    for (const CsvRow& row : rows) {
        // The row's place in the file gives its bone, so rows must run frame by frame with the
        // bones in playback order. With 22 bones, row 47 is bone 3 of frame 2. The pointer
        // difference works because the loop variable is a reference into `rows`.
        const int b = static_cast<int>(&row - rows.data()) % bones;
        ASSERT_EQ(row.numbers.size(), 1u + 10u + 16u);
        EXPECT_EQ(row.bone, playback_->BoneName(b));
        EXPECT_NEAR(row.numbers[0], row.frame / 25.0, 1e-9);
        // scale * rotation * translation, times the parent's world matrix, is the world matrix.
        D3DXMATRIX s, r, t;
        D3DXMatrixScaling(&s, static_cast<float>(row.numbers[1]), static_cast<float>(row.numbers[2]),
                          static_cast<float>(row.numbers[3]));
        // Takes the four rotation columns in the order x, y, z, w.
        const D3DXQUATERNION q(static_cast<float>(row.numbers[4]), static_cast<float>(row.numbers[5]),
                               static_cast<float>(row.numbers[6]), static_cast<float>(row.numbers[7]));
        D3DXMatrixRotationQuaternion(&r, &q);
        D3DXMatrixTranslation(&t, static_cast<float>(row.numbers[8]), static_cast<float>(row.numbers[9]),
                              static_cast<float>(row.numbers[10]));
        // Direct3D matrices act on row vectors, so the leftmost factor is applied first: scale,
        // then rotation, then translation.
        D3DXMATRIX world = s * r * t;
        const int parent = playback_->Parent(b);
        // Subtracting b steps back to the first row of the same frame, and adding the parent
        // reaches that bone's row. Row 47 with b = 3 and parent 2 gives 47 - 3 + 2 = 46. A root
        // has a negative parent and keeps its local matrix.
        if (parent >= 0) world = world * WorldOf(rows[static_cast<std::size_t>(&row - rows.data() - b + parent)]);
        const D3DXMATRIX expected = WorldOf(row);
        for (int i = 0; i < 16; ++i)
            ASSERT_NEAR(world.m[i / 4][i % 4], expected.m[i / 4][i % 4], 1e-5) << row.frame << " " << row.bone;
    }
    // The walk moves: the hips are not where they were half a cycle later.
    const int hips = 1;
    ASSERT_EQ(playback_->BoneName(hips), "Hips");
    // Compares the z translation of the hips in frames 0 and 15. With 22 bones the second row is
    // 15 * 22 + 1 = 331. Without this check, a character that stood still could pass the matrix
    // test above.
    EXPECT_GT(std::fabs(WorldOf(rows[hips])._43 - WorldOf(rows[static_cast<std::size_t>(15 * bones + hips)])._43),
              0.05);
}

// ---------------------------------------------------------------- GIF

TEST_F(Walking, GifHasOnePictureAtTheRightDelayPerFrameWithTheFigureInside) {
    // At 25 frames per second a frame lasts exactly 4 hundredths of a second, the unit of a GIF
    // delay. At 60 it lasts about 1.67, which no whole delay can express, so the second rate
    // exercises the rounding.
    for (int fps : {25, 60}) {
        SCOPED_TRACE(fps);
        // A copy, since the sampled playback is shared by the suite. Changing fps alters the
        // timing asked for but leaves the 30 sampled poses as they are.
        Playback playback = *playback_;
        playback.fps = fps;
        const std::string path = Out("walk.gif");
        ASSERT_EQ(WriteGif(playback, path).error, "");
        int error = 0;
        GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
        ASSERT_NE(gif, nullptr) << GifErrorString(error);
        ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
        ASSERT_EQ(gif->ImageCount, kFrames);
        const FrameClock clock(fps);
        for (int i = 0; i < gif->ImageCount; ++i) {
            GraphicsControlBlock control;
            ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &control), GIF_OK);
            // The expected delay comes from FrameClock for each picture separately, because
            // rounded delays need not all be equal.
            EXPECT_EQ(control.DelayTime, clock.DelayOf(i)) << i;
        }
        const std::vector<std::vector<GifByteType>> pictures = Composite(gif);
        // Two views stand side by side, so the column where the right one starts is half the
        // width.
        const int w = gif->SWidth, h = gif->SHeight, half = w / 2;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            // Joints (colour 3) in both views, none at the edge of either.
            int joints[2] = {0, 0};
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    if (pictures[i][static_cast<std::size_t>(y * w + x)] != 3) continue;
                    // The comparison gives 0 for the left view and 1 for the right, which serves
                    // as the index.
                    ++joints[x >= half];
                    const int vx = x % half;
                    // Keeps joint pixels at least three away from the border of their view. If a
                    // view were 100 wide, columns 3 to 96 would pass. A figure that is cut off or
                    // touches the edge fails here.
                    EXPECT_TRUE(vx > 2 && vx < half - 3 && y > 2 && y < h - 3)
                        << "frame " << i << " at " << x << "," << y;
                }
            // Counts pixels, not joints: a view passes with more than 50 pixels of the joint
            // colour, so a figure missing from one view is noticed.
            EXPECT_GT(joints[0], 50) << i;
            EXPECT_GT(joints[1], 50) << i;
            if (i > 0) {
                EXPECT_NE(pictures[i], pictures[i - 1]) << "frame " << i << " is the one before";
            }
        }
        DGifCloseFile(gif, &error);
    }
}

// The ground's ticks (every 25 cm) as a viewer shows them: in every picture
// and view each tick is there, so consecutive ticks are one spacing apart,
// the same all along the ground and from picture to picture, whatever
// fraction of a pixel they fall on as the camera follows the figure.
TEST_F(Walking, GifGroundTicksAllShowOneSpacingApart) {
    constexpr GifByteType kGroundColour = 4;
    const std::string path = Out("ticks.gif");
    ASSERT_EQ(WriteGif(*playback_, path).error, "");
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    ASSERT_NE(gif, nullptr) << GifErrorString(error);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
    const std::vector<std::vector<GifByteType>> pictures = Composite(gif);
    const int w = gif->SWidth, half = w / 2, viewHeight = 320;
    // The width is read and the pictures are composited before this call, because closing the file
    // frees the GIF structure.
    DGifCloseFile(gif, &error);
    auto at = [&](std::size_t picture, int x, int y) { return pictures[picture][static_cast<std::size_t>(y * w + x)]; };

    // Per picture and view, the middle columns of the ticks under the
    // ground line (the row of the view with the most ground pixels); the
    // view's outermost columns are left out, where a tick may be cut.
    std::vector<std::vector<double>> ticks;
    for (std::size_t i = 0; i < pictures.size(); ++i)
        for (int view = 0; view < 2; ++view) {
            // Leaves out two columns on each side of the view, and `right` is exclusive. With
            // views 100 wide, the second one is searched from column 102 to 197.
            const int left = view * half + 2, right = (view + 1) * half - 2;
            int ground = -1, most = 0;
            // Finds the ground line as the row with the most ground pixels. The comparison below
            // is strict, so of several equally full rows the topmost wins, and the ticks are then
            // looked for under it.
            for (int y = 0; y < viewHeight; ++y) {
                int n = 0;
                for (int x = left; x < right; ++x) n += at(i, x, y) == kGroundColour;
                if (n > most) most = n, ground = y;
            }
            // A real ground line crosses more than half the view. Without this, a few stray pixels
            // could be taken for the line and the ticks sought at the wrong height.
            ASSERT_GT(most, half / 2) << "picture " << i << " view " << view << ": no ground line";
            // One entry per view, added in order, so entry t belongs to picture t / 2 and view t %
            // 2; the failure message further down relies on that. The reference holds until the
            // next entry is added, in the next round.
            std::vector<double>& found = ticks.emplace_back();
            // Runs one column past the searched range, where `tick` is false, so that a tick
            // reaching the last column is still closed and recorded.
            for (int x = left, run = 0; x <= right; ++x) {
                // Below the joints of feet on the ground (3 pixels), above the band.
                const bool tick =
                    x < right && (at(i, x, ground + 4) == kGroundColour || at(i, x, ground + 5) == kGroundColour);
                // Adjacent tick columns form one run, recorded by its middle when it ends. Columns
                // 10 to 12 end at x = 13 with run 3, giving 13 - 2 = 11; columns 10 and 11 give 12
                // - 1.5 = 10.5.
                if (tick) ++run;
                else if (run) found.push_back(x - (run + 1) / 2.0), run = 0;
            }
            ASSERT_GE(found.size(), 3u) << "picture " << i << " view " << view;
        }
    std::vector<double> gaps;
    for (const auto& found : ticks)
        for (std::size_t k = 1; k < found.size(); ++k) gaps.push_back(found[k] - found[k - 1]);
    // Sorted to take the median, which a few wrong gaps do not move. Gaps of 10, 10, 10 and 20
    // give 10, and the 20 left by a missing tick then fails the comparison below, where a mean
    // would have shifted the yardstick.
    std::sort(gaps.begin(), gaps.end());
    const double spacing = gaps[gaps.size() / 2];
    // The spacing has to be well above the tolerance of one pixel, so that a dropped tick, which
    // doubles a gap, cannot pass as rounding.
    EXPECT_GT(spacing, 8.0);
    for (std::size_t t = 0; t < ticks.size(); ++t)
        for (std::size_t k = 1; k < ticks[t].size(); ++k)
            EXPECT_NEAR(ticks[t][k] - ticks[t][k - 1], spacing, 1.0)
                << "picture " << t / 2 << " view " << t % 2 << ": ticks at " << ticks[t][k - 1] << " and "
                << ticks[t][k];
}

// ---------------------------------------------------------------- glTF

// glTF's column-vector 4x4 matrices, stored column by column.
using Mat = std::array<double, 16>;
// Gives a * b, so b is applied to a vector first. Element (row, c) lies at c * 4 + row; the
// translation is therefore at 12 to 14.
Mat Multiply(const Mat& a, const Mat& b) {
    Mat r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row)
            for (int k = 0; k < 4; ++k) r[c * 4 + row] += a[k * 4 + row] * b[c * 4 + k];
    return r;
}
// T * R * S from glTF's translation, rotation (x, y, z, w) and scale.
Mat Compose(const float* t, const float* q, const float* s) {
    // The rotation formula holds for unit quaternions; the input is not normalized here.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double rot[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                              {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                              {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Mat m{};
    // Multiplies column c of the rotation by s[c], which is R * S: the scale acts along the bone's
    // own axes before the rotation.
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) m[c * 4 + row] = rot[row][c] * s[c];
    m[12] = t[0], m[13] = t[1], m[14] = t[2], m[15] = 1;
    return m;
}

// Returns a pointer into the model's buffer, valid while the model lives. The elements must be
// tightly packed, as the view's stride is not consulted, and T must match the stored component
// type, which is left to the caller.
template <class T>
const T* AccessorData(const tinygltf::Model& model, int accessor) {
    const tinygltf::Accessor& a = model.accessors.at(static_cast<std::size_t>(accessor));
    const tinygltf::BufferView& v = model.bufferViews.at(static_cast<std::size_t>(a.bufferView));
    return reinterpret_cast<const T*>(model.buffers.at(static_cast<std::size_t>(v.buffer)).data.data() + v.byteOffset +
                                      a.byteOffset);
}

TEST_F(Walking, GltfValidatesAndItsAnimationGivesTheCsvWorldMatrices) {
    const std::string csv = Out("walk.csv");
    ASSERT_EQ(WriteCsv(*playback_, csv).error, "");
    std::string header;
    const std::vector<CsvRow> rows = ReadCsv(csv, header);
    const int bones = playback_->BoneCount();

    for (const char* name : {"walk.glb", "walk.gltf"}) {
        SCOPED_TRACE(name);
        const std::string path = Out(name);
        const bool binary = std::string_view(name).ends_with(".glb");
        ASSERT_EQ(WriteGltf(*playback_, path, binary).error, "");

        // An empty result means that the validator is not installed. The test then prints a note
        // and goes on with its own checks.
        if (std::optional<nlohmann::json> issues = Validate(path)) {
            ASSERT_TRUE(issues->is_object()) << issues->dump();
            EXPECT_EQ((*issues)["numErrors"], 0) << issues->dump(1);
            EXPECT_EQ((*issues)["numWarnings"], 0) << issues->dump(1);
        } else {
            std::cerr << "gltf-validator is not installed (scripts/deps.sh installs it): not validated\n";
        }

        tinygltf::Model model;
        tinygltf::TinyGLTF loader;
        std::string error, warning;
        ASSERT_TRUE(binary ? loader.LoadBinaryFromFile(&model, &error, &warning, path)
                           : loader.LoadASCIIFromFile(&model, &error, &warning, path))
            << error;
        ASSERT_EQ(model.animations.size(), 1u);
        ASSERT_EQ(model.skins.size(), 1u);
        ASSERT_EQ(model.skins[0].joints.size(), static_cast<std::size_t>(bones));

        // Per node: its sampled scale, rotation and translation at every output frame.
        std::map<std::pair<int, std::string>, const float*> tracks;
        const tinygltf::Animation& animation = model.animations[0];
        // Collects each channel's output under its node and property. The pointers lead into
        // `model`, so they last for this round of the file loop.
        for (const tinygltf::AnimationChannel& channel : animation.channels) {
            const tinygltf::AnimationSampler& sampler =
                animation.samplers.at(static_cast<std::size_t>(channel.sampler));
            // One key per output frame, so a track can be indexed directly by frame below, without
            // interpolation.
            ASSERT_EQ(model.accessors.at(static_cast<std::size_t>(sampler.input)).count,
                      static_cast<std::size_t>(kFrames));
            tracks[{channel.target_node, channel.target_path}] = AccessorData<float>(model, sampler.output);
            const float* times = AccessorData<float>(model, sampler.input);
            for (int f = 0; f < kFrames; ++f) ASSERT_NEAR(times[f], f / 25.0, 1e-6);
        }
        // Translation, rotation and scale for each bone. Channels with the same node and property
        // share one map entry, so a duplicate cannot make up for a missing track.
        ASSERT_EQ(tracks.size(), static_cast<std::size_t>(3 * bones));

        // glTF nodes list their children, so the parents are derived by turning those lists round.
        // Nodes that are nobody's child keep -1.
        std::vector<int> parent(model.nodes.size(), -1);
        for (std::size_t n = 0; n < model.nodes.size(); ++n)
            for (int child : model.nodes[n].children) parent[static_cast<std::size_t>(child)] = static_cast<int>(n);
        for (int f = 0; f < kFrames; ++f) {
            std::vector<Mat> world(static_cast<std::size_t>(bones));
            // Node b is taken to be bone b. The world matrix of the parent is read while filling
            // the list, so a parent needs a smaller index than its child.
            for (int b = 0; b < bones; ++b) {  // parents come first
                // Translation and scale have three floats per frame and rotation has four: frame 2
                // starts at offset 6 in the former and at 8 in the latter.
                const Mat local = Compose(tracks[{b, "translation"}] + 3 * f, tracks[{b, "rotation"}] + 4 * f,
                                          tracks[{b, "scale"}] + 3 * f);
                world[static_cast<std::size_t>(b)] =
                    parent[static_cast<std::size_t>(b)] >= 0
                        ? Multiply(world[static_cast<std::size_t>(parent[static_cast<std::size_t>(b)])], local)
                        : local;
                // The CSV's left-handed row-vector matrix, mirrored in z, read column by column.
                const D3DXMATRIX expected = MirrorZ(WorldOf(rows[static_cast<std::size_t>(f * bones + b)]));
                for (int i = 0; i < 16; ++i)
                    ASSERT_NEAR(world[static_cast<std::size_t>(b)][static_cast<std::size_t>(i)],
                                expected.m[i / 4][i % 4], 1e-5)
                        << "frame " << f << " bone " << playback_->BoneName(b);
            }
            // Skinned with the file's joints, weights and inverse bind
            // matrices, every vertex lands on a vertex the character's own
            // skinning gives (mirrored).
            if (f % 10) continue;
            // Reached for frames 0, 10 and 20, since the nearest-vertex search below compares each
            // file vertex with the whole skin.
            const float* ibm = AccessorData<float>(model, model.skins[0].inverseBindMatrices);
            for (const tinygltf::Mesh& mesh : model.meshes) {
                const tinygltf::Primitive& primitive = mesh.primitives.at(0);
                const int pa = primitive.attributes.at("POSITION"), ja = primitive.attributes.at("JOINTS_0"),
                          wa = primitive.attributes.at("WEIGHTS_0");
                // The joints are read as 16-bit numbers next, so another component type would be
                // misread.
                ASSERT_EQ(model.accessors[static_cast<std::size_t>(ja)].componentType,
                          TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT);
                const float* positions = AccessorData<float>(model, pa);
                const std::uint16_t* joints = AccessorData<std::uint16_t>(model, ja);
                const float* weights = AccessorData<float>(model, wa);
                for (std::size_t v = 0; v < model.accessors[static_cast<std::size_t>(pa)].count; ++v) {
                    double p[3] = {0, 0, 0}, total = 0;
                    for (int k = 0; k < 4; ++k) {
                        const double w = weights[4 * v + k];
                        total += w;
                        // A joint with weight 0 contributes nothing, so its index is not used.
                        if (w == 0) continue;
                        Mat inverse;
                        std::copy(ibm + 16 * joints[4 * v + k], ibm + 16 * joints[4 * v + k] + 16, inverse.begin());
                        // The inverse bind matrix takes the vertex from the bind pose into the
                        // joint's space, then the world matrix carries it to the current pose. The
                        // joint number indexes `world` directly, which needs the skin to list its
                        // joints in bone order.
                        const Mat m = Multiply(world[joints[4 * v + k]], inverse);
                        for (int r = 0; r < 3; ++r)
                            p[r] += w * (m[r] * positions[3 * v] + m[4 + r] * positions[3 * v + 1] +
                                         m[8 + r] * positions[3 * v + 2] + m[12 + r]);
                    }
                    EXPECT_NEAR(total, 1.0, 1e-6);
                    double nearest = 1e9;
                    // Searches by distance, so the file may order or repeat vertices differently
                    // from the playback. The playback's z has the opposite sign, so p[2] - (-s.z)
                    // becomes p[2] + s.z.
                    for (const D3DXVECTOR3& s : playback_->frames[static_cast<std::size_t>(f)].skin)
                        nearest = std::min(nearest, std::hypot(p[0] - s.x, p[1] - s.y, p[2] + s.z));
                    ASSERT_LT(nearest, 1e-4) << "frame " << f << " vertex " << v;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- SVG

TEST_F(Walking, SvgIsWellFormedWithOneLinePerGroupInEachPanel) {
    Playback playback = *playback_;
    // The second name contains characters that XML must escape. Group 3 is used below but has no
    // name, so the chart has to cope with that too.
    playback.groupNames = {"walk", "wave & <hands>", "idle"};
    playback.markers = {{0, "play walk"}, {400, "fadein \"wave & <hands>\" 200"}, {800, "stop walk"}};
    for (std::size_t f = 0; f < playback.frames.size(); ++f) {
        const float t = static_cast<float>(f);
        playback.frames[f].instructions.push_back({0, 1.0f, t});
        // Group 1 plays in frames 10 to 19 and its weight rises from 0 to (19 - 10) / 5 = 1.8, so
        // it goes above 1 and stops at its peak.
        if (f >= 10 && f < 20) playback.frames[f].instructions.push_back({1, (t - 10) / 5, t - 10});
        if (f % 7 < 3) playback.frames[f].instructions.push_back({2, 0.5f, 2 * t});  // with gaps
        playback.frames[f].instructions.push_back({3, 1.0f, t, 0.5f});               // at 1 like group 0
    }
    const std::string path = Out("walk.svg");
    ASSERT_EQ(WriteSvg(playback, path).error, "");
    Element root;
    std::string error;
    ASSERT_TRUE(ReadSvg(path, root, error)) << error;
    EXPECT_EQ(root.name, "svg");
    const std::vector<Panel> panels = Panels(root);
    ASSERT_EQ(panels.size(), 3u);
    EXPECT_EQ(panels[0].id, "weight");
    EXPECT_EQ(panels[1].id, "share");
    EXPECT_EQ(panels[2].id, "frame");
    for (const Panel& panel : panels) {
        // Group 2 comes and goes, playing in frames 0 to 2, 7 to 9 and so on, yet it must appear
        // once in the list and not once per stretch.
        EXPECT_EQ(panel.groups, (std::vector<std::string>{"0", "1", "2", "3"})) << panel.id;
        EXPECT_EQ(panel.markers, 3) << panel.id;
    }
    const std::vector<std::string> texts = Texts(root);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "group 1 wave & <hands>"), texts.end());

    // In the weight panel: the y of a path's points, and the plot's top and bottom.
    std::vector<const Element*> groups, rects, paths, labels;
    Collect(root, "g", groups);
    const Element& weights = **std::find_if(groups.begin(), groups.end(), [](const Element* g) {
        return g->attributes.count("id") && g->attributes.at("id") == "weight";
    });
    Collect(weights, "rect", rects);
    Collect(weights, "path", paths);
    Collect(weights, "text", labels);
    ASSERT_EQ(rects.size(), 1u);
    // SVG's y grows downwards, so the bottom is the larger number and "above" means a smaller y.
    const double top = std::stod(rects[0]->attributes.at("y")),
                 bottom = top + std::stod(rects[0]->attributes.at("height"));
    // Expects each point as a command letter joined to x, then a space and y: in "M12 34" the word
    // is "M12" and the next read gives 34.
    auto ys = [](const Element* path) {
        std::vector<double> out;
        std::stringstream d(path->attributes.at("d"));
        for (std::string word; d >> word;)
            if (word[0] == 'M' || word[0] == 'L') {
                double y;
                d >> y;
                out.push_back(y);
            }
        return out;
    };
    // Event labels sit above the plot, where no line runs.
    for (const Element* label : labels) {
        if (label->attributes.count("class") && label->attributes.at("class") == "marker-label") {
            EXPECT_LT(std::stod(label->attributes.at("y")), top) << label->text;
        }
    }
    // Two groups at weight 1: both lines show, apart, and below the top edge.
    const std::vector<double> at1[2] = {ys(paths[0]), ys(paths[3])};
    // Groups 0 and 3 both have weight 1 in frame 0, so their first points would coincide if the
    // lines were not set apart.
    EXPECT_GE(std::fabs(at1[0].front() - at1[1].front()), 2.0);
    for (const auto& line : at1) EXPECT_GT(line.front(), top + 5);
    // The wave ended at weight 1.8: its line comes down to 0.
    EXPECT_NEAR(ys(paths[1]).back(), bottom, 5.0);
}

// ---------------------------------------------------------------- failures

TEST_F(Walking, FailedWritesNameTheFileAndLeaveNothing) {
    for (const char* name :
         {"walk.gif", "walk.glb", "walk.gltf", "walk.csv", "walk.svg", "walk.html", "walk.txt", "walk"}) {
        SCOPED_TRACE(name);
        const std::string path = Out("missing-folder/") + name;
        // The list includes a name with an unknown extension and one with none, so the refusal of
        // a format has to start with the path just as a failed write does.
        const std::string error = WriteOutput(*playback_, path).error;
        EXPECT_EQ(error.substr(0, path.size() + 1), path + ":") << error;
        // The missing folder must not be created on the way to the failure.
        EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
    }
    // The extension is matched without regard to case, and a dot in a folder name is not taken for
    // one.
    EXPECT_EQ(KindOf("a/b.GIF"), OutputKind::Gif);
    EXPECT_EQ(KindOf("a.b/c"), std::nullopt);
    // An existing output stays as it was when the new one cannot be made.
    const std::string kept = Out("kept.gif");
    // The temporary stream closes at the end of this statement, so "old" is on disk before
    // WriteGif runs.
    std::ofstream(kept) << "old";
    Playback empty = *playback_;
    empty.frames.clear();
    EXPECT_NE(WriteGif(empty, kept).error, "");
    std::ifstream in(kept);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "old");
    // Compares the number of all entries with the number of those without ".tmp-" in their name.
    // They are equal exactly when no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
              std::count_if(fs::directory_iterator(dir_), fs::directory_iterator(), [](const fs::directory_entry& e) {
                  return e.path().filename().string().find(".tmp-") == std::string::npos;
              }));
}

// A broken scene can pose joints at NaN, infinity or far away: those
// triangles, lines and dots are not drawn (no float-to-int conversion of
// them, which UBSan would report), and every frame is still written.
TEST_F(Walking, GifSkipsWhatIsNotFinite) {
    Playback broken = *playback_;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (std::size_t f = 0; f < broken.frames.size(); ++f) {
        FrameRecord& frame = broken.frames[f];
        // The index shifts with the frame, so a given bone meets each of the four values in turn:
        // bone 0 gets NaN, infinity, minus infinity and 1e30 in frames 0 to 3.
        const float bad[] = {nan, inf, -inf, 1e30f};
        for (std::size_t b = 0; b < frame.bones.size(); b += 3) frame.bones[b].world._41 = bad[(f + b) % 4];
        // Overlaps with the loop above at some bones, such as 6, which in frame 0 gets minus
        // infinity in x and 1e30 in y. Bones hit by neither loop stay finite, so usable and
        // unusable joints mix in one picture.
        for (std::size_t b = 1; b < frame.bones.size(); b += 5) frame.bones[b].world._42 = bad[(f + b + 1) % 4];
        // A frame without a sampled skin borrows the first mesh's positions, so that there are
        // triangles to spoil when the character has a mesh.
        if (frame.skin.empty())
            frame.skin =
                broken.character.meshes.empty() ? std::vector<D3DXVECTOR3>() : broken.character.meshes[0].positions;
        for (std::size_t v = 0; v < frame.skin.size(); v += 2) frame.skin[v].y = bad[(f + v) % 4];
    }
    const std::string path = Out("broken.gif");
    ASSERT_EQ(WriteGif(broken, path).error, "");
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    ASSERT_NE(gif, nullptr) << GifErrorString(error);
    EXPECT_EQ(DGifSlurp(gif), GIF_OK);
    EXPECT_EQ(gif->ImageCount, static_cast<int>(broken.frames.size()));
    DGifCloseFile(gif, &error);
}

// The streamed encoding the .gltf's buffer and the page's glTF go through:
// whatever the pieces it is written in, it is the encoding of the whole.
TEST(Base64, StreamedInAnyPiecesIsTheWholeEncoding) {
    // The lengths leave 0, 1 and 2 bytes over after groups of three, which covers both kinds of
    // padding. The last case passes its length, because the zero byte would otherwise end the
    // string.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\0\x80", 4), "//4AgA=="},
    };
    for (const auto& [bytes, digits] : cases) {
        SCOPED_TRACE(digits);
        EXPECT_EQ(Base64(bytes), digits);
        // Split in two at every place, and byte by byte.
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            // Cuts at 0 and at the full size make one of the two pieces empty.
            std::ostringstream out;
            Base64Buffer encoder(out);
            std::ostream in(&encoder);
            in.write(bytes.data(), static_cast<std::streamsize>(cut));
            in << bytes.substr(cut);
            // Must come before the output is read: one or two bytes left over cannot be encoded
            // and padded until the end is known.
            encoder.Finish();
            EXPECT_EQ(out.str(), digits) << "cut at " << cut;
        }
        std::ostringstream out;
        Base64Buffer encoder(out);
        for (char c : bytes) encoder.sputc(c);
        encoder.Finish();
        EXPECT_EQ(out.str(), digits);
    }
    // Longer than the encoder's block, in uneven pieces.
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes += static_cast<char>(i * 7 % 251);
    std::ostringstream out;
    Base64Buffer encoder(out);
    // The pieces are 1, 4, 13, 40, 121, 364, 1093 and 3280 bytes, 4916 together, and the next,
    // 9841, is cut to the 5084 that remain. `at` advances by the old piece before the new size is
    // computed.
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece % 4000 * 3 + 1)
        encoder.sputn(bytes.data() + at, static_cast<std::streamsize>(std::min(piece, bytes.size() - at)));
    encoder.Finish();
    EXPECT_EQ(out.str(), Base64(bytes));
}

}  // namespace
}  // namespace velmora::play
