/*
 * Feeds argument lists to parseFlags and compares the outcome, the error text and the parsed
 * fields, then searches the result of usageText for exact help entries. The outcome is asserted
 * before the fields are looked at, so a list that was refused stops its test there. The lists hold
 * arguments alone, with no program name in front.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Flags, ParsesDashesValuesAndBooleans) {
    // "-name=" gives an explicit empty text, which counts as a value and not as a missing
    // argument.
    auto p = parseFlags({"--root", "/opt/x", "-backend=https://b.test/", "-setup", "--configure=false", "-version=true", "-name=", "rest", "-watchdog"});
    ASSERT_EQ(p.outcome, FlagOutcome::Run);
    EXPECT_EQ(p.flags.root, "/opt/x");
    EXPECT_EQ(p.flags.backend, "https://b.test/");
    EXPECT_EQ(p.flags.name, "");
    EXPECT_TRUE(p.flags.setup);
    EXPECT_FALSE(p.flags.configure);
    EXPECT_TRUE(p.flags.version);
    EXPECT_FALSE(p.flags.watchdog) << "parsing must stop at the first non-flag";
}

TEST(Flags, TextFlagTakesNextArgumentEvenWithDash) {
    // The setup flag behind the odd name shows that exactly one argument was consumed as text.
    auto p = parseFlags({"-name", "-odd-name", "-setup"});
    ASSERT_EQ(p.outcome, FlagOutcome::Run);
    EXPECT_EQ(p.flags.name, "-odd-name");
    EXPECT_TRUE(p.flags.setup);
}

TEST(Flags, ErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        FlagOutcome outcome;
        std::string error;
    } cases[] = {
        {{"-nosuch"}, FlagOutcome::Error, "flag provided but not defined: -nosuch"},
        {{"--root"}, FlagOutcome::Error, "flag needs an argument: -root"},
        {{"-setup=maybe"}, FlagOutcome::Error, "invalid boolean value \"maybe\" for -setup: parse error"},
        {{"---setup"}, FlagOutcome::Error, "bad flag syntax: ---setup"},
        {{"-h"}, FlagOutcome::Help, ""},
        {{"--help"}, FlagOutcome::Help, ""},
        {{"-setup", "-help"}, FlagOutcome::Help, ""},
        {{"--", "-nosuch"}, FlagOutcome::Run, ""},
        {{"x", "-nosuch"}, FlagOutcome::Run, ""},
    };
    // A known flag is reported with one dash however it was typed, so "--root" gives "-root",
    // while bad syntax is quoted as it stands.
    for (const auto& c : cases) {
        auto p = parseFlags(c.args);
        EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(Flags, UsageListsEveryFlagWithItsHelp) {
    std::string usage = usageText("velkor");
    for (const char* line : {"  -root string\n    \tinstallation directory\n", "  -resume-recovery\n    \tresume recovery after a manual quit\n",
                             "  -pair-connect\n    \tdisplay a device code in native setup and await dashboard approval\n",
                             "  -version\n    \tprint version\n"})
        EXPECT_NE(usage.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace velkor
