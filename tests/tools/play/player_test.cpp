// Playing a timeline, against a stand-in blender that records what it is asked.
#include "tools/velmora/play/player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "host/ximport/import_channel.h"

namespace velmora::play {
namespace {

// Stands in for the blender's own instruction type. The weight is fixed at 1 and applying a frame
// does nothing, so a test can only see the group, the frame and whether it plays.
// FakeInstruction{g} sets just the group and leaves frame 0 and playing true.
struct FakeInstruction {
    int group = -1;
    float frame = 0;
    bool playing = true;
    int GetMotionDummyGroupIndex() const { return group; }
    void SetPlaying(bool value) { playing = value; }
    void ApplyFrameToMotion() {}
    float GetWeight() const { return 1.0f; }
    float GetCurrentFrame() const { return frame; }
};

// Keeps a list of instructions that advance by 0.025 frames per millisecond
// (times the time scale value) on the first read of each engine frame, and
// logs every other call. Its matrices are the character's rest pose.
class FakeBlender : public Zyn_DX8_MatrixInterpolateSet {
public:
    // Copying the rest set gives the base class the matrices it returns later. The time scale
    // channel is borrowed and must outlive this object.
    FakeBlender(const Zyn_DX8_MatrixInterpolateSet& rest, Zyn_DX8_ValueChannel* timeScale)
        : Zyn_DX8_MatrixInterpolateSet(rest), timeScale_(timeScale) {}

    D3DXMATRIX GetMatrix(int i) override {
        // Reading matrices is what drives time here, and a character reads many per frame. Without
        // this check each bone read would advance the instructions again.
        if (CheckRenderCount()) {
            // Recorded even when the list is empty or everything is paused, so the ticks can be
            // summed as a full clock.
            ticks.push_back(engineInterface->GetFrameTicks());
            for (FakeInstruction& instruction : list)
                if (instruction.playing)
                    instruction.frame += 0.025f * static_cast<float>(ticks.back()) * timeScale_->GetValue();
        }
        return Zyn_DX8_MatrixInterpolateSet::GetMatrix(i);
    }
    void SetMotionCommand(int g) {
        Log("SetMotionCommand", g);
        // Replaces the whole list, so whatever played before is gone at once.
        list = {FakeInstruction{g}};
    }
    void AddInstruction(int g) {
        Log("AddInstruction", g);
        Add(g);
    }
    void AddTimedInstruction(int g, float ms) {
        Log("AddTimedInstruction", g, ms);
        Add(g);
    }
    void AddAdditiveInstruction(int g, float referenceFrame, float ms) {
        Log("AddAdditiveInstruction", g, referenceFrame);
        // A fade gets a log line of its own, so one additive event with a fade leaves two entries.
        if (ms != 0.0f) Log("with a fade-in", g, ms);
        Add(g);
    }
    // Logged only: the instruction stays in the list, as it does for a timed removal. Only the
    // instant removal and a new motion command take entries out.
    void RemoveInstruction(int g) { Log("RemoveInstruction", g); }
    void TimedInstructionRemoval(int g, float ms) { Log("TimedInstructionRemoval", g, ms); }
    void RemoveInstructionInstantly(int g) {
        Log("RemoveInstructionInstantly", g);
        std::erase_if(list, [g](const FakeInstruction& i) { return i.group == g; });
    }
    void SetInstructionTimingModifier(int g, float v) { Log("SetInstructionTimingModifier", g, v); }
    void SetInstructionBlendingModifier(int g, float v) { Log("SetInstructionBlendingModifier", g, v); }
    void GoToFrame(int g, int frame) { Log("GoToFrame", g, static_cast<float>(frame)); }
    int GetInstructionCount() const { return static_cast<int>(list.size()); }
    FakeInstruction* GetInstruction(int i) {
        // The pointer goes into the vector, so adding or removing an instruction can invalidate
        // it. An index out of range gives null.
        return i >= 0 && i < GetInstructionCount() ? &list[static_cast<std::size_t>(i)] : nullptr;
    }

    std::vector<FakeInstruction> list;
    std::vector<std::string> log;
    std::vector<std::uint32_t> ticks;

private:
    // One entry per group: adding a group already listed changes nothing, neither its frame nor
    // its playing flag.
    void Add(int g) {
        if (std::none_of(list.begin(), list.end(), [g](const FakeInstruction& i) { return i.group == g; }))
            list.push_back(FakeInstruction{g});
    }
    // NaN marks a call without a value, since 0 is a value worth logging. It needs isnan, because
    // NaN compares unequal even to itself.
    void Log(const char* what, int g, float v = NAN) {
        std::ostringstream line;
        line << what << "(" << g;
        if (!std::isnan(v)) line << ", " << v;
        log.push_back(line.str() + ")");
    }
    Zyn_DX8_ValueChannel* timeScale_;
};

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* importer = static_cast<Zyn_XFileImportChannel*>(engine.CreateChannelOfType(dx8::kXFileImportType, 0, 0));
        ASSERT_NE(importer, nullptr);
        ASSERT_TRUE(importer->ImportFile(VELMORA_SOURCE_DIR "/examples/sample/character.x", &group));
        character = static_cast<Zyn_DX8_SkinnedCharacter*>(group.GetChannel(0));
        timeScale = static_cast<Zyn_DX8_ValueChannel*>(engine.CreateChannelOfType(dx8::kValueChannelType, 0, 0));
        timeScale->SetValue(1.0f);
        // The fake starts from the character's own interpolate set and then takes its place as the
        // child, so evaluating the character reads matrices through the fake.
        blender = std::make_unique<FakeBlender>(*character->GetInterpolateSet(), timeScale);
        ASSERT_TRUE(character->SetChild(blender.get(), 1, 0));
    }
    // Detaches the fake while both objects are alive. The blender is the last member and so is
    // destroyed first, before the group that holds the character.
    void TearDown() override { character->SetChild(nullptr, 1, 0); }

    Timeline Parse(const char* text) {
        // A name's position is its group number: walk is 0 and wave is 1.
        TimelineResult result = ParseTimeline(text, "t", {"walk", "wave"});
        EXPECT_TRUE(result) << result.error;
        return result.value;
    }

    // The order of members matters: the group is built with the engine's address, so the engine
    // must come first and go last.
    EngineInterface engine;
    Orn_ChannelGroup group{&engine};
    Zyn_DX8_SkinnedCharacter* character = nullptr;
    Zyn_DX8_ValueChannel* timeScale = nullptr;
    std::unique_ptr<FakeBlender> blender;
};

TEST_F(PlayerTest, EveryOperationReachesItsBlenderCall) {
    // All events share time 0, so the log also shows that they keep their written order. Times may
    // be given as 0.5s or as plain milliseconds, 500 and 400 here.
    const Timeline timeline = Parse(
        "0 play walk\n0 add wave\n0 fadein walk 0.5s\n0 stop 1\n0 fadeout 0 400\n0 speed 0 -2\n0 weight 0 0.5\n"
        "0 goto 0 7\n0 pause 1\n0 timescale 3\n0 additive wave 4 250\n0 cut 1\n");
    for (const Event& event : timeline.events) RunEvent(*blender, timeScale, event);
    // Twelve events give eleven lines: pause and timescale call no logging method, and the
    // additive with its fade gives two.
    EXPECT_EQ(blender->log,
              (std::vector<std::string>{"SetMotionCommand(0)", "AddInstruction(1)", "AddTimedInstruction(0, 500)",
                                        "RemoveInstruction(1)", "TimedInstructionRemoval(0, 400)",
                                        "SetInstructionTimingModifier(0, -2)", "SetInstructionBlendingModifier(0, 0.5)",
                                        "GoToFrame(0, 7)", "AddAdditiveInstruction(1, 4)",
                                        "with a fade-in(1, 250)", "RemoveInstructionInstantly(1)"}));
    EXPECT_EQ(timeScale->GetValue(), 3.0f);
    // Wave was still listed after its stop, so the additive added no second entry and the cut left
    // walk alone. Walk still plays because the pause was for group 1.
    ASSERT_EQ(blender->list.size(), 1u);
    EXPECT_TRUE(blender->list[0].playing);
    RunEvent(*blender, timeScale, Parse("1 pause walk").events[0]);
    EXPECT_FALSE(blender->list[0].playing);
    RunEvent(*blender, timeScale, Parse("1 resume walk").events[0]);
    EXPECT_TRUE(blender->list[0].playing);
}

TEST_F(PlayerTest, EventsRunAfterTheFramesAdvanceAndTicksNeverDrift) {
    const Timeline timeline =
        Parse("0 play walk\n0.5 add wave\n0.5 pause walk\n1 resume walk\n1.5 timescale 2\n9 cut walk\n");
    // A separate clock of the same rate gives the expected times, 16 or 17 ms apart.
    const FrameClock clock(60);
    PlayOptions options;
    options.fps = 60;
    options.frames = 120;
    Playback playback = StartPlayback(*character, options.fps);
    const Status played = Play(engine, *blender, timeScale, *character, timeline, options, playback);
    ASSERT_TRUE(played) << played.error;
    ASSERT_EQ(playback.frames.size(), 120u);

    std::int64_t sum = 0;
    for (std::size_t n = 0; n < blender->ticks.size(); ++n) {
        // Checks the running sum, not single ticks: cutting every frame to 16 ms would reach 1904
        // ms at frame 119 instead of 1983.
        sum += blender->ticks[n];
        ASSERT_EQ(sum, clock.TimeOf(static_cast<std::int64_t>(n)));
    }
    // By hand: walk runs to 0.5 s, stands until 1 s, runs on, twice as fast
    // from 1.5 s; wave starts at frame 0 at 0.5 s.
    auto walk = [](double t) {
        // The three terms are the run to 0.5 s, the run from 1 s to 1.5 s, and the doubled rest.
        // At frame 119, t is 1983 and walk is at 0.025 x (500 + 500 + 966) = 49.15.
        return 0.025 * (std::min(t, 500.0) + std::clamp(t - 1000, 0.0, 500.0) + 2 * std::max(t - 1500, 0.0));
    };
    auto wave = [](double t) { return 0.025 * (std::min(t, 1500.0) - 500 + 2 * std::max(t - 1500, 0.0)); };
    // Frames on both sides of the events at 500, 1000 and 1500 ms, which are frames 30, 60 and 90.
    // At frame 30 walk has reached 12.5 and wave is at 0; events run before the advance would
    // leave walk at 12.075 and wave at 0.425.
    for (int n : {0, 1, 29, 30, 31, 59, 60, 61, 89, 90, 91, 119}) {
        SCOPED_TRACE(n);
        const FrameRecord& frame = playback.frames[static_cast<std::size_t>(n)];
        const double t = static_cast<double>(clock.TimeOf(n));
        EXPECT_EQ(frame.milliseconds, clock.TimeOf(n));
        ASSERT_EQ(frame.instructions.size(), n < 30 ? 1u : 2u);
        EXPECT_EQ(frame.instructions[0].group, 0);
        EXPECT_NEAR(frame.instructions[0].frame, walk(t), 1e-4);
        if (n >= 30) {
            EXPECT_NEAR(frame.instructions[1].frame, wave(t), 1e-4);
        }
    }
    ASSERT_EQ(playback.markers.size(), 5u);
    EXPECT_EQ(playback.markers[1].milliseconds, 500);
    // No wave in the label, because the group names are filled in only after playing.
    EXPECT_EQ(playback.markers[1].label, "add 1");

    playback.groupNames = {"walk", "wave"};
    const PlaySummary summary = Summarize(playback, timeline);
    // Resuming walk is not counted as another start. The cut at 9 s lies past the 2 s played, so
    // it counts as an event after the end and finishes nothing.
    EXPECT_EQ(summary.started, 2);
    EXPECT_EQ(summary.finished, 0);
    EXPECT_EQ(summary.eventsRun, 5);
    EXPECT_EQ(summary.eventsAfterEnd, 1);
    // Twenty characters reach just past the line break, so the rest of the second line is left
    // open.
    EXPECT_EQ(FormatSummary(summary).substr(0, 20), "120 frames, 2.00 s\ni");
}

}  // namespace
// A marker's label is the event as a timeline writes it: the keyword, the
// group (but for timescale) and the value of the operations that take one.
TEST(Player, EventLabelsSayTheEventAsWritten) {
    Playback playback;
    playback.groupNames = {"walk", "wave"};
    const struct {
        Operation operation;
        const char* label;
    } cases[] = {
        {Operation::SetMotionCommand, "play 1 wave"},
        {Operation::AddInstruction, "add 1 wave"},
        {Operation::AddTimedInstruction, "fadein 1 wave 2.5"},
        {Operation::RemoveInstruction, "stop 1 wave"},
        {Operation::TimedInstructionRemoval, "fadeout 1 wave 2.5"},
        {Operation::RemoveInstructionInstantly, "cut 1 wave"},
        {Operation::SetInstructionTimingModifier, "speed 1 wave 2.5"},
        {Operation::SetInstructionBlendingModifier, "weight 1 wave 2.5"},
        {Operation::GoToFrame, "goto 1 wave 2.5"},
        {Operation::Pause, "pause 1 wave"},
        {Operation::Resume, "resume 1 wave"},
        {Operation::SetTimeScale, "timescale 2.5"},
        {Operation::AddAdditiveInstruction, "additive 1 wave 2.5"},
    };
    for (const auto& c : cases) {
        Event event;
        event.operation = c.operation;
        event.group = c.operation == Operation::SetTimeScale ? -1 : 1;
        // Every operation gets the value, so a label without 2.5 shows that the operation leaves
        // it out.
        event.value = 2.5;
        EXPECT_EQ(EventLabel(event, playback), c.label);
    }
    Event faded;
    faded.operation = Operation::AddAdditiveInstruction;
    faded.group = 1;
    faded.value = 2;
    // A fade that is set follows the value; the additive row above, with none set, ends at its
    // value.
    faded.fade = 400;
    EXPECT_EQ(EventLabel(faded, playback), "additive 1 wave 2 400");
}

}  // namespace velmora::play
