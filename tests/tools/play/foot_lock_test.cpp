// Foot locking on the sample, as the demo plays it: the foot that slid while
// the walk faded into the idle stands, the steady walk (whose feet stand
// already) keeps its stride, nothing jerks harder, and --foot-lock off
// writes what the pipeline writes without the lock.
#include "tools/velmora/play/foot_lock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/tools/play/output_checks.h"
#include "tools/velmora/play/output.h"
#include "tools/velmora/play_session.h"

namespace velmora::play {
namespace {

namespace fs = std::filesystem;

D3DXVECTOR3 Position(const D3DXMATRIX& m) { return {m._41, m._42, m._43}; }
float Distance(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}
// Along the ground: what a foot slides.
float Slide(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return std::hypot(a.x - b.x, a.z - b.z); }

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Played {
    Playback playback;
    std::vector<FrameRecord> frames;  // with their bones and skin
};

class FootLocking : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::path(::testing::TempDir()) / ("velmora-foot-lock-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        demoExit_ = Run("demo --quiet --out " + Demo("").string());
    }
    static void TearDownTestSuite() {
        if (!std::getenv("VELMORA_KEEP_TEST_OUTPUT")) fs::remove_all(dir_);
    }
    void SetUp() override { ASSERT_EQ(demoExit_, 0) << Slurp(dir_ / "run.txt"); }

    static fs::path Demo(const char* name) { return dir_ / "demo" / name; }
    // Runs the tool as a user does; its exit status (what it says goes to run.txt).
    static int Run(const std::string& args) {
        const int status =
            std::system(("\"" VELMORA_CLI "\" " + args + " >\"" + (dir_ / "run.txt").string() + "\" 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The demo's scene played through the pipeline `velmora play` and the
    // Python module use; `timeline` empty: the demo's own.
    static Played Session(bool footLock, const std::string& timeline = "", double seconds = -1, bool skin = false) {
        SessionRequest request;
        request.scene = Demo("demo.vsc").string();
        request.timeline = timeline.empty() ? Demo("demo.timeline").string() : "timeline";
        if (!timeline.empty()) request.timelineText = timeline;
        request.seconds = seconds;
        request.footLock = footLock;
        request.skin = skin;
        Played played;
        SessionHooks hooks;
        hooks.frame = [&](const Playback&, const FrameRecord& frame) {
            played.frames.push_back(frame);
            return Status();
        };
        EngineInterface engine;
        SessionResult result = PlaySession(engine, request, hooks);
        EXPECT_TRUE(result) << result.error;
        played.playback = std::move(result.playback);
        return played;
    }

    static inline fs::path dir_;
    static inline int demoExit_ = -1;
};

TEST_F(FootLocking, FindsTheSampleCharactersLegsByTheirRoles) {
    const Played played = Session(true, "0 play idle\n", 0.04);
    const FootLock lock(played.playback);
    ASSERT_EQ(lock.Legs().size(), 2u);
    const char* names[2][4] = {{"LeftUpperLeg", "LeftLowerLeg", "LeftFoot", "LeftToes"},
                               {"RightUpperLeg", "RightLowerLeg", "RightFoot", "RightToes"}};
    for (std::size_t i = 0; i < 2; ++i) {
        const LegBones& leg = lock.Legs()[i];
        EXPECT_EQ(played.playback.BoneName(leg.upper), names[i][0]);
        EXPECT_EQ(played.playback.BoneName(leg.lower), names[i][1]);
        EXPECT_EQ(played.playback.BoneName(leg.foot), names[i][2]);
        ASSERT_GE(leg.toes, 0);
        EXPECT_EQ(played.playback.BoneName(leg.toes), names[i][3]);
    }
    // From the root frame on the ground to the head's joint.
    EXPECT_NEAR(lock.Height(), 1.55f, 1e-4f);
}

// The demo's stop (4 s to 4.6 s: the walk fades out as the idle fades in):
// the feet the lock finds planted, measured where they were set down. On
// the blended pose the right foot, just landed, slides 7.3 cm back while
// the two motions cross; the locked one stays within 1 cm (the idle's
// straight leg falls a few mm short of it).
TEST_F(FootLocking, TheDemosStopLeavesNoFootSliding) {
    const Played off = Session(false), on = Session(true);
    ASSERT_EQ(off.frames.size(), on.frames.size());
    ASSERT_GT(off.frames.size(), 130u);
    // The planted phases, found on the blended pose as the lock finds them.
    FootLock detector(off.playback);
    const std::size_t legs = detector.Legs().size();
    ASSERT_EQ(legs, 2u);
    std::vector<std::vector<bool>> planted(legs);
    for (const FrameRecord& frame : off.frames) {
        FrameRecord copy = frame;
        detector.Apply(copy);
        for (std::size_t leg = 0; leg < legs; ++leg) planted[leg].push_back(detector.Planted(leg));
    }
    constexpr std::size_t kStopFrom = 100, kStopTo = 116;  // 25 fps
    double before = 0, after = 0;
    int phases = 0;
    for (std::size_t leg = 0; leg < legs; ++leg) {
        const auto foot = static_cast<std::size_t>(detector.Legs()[leg].foot);
        for (std::size_t f = 0; f < planted[leg].size();) {
            if (!planted[leg][f]) {
                ++f;
                continue;
            }
            std::size_t end = f;
            while (end < planted[leg].size() && planted[leg][end]) ++end;
            if (f < kStopTo && end > kStopFrom) {
                ++phases;
                const D3DXVECTOR3 offAt = Position(off.frames[f].bones[foot].world);
                const D3DXVECTOR3 onAt = Position(on.frames[f].bones[foot].world);
                for (std::size_t g = f; g < end; ++g) {
                    before = std::max<double>(before, Slide(Position(off.frames[g].bones[foot].world), offAt));
                    after = std::max<double>(after, Slide(Position(on.frames[g].bones[foot].world), onAt));
                    EXPECT_LT(Distance(Position(on.frames[g].bones[foot].world), onAt), 0.01f)
                        << "leg " << leg << " frame " << g;
                }
            }
            f = end;
        }
    }
    // The right foot through the stop; the left until it steps (4.12 s) and from where it lands.
    EXPECT_EQ(phases, 3);
    EXPECT_GT(before, 0.06) << "the blended pose no longer slides: the check shows nothing";
    EXPECT_LE(after, 0.01);
    std::cout << "largest slide of a planted foot in the stop: " << before * 100 << " cm blended, " << after * 100
              << " cm locked\n";
}

// The sample walk's feet stand already: locking them changes no leg joint
// by more than 2 mm, though the lock holds every stance.
TEST_F(FootLocking, TheSteadyWalkKeepsItsStride) {
    const std::string walk = "0 play walk\n";
    const Played off = Session(false, walk, 4), on = Session(true, walk, 4);
    ASSERT_EQ(off.frames.size(), 100u);
    ASSERT_EQ(on.frames.size(), 100u);
    FootLock detector(off.playback);
    int plantedFrames = 0;
    double largest = 0;
    for (std::size_t f = 0; f < off.frames.size(); ++f) {
        FrameRecord copy = off.frames[f];
        detector.Apply(copy);
        for (std::size_t leg = 0; leg < detector.Legs().size(); ++leg) {
            plantedFrames += detector.Planted(leg);
            const LegBones& bones = detector.Legs()[leg];
            for (const int b : {bones.upper, bones.lower, bones.foot, bones.toes}) {
                const auto i = static_cast<std::size_t>(b);
                largest = std::max<double>(
                    largest, Distance(Position(on.frames[f].bones[i].world), Position(off.frames[f].bones[i].world)));
            }
        }
    }
    // 60 % of the cycle on each foot, less the frame of setting down.
    EXPECT_GT(plantedFrames, 100);
    EXPECT_LE(largest, 0.002);
    std::cout << "steady walk: " << plantedFrames << " planted foot frames, leg joints moved by at most "
              << largest * 1000 << " mm\n";
}

// The skinned vertices follow the corrected legs: skinning the locked pose
// anew gives what the record holds.
TEST_F(FootLocking, SkinFollowsTheLockedLegs) {
    const Played on = Session(true, "", -1, true);
    const dx8::ObjectData& character = on.playback.character;
    for (const std::size_t f : {105u, 110u, 130u}) {
        const FrameRecord& frame = on.frames.at(f);
        std::size_t base = 0;
        double largest = 0;
        for (const dx8::Mesh& mesh : character.meshes) {
            std::vector<D3DXVECTOR3> skinned(mesh.positions.size());
            for (const dx8::SkinWeights& skin : mesh.skinWeights) {
                const int bone = dx8::BoneFrame(character, skin);
                ASSERT_GE(bone, 0);
                const D3DXMATRIX m = skin.offset * frame.bones[static_cast<std::size_t>(bone)].world;
                for (std::size_t j = 0; j < skin.vertexIndices.size(); ++j) {
                    D3DXVECTOR3 p;
                    D3DXVec3TransformCoord(&p, &mesh.positions[skin.vertexIndices[j]], &m);
                    D3DXVECTOR3& v = skinned[skin.vertexIndices[j]];
                    v = {v.x + skin.weights[j] * p.x, v.y + skin.weights[j] * p.y, v.z + skin.weights[j] * p.z};
                }
            }
            ASSERT_LE(base + skinned.size(), frame.skin.size());
            for (std::size_t v = 0; v < skinned.size(); ++v)
                largest = std::max<double>(largest, Distance(skinned[v], frame.skin[base + v]));
            base += skinned.size();
        }
        EXPECT_EQ(base, frame.skin.size());
        EXPECT_LT(largest, 1e-4) << "frame " << f;
    }
}

// Nothing of the demo jerks harder with the lock than without it.
TEST_F(FootLocking, NothingJerksHarderThanWithoutTheLock) {
    const fs::path off = dir_ / "jerk-off.csv";
    ASSERT_EQ(Run("play --quiet " + Demo("demo.vsc").string() + " " + Demo("demo.timeline").string() +
                  " --foot-lock off --out " + off.string()),
              0)
        << Slurp(dir_ / "run.txt");
    const double locked = LargestJerk(Demo("demo.csv").string()), free = LargestJerk(off.string());
    ASSERT_GT(free, 0.01);
    EXPECT_LE(locked, free);
    std::cout << "largest jerk: " << free << " m a frame squared without the lock, " << locked << " with it\n";
}

// --foot-lock off, run as a user runs it, writes every output byte for byte
// as the pipeline does without the lock; on, the poses differ and the
// instructions do not.
TEST_F(FootLocking, OffWritesWhatThePipelineWritesWithoutTheLock) {
    const char* kinds[] = {"csv", "glb", "gif", "svg"};
    // One run a setting, its outputs named by it.
    for (const char* lock : {"off", "on"}) {
        std::string these;
        for (const char* kind : kinds) these += " --out " + (dir_ / (std::string(lock) + "." + kind)).string();
        ASSERT_EQ(Run("play --quiet " + Demo("demo.vsc").string() + " " + Demo("demo.timeline").string() +
                      " --foot-lock " + lock + these),
                  0)
            << Slurp(dir_ / "run.txt");
    }
    // The same outputs from the pipeline itself, with the lock off.
    std::vector<std::unique_ptr<OutputWriter>> writers;
    for (const char* kind : kinds) writers.push_back(MakeWriter((dir_ / (std::string("pipeline.") + kind)).string()));
    SessionRequest request;
    request.scene = Demo("demo.vsc").string();
    request.timeline = Demo("demo.timeline").string();
    request.footLock = false;
    request.skin = true;  // the GIF's silhouette
    SessionHooks hooks;
    hooks.begin = [&](const Playback& playback, std::int64_t) {
        for (auto& writer : writers)
            if (Status begun = writer->Begin(playback); !begun) return begun;
        return Status();
    };
    hooks.frame = [&](const Playback& playback, const FrameRecord& frame) {
        for (auto& writer : writers)
            if (Status written = writer->Frame(playback, frame); !written) return written;
        return Status();
    };
    EngineInterface engine;
    const SessionResult played = PlaySession(engine, request, hooks);
    ASSERT_TRUE(played) << played.error;
    for (auto& writer : writers) {
        ASSERT_TRUE(writer->Finish(played.playback));
        ASSERT_TRUE(writer->Commit());
    }
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        const std::string off = Slurp(dir_ / (std::string("off.") + kind));
        ASSERT_GT(off.size(), 300u);
        EXPECT_TRUE(off == Slurp(dir_ / (std::string("pipeline.") + kind)));
        // The SVG draws the instructions only, which the lock leaves alone.
        EXPECT_EQ(off == Slurp(dir_ / (std::string("on.") + kind)), std::string(kind) == "svg");
    }
}

}  // namespace
}  // namespace velmora::play
