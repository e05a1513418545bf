#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tools/velmora/commands.h"

using testing::HasSubstr;
using velmora::cli::BoxPolicy;
using velmora::cli::MakeAnswerer;

namespace {

TEST(CliAnswererTest, FollowsThePolicyAndShowsEveryBox) {
    struct Case {
        BoxPolicy policy;
        bool interactive;
        const char* typed;
        int answer;
        const char* shown;
    };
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
    EXPECT_EQ(&context.Engine(), EngineInterface::Current());
    EXPECT_EQ(context.ExitCode(), 0);
    context.Fail("first", 3);
    context.Fail("second", 4);
    EXPECT_EQ(context.ExitCode(), 3) << "the first error decides";
    EXPECT_THAT(err.str(), HasSubstr("velmora: error: first\n"));
    context.Engine().warningMessage("careful");
    EXPECT_THAT(err.str(), HasSubstr("velmora: warning: careful\n"));
}

}  // namespace
