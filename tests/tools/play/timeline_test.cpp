/*
 * Checks how a timeline's text becomes events in time order or a list of located errors, how a
 * typed motion name finds its groups, and how a frame rate is cut into whole ticks without losing
 * time. Text goes through ParseTimeline with the group names that its motion names are looked up
 * in; ReadTimeline does the same for a file on disk. Both report through one result, whose error
 * text holds one error a line and is split by Errors so that a test can count them. Where a test
 * expects errors it also expects no events, even from the good lines. The tests share constants
 * only, so their order doesn't matter.
 */
#include "tools/velmora/play/timeline.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/velmora/play/clock.h"

namespace velmora::play {
namespace {

using Op = Operation;

// The located errors of a result, one a line in its status.
std::vector<std::string> Errors(const TimelineResult& result) {
    std::vector<std::string> errors;
    const std::string& text = result.error;
    // An empty text gives no errors, but a text ending in a line break gives an empty last entry,
    // because `at` may equal the size: "a\n" becomes "a" and "". The tests that count errors thus
    // also notice a stray line break. After the last piece `at` is size + 1, which ends the loop.
    for (std::size_t at = 0; at <= text.size() && !text.empty();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        errors.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return errors;
}

// Groups 0 walk, 1 wave, 2 (empty), 3 "Idle Loop", 4 Wave (a second wave,
// other case), 5 and 6 motions named by their files' paths.
const GroupNames kGroups = {"walk", "wave", std::nullopt, "Idle Loop", "WAVE", "/data/Jog.x", "C:\\x\\jog.bin"};

struct GoodCase {
    const char* line;
    // Filled by position: time in milliseconds, operation, group index (-1 for timescale, which
    // names no group), value, source line, and last the fade-in in milliseconds, given here only
    // for an additive that has one.
    Event event;
};

TEST(Timeline, ParsesEveryOperationAndTimeForm) {
    // A bare time is in seconds but a bare duration is in milliseconds: in "1.5s fadein walk 500"
    // the time becomes 1500 while the duration stays 500. With a unit both read alike, so 0.25s as
    // a duration is 250. Each text is a single line, hence the line number 1 throughout.
    const GoodCase cases[] = {
        {"0 play walk", {0, Op::SetMotionCommand, 0, 0, 1}},
        {"1.5 add 1", {1500, Op::AddInstruction, 1, 0, 1}},
        {"1.5s fadein walk 500", {1500, Op::AddTimedInstruction, 0, 500, 1}},
        {"1500ms fadein walk 0.25s", {1500, Op::AddTimedInstruction, 0, 250, 1}},
        {".5 fadeout walk 400ms", {500, Op::TimedInstructionRemoval, 0, 400, 1}},
        {"2. stop walk", {2000, Op::RemoveInstruction, 0, 0, 1}},
        {"3 cut \"Idle Loop\"", {3000, Op::RemoveInstructionInstantly, 3, 0, 1}},
        {"4 speed walk -0.5", {4000, Op::SetInstructionTimingModifier, 0, -0.5, 1}},
        {"4 weight walk 0.75", {4000, Op::SetInstructionBlendingModifier, 0, 0.75, 1}},
        {"4 weight walk -0", {4000, Op::SetInstructionBlendingModifier, 0, 0, 1}},
        {"5 goto walk 12", {5000, Op::GoToFrame, 0, 12, 1}},
        {"5 goto walk -3", {5000, Op::GoToFrame, 0, -3, 1}},
        {"6 pause walk", {6000, Op::Pause, 0, 0, 1}},
        {"6 RESUME Walk", {6000, Op::Resume, 0, 0, 1}},
        {"7 timescale 0.5", {7000, Op::SetTimeScale, -1, 0.5, 1}},
        {"7 timescale 1000", {7000, Op::SetTimeScale, -1, 1000, 1}},
        {"  8 play 3   # a comment", {8000, Op::SetMotionCommand, 3, 0, 1}},
        {"8 play walk\t# after a tab", {8000, Op::SetMotionCommand, 0, 0, 1}},
        {"9 play \"WAVE\"", {9000, Op::SetMotionCommand, 4, 0, 1}},  // exact match wins over case
        {"9 play jog.X", {9000, Op::SetMotionCommand, 5, 0, 1}},     // by the file name
        {"9 play JOG.BIN", {9000, Op::SetMotionCommand, 6, 0, 1}},
        {"9 play /data/Jog.x", {9000, Op::SetMotionCommand, 5, 0, 1}},
        {"9 play jog", {9000, Op::SetMotionCommand, 6, 0, 1}},  // an exact short name wins over case
        {"10 additive wave", {10000, Op::AddAdditiveInstruction, 1, 0, 1}},  // from the first frame
        {"10 additive wave 12.5", {10000, Op::AddAdditiveInstruction, 1, 12.5, 1}},
        {"10 additive wave 12.5 400", {10000, Op::AddAdditiveInstruction, 1, 12.5, 1, 400}},  // faded in
        {"10 additive wave 0 0.5s", {10000, Op::AddAdditiveInstruction, 1, 0, 1, 500}},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.line);
        TimelineResult result = ParseTimeline(c.line, "t.txt", kGroups);
        ASSERT_TRUE(result) << result.error;
        // Must stop the test on failure, since the next line indexes the first event.
        ASSERT_EQ(result.value.events.size(), 1u);
        EXPECT_EQ(result.value.events[0], c.event);
    }
}

TEST(Timeline, ReportsEveryErrorWithItsPosition) {
    // Positions are line:column, both from 1. A word that is wrong is located at its first
    // character, one that is missing just after the last word read: "1 play" has six characters,
    // so its missing group is at column 7. "Wave" is ambiguous because it equals neither "wave"
    // nor "WAVE" exactly and matches both without case. 99999999999 and 3000000000 are too large
    // for a 32-bit int and must be refused, not wrapped.
    const std::pair<const char*, const char*> cases[] = {
        {"x play walk", "t.txt:1:1: 'x' is not a time"},
        {"1e3 play walk", "t.txt:1:1: '1e3' is not a time"},
        {"1.5min play walk", "t.txt:1:1: '1.5min' is not a time"},
        {"-1 play walk", "t.txt:1:1: the time must not be negative"},
        {"\"1\" play walk", "t.txt:1:1: '1' is not a time"},
        {"1", "t.txt:1:2: missing the operation after the time"},
        {"1 # nothing", "t.txt:1:2: missing the operation after the time"},
        {"1 jump walk", "t.txt:1:3: unknown operation 'jump' (one of play, add, fadein"},
        {"1 play", "t.txt:1:7: 'play' needs a group"},
        {"1  play  run", "t.txt:1:10: no group plays a motion named 'run'"},
        // The names to choose from, and the nearest, as `bank` gives them.
        {"1 play wlak",
         "t.txt:1:8: no group plays a motion named 'wlak' (did you mean 'walk'?); the groups play 0 'walk', 1 "
         "'wave', 3 'Idle Loop', 4 'WAVE', 5 '/data/Jog.x', 6 'C:\\x\\jog.bin'"},
        {"1 play jgo", "t.txt:1:8: no group plays a motion named 'jgo' (did you mean 'Jog' or 'jog'?)"},
        {"1 play walk#run", "t.txt:1:8: no group plays a motion named 'walk#run' (did you mean 'walk'?)"},
        {"1 play \"Idle Loop\"#x", "t.txt:1:19: unexpected '#x' after the event"},
        {"1 play Wave", "t.txt:1:8: the motion 'Wave' is played by groups 1 and 4: name the group by its index"},
        {"1 play 9", "t.txt:1:8: there is no group 9 (groups 0 to 6)"},
        {"1 play JOG", "t.txt:1:8: the motion 'JOG' is played by groups 5 and 6"},
        {"1 play 99999999999", "t.txt:1:8: there is no group 99999999999"},
        {"1 play 2", "t.txt:1:8: group 2 is empty"},
        {"1 play \"Idle", "t.txt:1:8: the quoted name is not closed"},
        {"1 play walk now", "t.txt:1:13: unexpected 'now' after the event"},
        {"1 fadein walk", "t.txt:1:14: 'fadein' needs a duration in milliseconds"},
        {"1 fadein walk soon", "t.txt:1:15: 'soon' is not a duration"},
        {"1 fadeout walk -5", "t.txt:1:16: the duration must not be negative"},
        {"1 speed walk fast", "t.txt:1:14: 'fast' is not a number"},
        {"1 speed walk nan", "t.txt:1:14: 'nan' is not a number"},
        {"1 speed walk", "t.txt:1:13: 'speed' needs a value"},
        {"1 weight walk -0.5", "t.txt:1:15: the weight must not be negative"},
        {"1 goto walk 2.5", "t.txt:1:13: '2.5' is not a whole frame number"},
        {"1 goto walk 3000000000", "t.txt:1:13: '3000000000' is not a whole frame number"},
        {"1 timescale", "t.txt:1:12: 'timescale' needs a time scale factor"},
        {"1 timescale 1001", "t.txt:1:13: the time scale factor is at most 1000"},
        {"1 timescale walk 2", "t.txt:1:13: 'walk' is not a number"},
        {"1 additive", "t.txt:1:11: 'additive' needs a group"},
        {"1 additive walk -2", "t.txt:1:17: the reference frame must not be negative"},
        {"1 additive walk first", "t.txt:1:17: 'first' is not a number"},
        {"1 additive walk 2 3 4", "t.txt:1:21: unexpected '4' after the event"},
        {"1 additive walk 2 -3", "t.txt:1:19: the duration must not be negative"},
        {"1 additive walk 2 soon", "t.txt:1:19: 'soon' is not a duration (milliseconds as 500 or 500ms, seconds as 0.5s)"},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        TimelineResult result = ParseTimeline(line, "t.txt", kGroups);
        // One fault gives one error: the rest of a faulty line must not add errors that merely
        // follow from the first.
        ASSERT_EQ(Errors(result).size(), 1u);
        // Compares only the beginning, so a case may leave out the tail of a long message, such as
        // the list of groups. A message shorter than expected is a plain mismatch, as substr stops
        // at its end.
        EXPECT_EQ(Errors(result)[0].substr(0, std::string_view(expected).size()), expected) << Errors(result)[0];
        EXPECT_TRUE(result.value.events.empty());
    }
}

TEST(Timeline, KeepsFileOrderWithinATimeAndReportsAllErrors) {
    const char* text =
        "# demo\n"
        "2 stop walk\n"
        "\n"
        "0 play walk\n"
        "2 fadein 1 250\n"
        "1 weight walk 0.5\r\n"
        "2000ms cut walk\n";
    TimelineResult result = ParseTimeline(text, "t.txt", kGroups);
    ASSERT_TRUE(result);
    // Each line earlier than one above it is said, where it is.
    const char* kept = "the events play in time order, not in the order of the lines";
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{std::string("t.txt:4:1: 0 s is earlier than line 2 (2 s): ") + kept,
                                        std::string("t.txt:6:1: 1 s is earlier than line 2 (2 s): ") + kept}));
    // Equal times are in order, so the two events at 0 s give no warning.
    EXPECT_TRUE(ParseTimeline("0 play walk\n0 add 1\n1 cut walk\n", "t.txt", kGroups).warnings.empty());
    std::vector<std::pair<Op, int>> order;
    for (const Event& e : result.value.events) order.emplace_back(e.operation, e.line);
    EXPECT_EQ(order, (std::vector<std::pair<Op, int>>{{Op::SetMotionCommand, 4},
                                                      {Op::SetInstructionBlendingModifier, 6},
                                                      {Op::RemoveInstruction, 2},
                                                      {Op::AddTimedInstruction, 5},
                                                      {Op::RemoveInstructionInstantly, 7}}));

    TimelineResult bad = ParseTimeline("0 play walk\n1 play run\n2 x walk\n", "t.txt", kGroups);
    ASSERT_EQ(Errors(bad).size(), 2u);
    EXPECT_EQ(Errors(bad)[0].substr(0, 8), "t.txt:2:");
    EXPECT_EQ(Errors(bad)[1].substr(0, 8), "t.txt:3:");
    EXPECT_TRUE(bad.value.events.empty());
}

TEST(Timeline, UnreadableFileIsOneError) {
    TimelineResult result = ReadTimeline(VELMORA_BINARY_DIR "/no-such-timeline.txt", kGroups);
    ASSERT_EQ(Errors(result).size(), 1u);
    EXPECT_NE(Errors(result)[0].find("no-such-timeline.txt: cannot read the timeline"), std::string::npos);
}

// What is not a text timeline is refused by what it is, in one error and
// without reading on; text is read with any line ends and a UTF-8 mark.
TEST(Timeline, ReadsTextAndRefusesWhatIsNoTimeline) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(VELMORA_BINARY_DIR) / "timeline-read-test";
    // Clears what an earlier run left behind; mkfifo below fails if its path already exists.
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        const char* name;
        // A std::string because some contents hold NUL bytes. Their literals need the s suffix:
        // without it the conversion from a C string would stop at the first NUL.
        std::string bytes;
        std::vector<int> lines;  // of the events read, when it is read
        const char* error;       // else the one error, after "FILE: "
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"nul", "0 play walk\n1 play wave\0\n"s, {}, "not a text timeline (NUL byte at line 2)"},
        {"nul-cr", "0 play walk\r\r\0"s, {}, "not a text timeline (NUL byte at line 3)"},
        {"utf16",
         "\xFF\xFE"
         "0\0 \0p\0l\0a\0y\0"s,
         {},
         "not a text timeline (NUL byte at line 1)"},
        {"scene", "VSCN\x08\0\0\0\1\0\0\0"s, {}, "is a scene file, not a timeline"},
        {"xfile", "xof 0303txt 0032\nFrame {}\n", {}, "is an X file, not a timeline"},
        {"bom",
         "\xEF\xBB\xBF"
         "0 play walk\n",
         {1},
         nullptr},
        {"cr", "0 play walk\r# two\r2 play wave\r", {1, 3}, nullptr},
        {"crlf", "0 play walk\r\n\r\n2 play wave", {1, 3}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read. Binary mode keeps the line ends as given.
        std::ofstream(path, std::ios::binary) << c.bytes;
        const TimelineResult result = ReadTimeline(path, kGroups);
        if (c.error) {
            ASSERT_EQ(Errors(result).size(), 1u);
            // The whole message is compared, so nothing may follow the reason.
            EXPECT_EQ(Errors(result)[0], path + ": " + c.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error;
        std::vector<int> lines;
        for (const Event& e : result.value.events) lines.push_back(e.line);
        EXPECT_EQ(lines, c.lines);
    }
    // A folder and a FIFO: refused at once, never read or waited on.
    const std::string fifo = (dir / "fifo").string();
    // Opening a FIFO to read normally blocks until a writer opens it. No writer ever comes here,
    // so a reader that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [path, why] : {std::pair{dir.string(), "Is a directory"}, std::pair{fifo, "not a regular file"}}) {
        const TimelineResult result = ReadTimeline(path, kGroups);
        ASSERT_EQ(Errors(result).size(), 1u);
        EXPECT_EQ(Errors(result)[0], path + ": cannot read the timeline: " + why);
    }
}

// A subset is named after its source with the frame range; that name has no
// extension to drop, so the source's short name never finds the subset.
TEST(Names, TheShortNameOfASubsetIsNotItsSources) {
    EXPECT_EQ(ShortName("/data/walk.x"), "walk");
    EXPECT_EQ(ShortName("/data/walk.x from frame 0 to frame 30"), "walk.x from frame 0 to frame 30");
    // The empty first entry shows that matches are indexes into the whole list, with empty groups
    // counted: the subset is 1, not 0.
    const GroupNames names = {std::nullopt, "/data/walk.x from frame 0 to frame 30", "/data/wave.x"};
    EXPECT_TRUE(MatchName("walk", names).empty());
    EXPECT_EQ(MatchName("walk.x from frame 0 to frame 30", names), std::vector<int>{1});
    EXPECT_EQ(MatchName("WAVE", names), std::vector<int>{2});
    EXPECT_EQ(NameInFolder("/data/walk.x", "/data"), "walk.x");
    // "/data" is also how "/data2/walk.x" begins, but it is not its folder; a name outside the
    // folder comes back unchanged.
    EXPECT_EQ(NameInFolder("/data2/walk.x", "/data"), "/data2/walk.x");
}

// A '#' starts a comment only at the start of a line or after a blank, so
// that FILE#NAME names a motion in a timeline as it does in `bank`.
TEST(Timeline, HashStartsACommentOnlyAtTheStartOrAfterABlank) {
    // "walk" is both the animation of group 1 and the whole name of group 2. The whole name wins,
    // so a plain "walk" plays group 2 and is not ambiguous.
    const GroupNames groups = {MotionName("/s/first.glb", "playback"), MotionName("/s/first.glb#walk", "walk"), "walk"};
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"0 play first.glb#walk", {1}},  // an animation of a file
        {"0 play first.glb#playback  # the first animation", {0}},
        {"0 play walk #comment", {2}},  // a comment after a blank
        {"#0 play walk", {}},           // a comment line
        {"   # 0 play walk", {}},
    };
    for (const auto& [line, played] : cases) {
        SCOPED_TRACE(line);
        const TimelineResult result = ParseTimeline(line, "t.txt", groups);
        // A line that is only a comment is a success with no events, not an error.
        ASSERT_TRUE(result) << result.error;
        std::vector<int> groupsPlayed;
        for (const Event& e : result.value.events) groupsPlayed.push_back(e.group);
        EXPECT_EQ(groupsPlayed, played);
    }
}

// Every form of a motion's name that `bank list` shows or a user types: the
// name as shown (relative to the scene's folder), FILE#NAME also for a motion
// that took its file's first animation, the animation alone, the file name.
TEST(Names, AMotionIsFoundByItsFileItsAnimationAndAsBankListShowsIt) {
    const MotionNames names = {
        MotionName("/s/first.glb", "playback", "first.glb"),               // added as first.glb
        MotionName("/s/more/clips.glb#Run", "Run", "more/clips.glb#Run"),  // two animations of one file
        MotionName("/s/more/clips.glb#Jump", "Jump", "more/clips.glb#Jump"),
        MotionName("/s/walk.x", "Walk", "walk.x"),
        MotionName("/s/walk.x from frame 0 to frame 10", "", "walk.x from frame 0 to frame 10"),  // a subset
        std::nullopt,
        MotionName("/o/a#b.glb", "Take 1"),  // a file whose own name holds a '#'
    };
    // Several indexes mean that the name is ambiguous: "clips.glb" finds both animations of that
    // file. "b.glb" finds nothing because the '#' in "a#b.glb" belongs to the file name and
    // doesn't set off an animation.
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"first.glb#playback", {0}},
        {"/s/first.glb#playback", {0}},
        {"playback", {0}},
        {"PLAYBACK", {0}},
        {"first.glb", {0}},
        {"first", {0}},
        {"more/clips.glb#Run", {1}},
        {"/s/more/clips.glb#Run", {1}},
        {"clips.glb#Run", {1}},
        {"clips.glb", {1, 2}},
        {"clips", {1, 2}},
        {"Jump", {2}},
        {"jump", {2}},
        {"walk", {3}},  // the short name: the subset keeps its whole name as its own
        {"Walk", {3}},
        {"walk.x from frame 0 to frame 10", {4}},
        {"a#b.glb", {6}},
        {"a#b.glb#Take 1", {6}},
        {"Take 1", {6}},
        {"b.glb", {}},
        {"wlak", {}},
    };
    for (const auto& [wanted, found] : cases) EXPECT_EQ(MatchName(wanted, names), found) << wanted;
    // Near names are offered once: entry 3 could be suggested as "walk" by its file and as "Walk"
    // by its animation, yet only one of them is returned.
    EXPECT_EQ(NearMotionNames("wlak", names), std::vector<std::string>{"walk"});
    EXPECT_EQ(NearMotionNames("Jmup", names), std::vector<std::string>{"Jump"});
    // Only the best suggestion is fixed here; others may follow it.
    EXPECT_EQ(NearMotionNames("clip", names).front(), "clips");
    EXPECT_TRUE(NearMotionNames("zzzzzz", names).empty());
}

TEST(FrameClock, TicksNeverDriftFromTheFrameTimes) {
    for (int fps : {1, 24, 25, 30, 60, 144, 1000}) {
        SCOPED_TRACE(fps);
        const FrameClock clock(fps);
        std::int64_t ticks = 0, hundredths = 0;
        // Runs past three full seconds, so that a rounding error repeated each second would add up
        // and show.
        for (std::int64_t frame = 0; frame < 3 * fps + 7; ++frame) {
            ticks += clock.TickOf(frame);
            // TickOf gives the whole milliseconds from the frame before to this one, 0 for frame
            // 0, so the sum up to a frame is its own time rounded down. At 60 a second frame 3 is
            // at 50 ms; a constant 16 would give 48 and fall 40 ms behind each second.
            EXPECT_EQ(ticks, frame * 1000 / fps);
            EXPECT_GE(clock.TickOf(frame), frame ? 1000u / fps : 0u);
            // With the line above, keeps each later tick within the exact frame time rounded down
            // and up: 16 or 17 at 60 a second, exactly 1 at 1000.
            EXPECT_LE(clock.TickOf(frame), (1000u + fps - 1) / fps);
            hundredths += clock.DelayOf(frame);
            // DelayOf looks forward, from this frame to the next, hence frame + 1. At 60 a second
            // the sums are 1, 3, 5, so the delays are 1, 2, 2. Above 100 frames a second some
            // delays are 0.
            EXPECT_EQ(hundredths, (frame + 1) * 100 / fps);
        }
    }
    const FrameClock sixty(60);
    std::vector<std::uint32_t> ticks;
    for (int frame = 1; frame <= 6; ++frame) ticks.push_back(sixty.TickOf(frame));
    // The differences between the rounded-down times 0, 16, 33, 50, 66, 83 and 100 ms.
    EXPECT_EQ(ticks, (std::vector<std::uint32_t>{16, 17, 17, 16, 17, 17}));
}

}  // namespace
}  // namespace velmora::play
