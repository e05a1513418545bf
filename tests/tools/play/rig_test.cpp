// Playing the sample character's library through the real blender: the
// instruction states a timeline leads to, and `velmora play` run as users run it.
#include "tools/velmora/play/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "channels/kinebank/heldobjects.h"
#include "host/scene/scene.h"
#include "tests/tools/play/output_checks.h"
#include "tools/velmora/play/length.h"
#include "tools/velmora/play/player.h"

namespace velmora::play {
namespace {

namespace fs = std::filesystem;
const std::string kSample = VELMORA_SOURCE_DIR "/examples/sample/";

// Groups: 0 idle, 1 walk (both looping, whole body), 2 wave (upper body,
// priority 5, plays once). The walk's loop ends at its last frame, so a stop
// plays it out to its end.
void FillLibrary(Zyn_Kinebank& library) {
    ASSERT_TRUE(library.SetReferenceSet((kSample + "character.x").c_str()));
    for (const char* motion : {"idle.x", "walk.x", "wave.x"})
        ASSERT_TRUE(library.AddNewMotionFromXFile((kSample + motion).c_str(), -1)) << motion;
    library.AddDummySet("Upper Body");
    DummySet* upper = library.GetDummySet(1);
    ASSERT_NE(upper, nullptr);
    ReferenceSet* reference = library.GetReferenceSet();
    bool above = false;
    for (int i = 0; i < reference->GetMatrixCount(); ++i) {
        const std::string name = reference->GetInterpolateSet()->GetMatrixName(i);
        above = above || name == "Chest";
        upper->SetMatrixActive(i, above && name.find("Leg") == std::string::npos &&
                                      name.find("Foot") == std::string::npos && name.find("Toes") == std::string::npos);
    }
    const struct {
        int motion, dummy, priority;
        bool looping;
    } groups[] = {{0, 0, 0, true}, {1, 0, 0, true}, {2, 1, 5, false}};
    for (const auto& g : groups) {
        ASSERT_TRUE(library.AddNewMotionDummyGroup(g.motion, g.dummy));
        MotionDummyGroup* group = library.GetMotionDummyGroup(library.GetMotionDummyGroupCount() - 1);
        group->SetLooping(g.looping);
        group->priority = g.priority;
    }
    MotionSet* walk = library.GetMotion(1);
    walk->loopStartPosition = 0;
    walk->loopEndPosition = walk->length;
}

constexpr const char* kTimeline =
    "0 play idle\n"
    "1 fadein walk 500\n"
    "1 fadeout idle 500\n"
    "2 fadein wave 400     # over the walk, upper body\n"
    "3 fadeout wave 400\n"
    "4 stop walk           # plays out to its end\n"
    "4 fadein idle 500\n";

// The instructions (group, weight, frame) expected at an output frame, in
// the blender's list order.
using FrameStates = std::pair<int, std::vector<InstructionSample>>;

void ExpectStates(const Playback& playback, const std::vector<FrameStates>& expected, double tolerance) {
    for (const auto& [n, states] : expected) {
        SCOPED_TRACE("output frame " + std::to_string(n));
        const FrameRecord& frame = playback.frames.at(static_cast<std::size_t>(n));
        ASSERT_EQ(frame.instructions.size(), states.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            EXPECT_EQ(frame.instructions[i].group, states[i].group);
            EXPECT_NEAR(frame.instructions[i].weight, states[i].weight, tolerance);
            EXPECT_NEAR(frame.instructions[i].frame, states[i].frame, tolerance);
        }
    }
}

class RealBlender : public ::testing::Test {
protected:
    void SetUp() override {
        library = static_cast<Zyn_Kinebank*>(engine.CreateChannelOfType(kKinebankType, 0, 0));
        ASSERT_NE(library, nullptr) << "the Kinebank plug-in was not found";
        FillLibrary(*library);
    }
    EngineInterface engine;
    Zyn_Kinebank* library = nullptr;
};

TEST_F(RealBlender, TimelineGivesTheInstructionStatesTheRulesGive) {
    const GroupNames names = GroupNamesOf(*library);
    ASSERT_EQ(names.size(), 3u);
    const TimelineResult timeline = ParseTimeline(kTimeline, "demo", names);
    ASSERT_TRUE(timeline) << timeline.error;
    Rig rig;
    const Status built = BuildRig(engine, *library, rig);
    ASSERT_TRUE(built) << built.error;
    PlayOptions options;
    options.fps = 25;  // 40 ms a frame: one motion frame per output frame
    options.frames = 130;
    Playback playback = StartPlayback(*rig.character, options.fps);
    const Status played =
        Play(engine, *rig.blender, rig.timeScale, *rig.character, timeline.value, options, playback);
    ASSERT_TRUE(played) << played.error;
    const float walkLength = library->GetMotion(1)->length;
    ASSERT_EQ(walkLength, 30.0f) << "the by-hand numbers below assume the 30-frame walk";

    // Expected (group, weight, frame) per chosen output frame, by the
    // instruction rules: frame += 0.025 x ms; a fade of 500 ms is 12.5 frames,
    // of 400 ms 10; a fade-out ends when less than nothing is left; looping
    // play wraps past the loop end; a stopped walk ends at length - 1.
    const std::vector<FrameStates> expected = {
        {10, {{0, 1.0f, 10}}},
        {25, {{0, 1.0f, 25}, {1, 0.0f, 0}}},  // walk starts, idle starts to fade
        {30, {{0, 0.6f, 30}, {1, 0.4f, 5}}},
        {37, {{0, 0.04f, 37}, {1, 0.96f, 12}}},
        {38, {{1, 1.0f, 13}}},                 // idle's fade ran out
        {50, {{1, 1.0f, 25}, {2, 0.0f, 0}}},   // wave starts
        {55, {{1, 1.0f, 30}, {2, 0.5f, 5}}},   // walk at its loop end, not past it
        {56, {{1, 1.0f, 1}, {2, 0.6f, 6}}},    // walk wrapped
        {85, {{1, 1.0f, 30}, {2, 0.0f, 35}}},  // wave's fade at exactly nothing left
        {86, {{1, 1.0f, 1}}},                  // wave gone
        {100, {{1, 1.0f, 15}, {0, 0.0f, 0}}},  // walk stops looping, idle fades in
        {113, {{1, 1.0f, 28}, {0, 1.0f, 13}}},
        {114, {{0, 1.0f, 14}}},  // walk reached length - 1
    };
    ExpectStates(playback, expected, 1e-4);
    const PlaySummary summary = Summarize(playback, timeline.value);
    EXPECT_EQ(summary.started, 4);
    EXPECT_EQ(summary.finished, 3);
    EXPECT_EQ(summary.eventsRun, 7);
}

// Without a length given, a timeline plays until what ends by itself has
// ended, then until what is left looping has played one loop; by the
// blender's own rules (0.025 motion frames a millisecond: one a frame at
// 25 fps). Idle (75 frames) and walk (30) loop, wave (50) does not and ends
// at its frame 49.
TEST_F(RealBlender, DefaultLengthPlaysOutWhatEndsAndOneLoopOfWhatIsLeft) {
    struct Case {
        const char* timeline;
        std::int64_t frames;  // or 0: refused
        const char* why;      // the start of the reason, or of the error
    };
    const Case cases[] = {
        {"0 play 2", 50, "until the last instruction that ends by itself, group 2 wave, has ended (at 1.96 s)"},
        {"0 play 0", 75, "one loop of group 0 idle (0 s to 3 s)"},
        {"0 play 0\n0 add 2", 75, "one loop of group 0 idle"},  // the idle is not cut when the wave ends
        {"0 play 1\n0 add 2", 50, "until the last instruction that ends by itself, group 2 wave"},
        {"5 play 2", 175, "until the last instruction that ends by itself, group 2 wave, has ended (at 6.96 s)"},
        {"0 play 1\n1 stop 1", 30, "until the last instruction that ends by itself, group 1 walk"},
        {"0 play 1\n3 fadeout 1 500", 89, "until the last instruction that ends by itself, group 1 walk"},
        {"0 play 1\n0 speed 1 0.5", 60, "one loop of group 1 walk (0 s to 2.4 s)"},
        {"0 play 1\n0 timescale 2", 15, "one loop of group 1 walk (0 s to 0.6 s)"},
        {"0 play 0\n2 play 1\n2 cut 1", 51, "until the last event, line 3 at 2 s"},  // the idle was replaced
        {"0 play 2\n0.5 pause 2", 14, "until the last event, line 2 at 0.5 s"},      // paused: never ends
        {"", 1, "the timeline has no events"},
        // More than can be played at once: refused before playing, however large.
        {"400000000000000000 play 0", 0,
         "10000000000000000000 frames is more than 100000 at once: the event of line 1 is at 4e+17 s"},
        {"4000 play 0", 0, "100001 frames is more than 100000 at once: the event of line 1 is at 4000 s"},
        {"0 play 2\n0 speed 2 0.0001", 0, "the timeline plays on for more than 100000 frames at 25 fps"},
    };
    const GroupNames names = GroupNamesOf(*library);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeline);
        const TimelineResult timeline = ParseTimeline(c.timeline, "t", names);
        ASSERT_TRUE(timeline) << timeline.error;
        Rig rig;
        ASSERT_TRUE(BuildRig(engine, *library, rig));
        Playback playback;
        playback.groupNames = {"idle", "walk", "wave"};
        PlayLength length;
        const Status found =
            DefaultLength(engine, *rig.blender, rig.timeScale, timeline.value, 25, 100000, playback, length);
        if (!c.frames) {
            EXPECT_EQ(found.error.substr(0, std::string_view(c.why).size()), c.why) << found.error;
            continue;
        }
        ASSERT_TRUE(found) << found.error;
        EXPECT_EQ(length.frames, c.frames);
        EXPECT_EQ(length.why.substr(0, std::string_view(c.why).size()), c.why) << length.why;
    }
}

// ---------------------------------------------------------------- velmora play

struct CliRun {
    int exit;
    std::string out, err;
};

CliRun Velmora(const std::string& args, const fs::path& dir) {
    const std::string out = (dir / "stdout.txt").string(), err = (dir / "stderr.txt").string();
    const int status = std::system(("\"" VELMORA_CLI "\" " + args + " >\"" + out + "\" 2>\"" + err + "\"").c_str());
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out), read(err)};
}

TEST(PlayCommand, WritesEveryOutputOrNothingWithTheTimelinesErrors) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("velmora-play-command-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        EngineInterface engine;
        Scene scene(&engine);
        auto* library = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinebankType));
        ASSERT_NE(library, nullptr);
        library->SetChannelName("Sample");
        FillLibrary(*library);
        ASSERT_TRUE(scene.Save((dir / "sample.vscn").string()));
    }
    std::ofstream(dir / "good.txt") << kTimeline;
    std::ofstream(dir / "bad.txt") << "0 play idle\n1 fadein run 500\n2 fadeout walk\n";
    const std::string outs = " --out " + (dir / "a.gif").string() + " --out " + (dir / "a.glb").string() + " --out " +
                             (dir / "a.csv").string() + " --out " + (dir / "a.svg").string();
    const std::string scene = (dir / "sample.vscn").string() + " ";

    CliRun bad = Velmora("play " + scene + (dir / "bad.txt").string() + outs, dir);
    EXPECT_NE(bad.exit, 0);
    EXPECT_NE(bad.err.find("bad.txt:2:10: no group plays a motion named 'run'"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("bad.txt:3:15: 'fadeout' needs a duration"), std::string::npos) << bad.err;
    for (const char* name : {"a.gif", "a.glb", "a.csv", "a.svg"}) EXPECT_FALSE(fs::exists(dir / name)) << name;

    CliRun unknown = Velmora("play " + scene + (dir / "good.txt").string() + " --out " + (dir / "a.png").string(), dir);
    EXPECT_NE(unknown.exit, 0);
    EXPECT_NE(unknown.err.find("a.png: unknown output kind"), std::string::npos) << unknown.err;

    CliRun good = Velmora("play " + scene + (dir / "good.txt").string() + " --seconds 5" + outs, dir);
    EXPECT_EQ(good.exit, 0) << good.err;
    EXPECT_NE(good.out.find("125 frames, 5.00 s"), std::string::npos) << good.out;
    for (const char* name : {"a.gif", "a.glb", "a.csv", "a.svg"}) EXPECT_GT(fs::file_size(dir / name), 1000u) << name;
    if (!std::getenv("VELMORA_KEEP_TEST_OUTPUT")) fs::remove_all(dir);
}

// ---------------------------------------------------------------- velmora demo

// `velmora demo` run once as a user runs it, into a fresh folder.
class Demo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::path(::testing::TempDir()) / ("velmora-demo-test-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        run_ = Velmora("demo --out " + (dir_ / "out").string(), dir_);
    }
    static void TearDownTestSuite() {
        if (!std::getenv("VELMORA_KEEP_TEST_OUTPUT")) fs::remove_all(dir_);
    }
    static std::string File(const char* name) { return (dir_ / "out" / name).string(); }

    // The scene and timeline the demo wrote, played here through the real
    // plug-ins at `fps` for 6 s (2 s after the walk's stop, the last event
    // but the lean's).
    static void PlayDemo(EngineInterface& engine, int fps, Playback& playback) {
        Scene scene(&engine);
        const Status loaded = scene.Load(File("demo.vsc"));
        ASSERT_TRUE(loaded) << loaded.error;
        Zyn_Kinebank* library = nullptr;
        for (Orn_Channel* channel : scene.GetChannels())
            if (channel->GetChannelType() && engine.IsTypeOf(channel->GetChannelType()->typeGUID, kKinebankType))
                library = static_cast<Zyn_Kinebank*>(channel);
        ASSERT_NE(library, nullptr);
        const TimelineResult timeline = ReadTimeline(File("demo.timeline"), GroupNamesOf(*library));
        ASSERT_TRUE(timeline) << timeline.error;
        ASSERT_EQ(timeline.value.events.back().milliseconds, 4700);  // the lean
        ASSERT_EQ(timeline.value.events.end()[-3].milliseconds, 4000);
        Rig rig;
        const Status built = BuildRig(engine, *library, rig);
        ASSERT_TRUE(built) << built.error;
        PlayOptions options;
        options.fps = fps;
        options.frames = 6 * fps;
        options.skin = false;
        playback = StartPlayback(*rig.character, fps);
        const Status played =
            Play(engine, *rig.blender, rig.timeScale, *rig.character, timeline.value, options, playback);
        ASSERT_TRUE(played) << played.error;
    }

    static inline fs::path dir_;
    static inline CliRun run_;
};

TEST_F(Demo, WritesTheSceneTheTimelineAndTheFourFilesAndSaysWhere) {
    ASSERT_EQ(run_.exit, 0) << run_.err;
    EXPECT_NE(run_.out.find("The demo is in " + (dir_ / "out").string()), std::string::npos) << run_.out;
    // What it wrote and how to look at it, in a dozen lines at most.
    EXPECT_LE(std::count(run_.out.begin(), run_.out.end(), '\n'), 12) << run_.out;
    EXPECT_EQ(run_.err, "");
    for (const char* name : {"demo.vsc", "demo.timeline", "demo.gif", "demo.glb", "demo.csv", "demo.svg"}) {
        EXPECT_GT(fs::file_size(File(name)), 300u) << name;
        EXPECT_NE(run_.out.find(name), std::string::npos) << name << " is not named in:\n" << run_.out;
    }
    // What it wrote replays with velmora play.
    CliRun replay = Velmora("play --quiet " + File("demo.vsc") + " " + File("demo.timeline") + " --out " +
                                (dir_ / "replay.csv").string(),
                            dir_);
    EXPECT_EQ(replay.exit, 0) << replay.err;
    // A sample folder without the sample: the places looked at, nothing written.
    CliRun missing = Velmora("demo --quiet --sample " + dir_.string() + " --out " + (dir_ / "none").string(), dir_);
    EXPECT_EQ(missing.exit, 1);
    EXPECT_NE(missing.err.find("is not in:\n  " + dir_.string() + "\ngive its folder with --sample DIR"),
              std::string::npos)
        << missing.err;
    EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(Demo, TimelineGivesTheInstructionStatesTheRulesGive) {
    // Groups: 0 walk (30 frames, loops 0 to 30), 1 wave (upper body,
    // priority 5, 50 frames), 2 idle, 3 lean (added on top from 4.7 s, the
    // first output frame at or after it, at 1.5 times its speed). An
    // instruction started at time s is at
    // frame 0.025 x (t - s ms); a fade of F ms is at (t - s) / F; a fade-out
    // ends when less than nothing is left; looping wraps once past the loop
    // end; the walk fades out from 4 s while the idle fades in.
    // At 25 fps one output frame is one motion frame.
    const std::vector<FrameStates> at25 = {
        {10, {{2, 1.0f, 10}}},
        {25, {{2, 1.0f, 25}, {0, 0.0f, 0}}},  // walk fades in, idle starts to fade out
        {30, {{2, 0.6f, 30}, {0, 0.4f, 5}}},
        {37, {{2, 0.04f, 37}, {0, 0.96f, 12}}},
        {38, {{0, 1.0f, 13}}},                // idle's fade ran out
        {50, {{0, 1.0f, 25}, {1, 0.0f, 0}}},  // wave fades in
        {55, {{0, 1.0f, 30}, {1, 0.5f, 5}}},  // walk at its loop end, not past it
        {56, {{0, 1.0f, 1}, {1, 0.6f, 6}}},
        {85, {{0, 1.0f, 30}, {1, 1.0f, 35}}},  // wave starts to fade out
        {90, {{0, 1.0f, 5}, {1, 0.5f, 40}}},
        {95, {{0, 1.0f, 10}, {1, 0.0f, 45}}},  // exactly nothing left
        {96, {{0, 1.0f, 11}}},
        {100, {{0, 1.0f, 15}, {2, 0.0f, 0}}},  // walk fades out as idle fades in, 600 ms
        {106, {{0, 0.6f, 21}, {2, 0.4f, 6}}},
        {114, {{0, 1.0f / 15, 29}, {2, 14.0f / 15, 14}}},
        {115, {{0, 0.0f, 30}, {2, 1.0f, 15}}},  // the stride's end: exactly nothing left
        {116, {{2, 1.0f, 16}}},
        {118, {{2, 1.0f, 18}, {3, 1.0f, 0}}},  // the lean starts at full weight
        {149, {{2, 1.0f, 49}, {3, 1.0f, 46.5f}}},
    };
    // At 60 fps frame n is at t = floor(n x 1000 / 60) ms (16, 17, 17 ms a
    // frame): a clock that drifted would put every frame off by 0.025 per
    // lost millisecond. Rows keep clear of the exact ends of fades.
    const std::vector<FrameStates> at60 = {
        {59, {{2, 1.0f, 24.575f}}},                           // t 983
        {60, {{2, 1.0f, 25}, {0, 0.0f, 0}}},                  // t 1000
        {89, {{2, 0.034f, 37.075f}, {0, 0.966f, 12.075f}}},   // t 1483
        {91, {{0, 1.0f, 12.9f}}},                             // t 1516
        {150, {{0, 1.0f, 7.5f}, {1, 1.0f, 12.5f}}},           // t 2500
        {210, {{0, 1.0f, 2.5f}, {1, 0.75f, 37.5f}}},          // t 3500
        {229, {{0, 1.0f, 10.4f}}},                            // t 3816
        {250, {{0, 0.7233f, 19.15f}, {2, 0.2767f, 4.15f}}},   // t 4166
        {273, {{0, 0.0833f, 28.75f}, {2, 0.9167f, 13.75f}}},  // t 4550
        {274, {{0, 0.0567f, 29.15f}, {2, 0.9433f, 14.15f}}},  // t 4566
        {278, {{2, 1.0f, 15.825f}}},                          // t 4633
    };
    ASSERT_EQ(run_.exit, 0) << run_.err;
    for (const auto& [fps, expected, tolerance] : {std::tuple{25, &at25, 1e-4}, std::tuple{60, &at60, 2e-3}}) {
        SCOPED_TRACE(std::to_string(fps) + " fps");
        EngineInterface engine;
        Playback playback;
        PlayDemo(engine, fps, playback);
        if (HasFatalFailure()) return;
        ASSERT_EQ(playback.frames.size(), static_cast<std::size_t>(6 * fps));
        EXPECT_EQ(playback.frames.back().milliseconds, (6 * fps - 1) * 1000 / fps);
        ExpectStates(playback, *expected, tolerance);
        if (fps != 25) continue;
        // The figure walks (a foot swings back and forth) and waves (the
        // right hand above the shoulder) only while the timeline says so.
        std::map<std::string, int> bone;
        for (int b = 0; b < playback.BoneCount(); ++b) bone[playback.BoneName(b)] = b;
        auto world = [&](int n, const char* name) -> const D3DXMATRIX& {
            return playback.frames.at(static_cast<std::size_t>(n))
                .bones.at(static_cast<std::size_t>(bone.at(name)))
                .world;
        };
        auto footSwing = [&](int from, int to) {
            float low = 1e9f, high = -1e9f;
            for (int n = from; n <= to; ++n) {
                low = std::min(low, world(n, "LeftFoot")._43);
                high = std::max(high, world(n, "LeftFoot")._43);
            }
            return high - low;
        };
        EXPECT_GT(footSwing(40, 99), 0.2f);
        EXPECT_LT(footSwing(0, 24), 0.05f);
        EXPECT_GT(world(75, "RightHand")._42, world(75, "RightShoulder")._42);
        for (int n : {10, 40, 110, 140}) EXPECT_LT(world(n, "RightHand")._42, world(n, "RightShoulder")._42) << n;
    }
}

// The walk stops without a snap: nothing in the demo jerks more than 1.2
// times the hardest jerk of a steady walk of the same scene. The old
// timeline, whose walk stopped at full weight while the idle faded in at
// its priority, fails the same check.
TEST_F(Demo, NothingSnapsWhenTheWalkStops) {
    ASSERT_EQ(run_.exit, 0) << run_.err;
    auto jerk = [&](const std::string& name, const char* timeline) {
        const fs::path path = dir_ / (name + ".timeline"), csv = dir_ / (name + ".csv");
        if (timeline) std::ofstream(path) << timeline;
        const CliRun run =
            Velmora("play --quiet " + File("demo.vsc") + " " + (timeline ? path.string() : File("demo.timeline")) +
                        " --seconds 6 --out " + csv.string(),
                    dir_);
        EXPECT_EQ(run.exit, 0) << run.err;
        return LargestJerk(csv.string());
    };
    const double steady = jerk("steady", "0 play walk\n");
    ASSERT_GT(steady, 0.01);
    EXPECT_LE(jerk("demo", nullptr), 1.2 * steady);
    const char* old =
        "0 play idle\n1 fadein walk 500\n1 fadeout idle 500\n2 fadein wave 400\n3.4 fadeout wave 400\n"
        "4 stop walk\n4 fadein idle 500\n";
    EXPECT_GT(jerk("old", old), 1.2 * steady) << "the check no longer catches the snap";
}

TEST_F(Demo, GifHasEveryFrameAndTheFigureMovesWhileItWalks) {
    ASSERT_EQ(run_.exit, 0) << run_.err;
    int error = 0;
    GifFileType* gif = DGifOpenFileName(File("demo.gif").c_str(), &error);
    ASSERT_NE(gif, nullptr) << GifErrorString(error);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
    EXPECT_EQ(gif->ImageCount, 175);  // the demo's default length: 7 s
    for (int i = 0; i < gif->ImageCount; ++i) {
        GraphicsControlBlock control;
        ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &control), GIF_OK);
        EXPECT_EQ(control.DelayTime, 4) << i;
    }
    const std::vector<std::vector<GifByteType>> pictures = Composite(gif);
    // From the walk's start (frame 25) to its end (frame 113).
    for (std::size_t i = 26; i <= 113 && i < pictures.size(); ++i)
        EXPECT_NE(pictures[i], pictures[i - 1]) << "frame " << i << " is the one before";
    DGifCloseFile(gif, &error);
}

TEST_F(Demo, GltfValidatesWithoutErrors) {
    ASSERT_EQ(run_.exit, 0) << run_.err;
    const std::optional<nlohmann::json> issues = Validate(File("demo.glb"));
    if (!issues) GTEST_SKIP() << "gltf-validator is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(issues->is_object()) << issues->dump();
    EXPECT_EQ((*issues)["numErrors"], 0) << issues->dump(1);
    EXPECT_EQ((*issues)["numWarnings"], 0) << issues->dump(1);
}

TEST_F(Demo, SvgHasOneLinePerGroupInEachPanel) {
    ASSERT_EQ(run_.exit, 0) << run_.err;
    Element root;
    std::string error;
    ASSERT_TRUE(ReadSvg(File("demo.svg"), root, error)) << error;
    const std::vector<Panel> panels = Panels(root);
    EXPECT_EQ(panels.size(), 3u);  // weight, share of the pose, frame
    for (const Panel& panel : panels) {
        EXPECT_EQ(panel.groups, (std::vector<std::string>{"0", "1", "2", "3"})) << panel.id;
        EXPECT_EQ(panel.markers, 9) << panel.id;  // one per event
    }
    const std::vector<std::string> texts = Texts(root);
    for (const char* legend : {"group 0 walk", "group 1 wave", "group 2 idle", "group 3 lean"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), legend), texts.end()) << legend;
}

}  // namespace
}  // namespace velmora::play
