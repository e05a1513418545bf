/*
 * Checks what the command line tool puts between the engine and a terminal: the answers to message
 * boxes, the exit code after errors, and the layout of tables. The answerer and the context write
 * to string streams that the test hands in, so what a user would read is compared as text. The
 * table tests build on each other: first the width of one string, then the quoting of a name, then
 * whole rows padded by such widths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tools/velmora/commands.h"
#include "tools/velmora/table.h"

using testing::HasSubstr;
using velmora::cli::BoxPolicy;
using velmora::cli::DisplayWidth;
using velmora::cli::MakeAnswerer;
using velmora::cli::ShowName;

namespace {

TEST(CliAnswererTest, FollowsThePolicyAndShowsEveryBox) {
    struct Case {
        BoxPolicy policy;
        bool interactive;
        const char* typed;
        int answer;
        const char* shown;
    };
    // With Ask, typed input counts only when the session is interactive: the first row has "y"
    // waiting and is still answered no. Yes and No decide without the input, as the rows with the
    // opposite letter typed show.
    const Case cases[] = {
        {BoxPolicy::Ask, false, "y\n", ORN_IDNO, "[answered no: not a terminal]"},
        {BoxPolicy::Yes, false, "", ORN_IDYES, "[answered yes: --yes]"},
        {BoxPolicy::No, true, "y\n", ORN_IDNO, "[answered no: --no]"},
        {BoxPolicy::Yes, true, "n\n", ORN_IDYES, "[answered yes: --yes]"},
        {BoxPolicy::Ask, true, "y\n", ORN_IDYES, "[y/N]"},
        {BoxPolicy::Ask, true, "Yes please\n", ORN_IDYES, "[y/N]"},
        {BoxPolicy::Ask, true, "\n", ORN_IDNO, "[y/N]"},
        {BoxPolicy::Ask, true, "", ORN_IDNO, "[y/N]"},  // end of input
    };
    for (const auto& c : cases) {
        std::istringstream in(c.typed);
        std::ostringstream err;
        auto answerer = MakeAnswerer(c.policy, c.interactive, in, err);
        EXPECT_EQ(answerer("Rename bone 3?", "Reference Set", ORN_MB_YESNO), c.answer) << err.str();
        EXPECT_THAT(err.str(), HasSubstr("Reference Set: Rename bone 3?"));
        EXPECT_THAT(err.str(), HasSubstr(c.shown));
    }
    // The input is empty, so a box that waited for an answer would meet its end. Comparing the
    // whole output shows that no prompt or note follows the text.
    std::istringstream in;
    std::ostringstream err;
    auto answerer = MakeAnswerer(BoxPolicy::Ask, true, in, err);
    EXPECT_EQ(answerer("It could not be imported", "Motion could not be imported", ORN_MB_OK | ORN_MB_ICONERROR),
              ORN_IDOK);
    EXPECT_EQ(err.str(), "Motion could not be imported: It could not be imported\n") << "an OK box asks nothing";
}

TEST(CliContextTest, EngineHasTheAnswererAndErrorsSetTheExitCode) {
    std::ostringstream out, err;
    velmora::cli::Context context(out, err);
    context.boxPolicy = BoxPolicy::Yes;
    EXPECT_EQ(context.Engine().MessageBox("Go on?", "Question", ORN_MB_YESNO), ORN_IDYES);
    // Code that looks up the current engine of this thread has to reach the context's own one.
    EXPECT_EQ(&context.Engine(), EngineInterface::Current());
    EXPECT_EQ(context.ExitCode(), 0);
    context.Fail("first", 3);
    context.Fail("second", 4);
    EXPECT_EQ(context.ExitCode(), 3) << "the first error decides";
    EXPECT_THAT(err.str(), HasSubstr("velmora: error: first\n"));
    context.Engine().warningMessage("careful");
    EXPECT_THAT(err.str(), HasSubstr("velmora: warning: careful\n"));
}

TEST(CliTableTest, WidthCountsTerminalColumns) {
    struct Case {
        const char* text;
        std::size_t width;
    };
    // Malformed bytes are counted singly: the overlong form has three bytes and so takes three
    // columns. Well-formed text counts by character, so the eight ASCII letters and one two-byte
    // letter make 9.
    const Case cases[] = {
        {"", 0},
        {"Spine", 5},
        {"Schulter\xC3\xBC", 9},          // a Latin letter in two bytes
        {"\xE8\x84\x8A\xE6\xA4\x8E", 4},  // two CJK characters, two columns each
        {"e\xCC\x81", 1},                 // e and a combining acute
        {"\xF0\x9F\x98\x80!", 3},         // an emoji, then one column
        {"\xFF\xC3", 2},                  // bytes that are not UTF-8: one column each
        {"\xE0\x80\xAF", 3},              // an overlong form is not UTF-8
        {"\xE2\x98\x94", 2},              // U+2614, an emoji among the miscellaneous symbols
        {"\xE2\x9C\x85", 2},              // U+2705, among the dingbats
        {"\xF0\x9F\x9A\x80", 2},          // U+1F680, among the transport symbols
        {"\xE2\x80\x8B", 0},              // a zero-width space
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(CliTableTest, NamesThatWouldHideSomethingAreQuoted) {
    struct Case {
        const char* name;
        const char* shown;
    };
    // Being outside ASCII is no reason for quotes, as the second row shows. The last row is valid
    // UTF-8 for a control character, and is escaped byte by byte.
    const Case cases[] = {
        {"Upper Body", "Upper Body"},
        {"\xE8\x84\x8A", "\xE8\x84\x8A"},
        {"Arm ", "\"Arm \""},
        {" Arm", "\" Arm\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"two\nlines", "\"two\\nlines\""},
        {"bell\x07", "\"bell\\x07\""},
        {"bad\xFF", "\"bad\\xFF\""},
        {"c1\xC2\x85", "\"c1\\xC2\\x85\""},
    };
    for (const auto& c : cases) EXPECT_EQ(ShowName(c.name), c.shown) << c.name;
}

TEST(CliTableTest, ColumnsAlignByDisplayWidth) {
    // The second column is as wide as "(empty)", 7, plus a gap of 2. The CJK name takes 4 columns
    // and so gets 5 spaces, where counting its 6 bytes would give 3. A row with a missing last
    // cell ends without trailing spaces.
    velmora::cli::Table table({"index", "name", "bones"});
    table.Add({"0", "\xE8\x84\x8A\xE6\xA4\x8E", "12"});  // 6 bytes, 4 columns
    table.Add({"10", "Spine", "3"});
    table.Add({"2", "(empty)"});
    std::ostringstream out;
    table.Print(out);
    EXPECT_EQ(out.str(),
              "index  name     bones\n"
              "0      \xE8\x84\x8A\xE6\xA4\x8E     12\n"
              "10     Spine    3\n"
              "2      (empty)\n");
}

}  // namespace
