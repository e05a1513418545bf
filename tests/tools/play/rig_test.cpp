// Playing the sample character's library through the real blender: the
// instruction states a timeline leads to, and `velmora play` run as users run it.
#include "tools/velmora/play/rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "channels/kinebank/heldobjects.h"
#include "host/scene/scene.h"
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
    ASSERT_TRUE(timeline) << timeline.errors[0];
    Rig rig;
    std::string error;
    ASSERT_TRUE(BuildRig(engine, *library, rig, error)) << error;
    PlayOptions options;
    options.fps = 25;  // 40 ms a frame: one motion frame per output frame
    options.frames = 130;
    Playback playback = StartPlayback(*rig.character, options.fps);
    ASSERT_TRUE(Play(engine, *rig.blender, rig.timeScale, *rig.character, timeline.timeline, options, playback, error)) << error;
    const float walkLength = library->GetMotion(1)->length;
    ASSERT_EQ(walkLength, 30.0f) << "the by-hand numbers below assume the 30-frame walk";

    // Expected (group, weight, frame) per chosen output frame, by the
    // instruction rules: frame += 0.025 x ms; a fade of 500 ms is 12.5 frames,
    // of 400 ms 10; a fade-out ends when less than nothing is left; looping
    // play wraps past the loop end; a stopped walk ends at length - 1.
    const std::vector<std::pair<int, std::vector<InstructionSample>>> expected = {
        {10, {{0, 1.0f, 10}}},
        {25, {{0, 1.0f, 25}, {1, 0.0f, 0}}},                 // walk starts, idle starts to fade
        {30, {{0, 0.6f, 30}, {1, 0.4f, 5}}},
        {37, {{0, 0.04f, 37}, {1, 0.96f, 12}}},
        {38, {{1, 1.0f, 13}}},                               // idle's fade ran out
        {50, {{1, 1.0f, 25}, {2, 0.0f, 0}}},                 // wave starts
        {55, {{1, 1.0f, 30}, {2, 0.5f, 5}}},                 // walk at its loop end, not past it
        {56, {{1, 1.0f, 1}, {2, 0.6f, 6}}},                  // walk wrapped
        {85, {{1, 1.0f, 30}, {2, 0.0f, 35}}},                // wave's fade at exactly nothing left
        {86, {{1, 1.0f, 1}}},                                // wave gone
        {100, {{1, 1.0f, 15}, {0, 0.0f, 0}}},                // walk stops looping, idle fades in
        {113, {{1, 1.0f, 28}, {0, 1.0f, 13}}},
        {114, {{0, 1.0f, 14}}},                              // walk reached length - 1
    };
    for (const auto& [n, states] : expected) {
        SCOPED_TRACE("output frame " + std::to_string(n));
        const FrameRecord& frame = playback.frames.at(static_cast<std::size_t>(n));
        ASSERT_EQ(frame.instructions.size(), states.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            EXPECT_EQ(frame.instructions[i].group, states[i].group);
            EXPECT_NEAR(frame.instructions[i].weight, states[i].weight, 1e-4);
            EXPECT_NEAR(frame.instructions[i].frame, states[i].frame, 1e-4);
        }
    }
    const PlaySummary summary = Summarize(playback, timeline.timeline);
    EXPECT_EQ(summary.started, 4);
    EXPECT_EQ(summary.finished, 3);
    EXPECT_EQ(summary.eventsRun, 7);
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

    CliRun good = Velmora("play " + scene + (dir / "good.txt").string() + " --seconds 5 --quiet" + outs, dir);
    EXPECT_EQ(good.exit, 0) << good.err;
    EXPECT_NE(good.out.find("125 frames, 5.00 s"), std::string::npos) << good.out;
    for (const char* name : {"a.gif", "a.glb", "a.csv", "a.svg"}) EXPECT_GT(fs::file_size(dir / name), 1000u) << name;
    if (!std::getenv("VELMORA_KEEP_TEST_OUTPUT")) fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::play
