#include "ui/shell/CommandLine.h"

#include <gtest/gtest.h>

using namespace orvello;

namespace {

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    // "help", "version" or "" (the application starts).
    const char* answer;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

} // namespace

TEST_P(CommandLineTest, AnswersOnlyHelpAndVersion)
{
    const auto& testCase = GetParam();
    const auto text = informationRequest(testCase.arguments);
    const std::string answer = testCase.answer;
    if (answer.empty()) {
        EXPECT_FALSE(text.has_value()) << *text;
    } else {
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, answer == "help" ? orvelloHelpText() : orvelloVersionText());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(CommandLineCase{"None", {}, ""}, CommandLineCase{"Help", {"--help"}, "help"},
                      CommandLineCase{"ShortHelp", {"-h"}, "help"},
                      CommandLineCase{"Version", {"--version"}, "version"},
                      CommandLineCase{"FirstWins", {"--version", "--help"}, "version"},
                      // Qt's own options pass through to Qt, with their values.
                      CommandLineCase{"QtOptions", {"-platform", "offscreen"}, ""},
                      CommandLineCase{"AfterQtOption", {"-platform", "xcb", "--help"}, "help"},
                      CommandLineCase{"AfterEndOfOptions", {"--", "--help"}, ""},
                      CommandLineCase{"NotAPrefix", {"--versions", "-help"}, ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(CommandLineText, NamesTheProgramAndItsOptions)
{
    // The manual page is made from these texts: the first line of --version
    // is "<program> <version>", --help has a usage line and both options.
    const std::string version = orvelloVersionText();
    EXPECT_EQ(version.rfind("orvello ", 0), 0u) << version;
    EXPECT_EQ(version.find('\n'), version.size() - 1) << version;
    const std::string help = orvelloHelpText();
    EXPECT_EQ(help.rfind("Usage: orvello", 0), 0u);
    EXPECT_NE(help.find("--help"), std::string::npos);
    EXPECT_NE(help.find("--version"), std::string::npos);
    EXPECT_NE(help.find("--capture-size"), std::string::npos);
    EXPECT_NE(help.find("--check"), std::string::npos);
}

TEST(CommandLineCheck, AsksForTheCheckOnlyWithCheck)
{
    const struct {
        std::vector<std::string> arguments;
        bool isCheck;
    } cases[] = {
        {{"--check"}, true},
        {{"-platform", "offscreen", "--check"}, true},
        {{"--", "--check"}, false},
        {{"--checks", "-check"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCheckRequest(c.arguments), c.isCheck) << testing::PrintToString(c.arguments);
    }
    // Help and version come first: they print their text and end.
    EXPECT_TRUE(informationRequest({"--check", "--help"}).has_value());
}

namespace {

struct CaptureSizeCase {
    const char* name;
    std::vector<std::string> arguments;
    // The value handed on; nullptr for none.
    const char* value;
    bool isError;
};

class CaptureSizeOptionTest : public ::testing::TestWithParam<CaptureSizeCase> {};

} // namespace

TEST_P(CaptureSizeOptionTest, HandsOnOnlyAValidSize)
{
    const auto& testCase = GetParam();
    const auto option = captureSizeOption(testCase.arguments);
    EXPECT_EQ(!option.error.empty(), testCase.isError) << option.error;
    if (testCase.value) {
        ASSERT_TRUE(option.value.has_value());
        EXPECT_EQ(*option.value, testCase.value);
    } else {
        EXPECT_FALSE(option.value.has_value()) << *option.value;
    }
    if (testCase.isError) {
        EXPECT_EQ(option.error.rfind("orvello: --capture-size", 0), 0u) << option.error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CaptureSizeOptionTest,
    ::testing::Values(
        CaptureSizeCase{"None", {"-platform", "offscreen"}, nullptr, false},
        CaptureSizeCase{"Size", {"--capture-size", "1280x720"}, "1280x720", false},
        CaptureSizeCase{"Joined", {"--capture-size=largest"}, "largest", false},
        CaptureSizeCase{
            "LastWins", {"--capture-size", "largest", "--capture-size=640x480"}, "640x480", false},
        CaptureSizeCase{"MissingValue", {"--capture-size"}, nullptr, true},
        CaptureSizeCase{"Malformed", {"--capture-size", "big"}, nullptr, true},
        CaptureSizeCase{"AboveTheCeiling", {"--capture-size=8192x4320"}, nullptr, true},
        CaptureSizeCase{"AfterEndOfOptions", {"--", "--capture-size", "big"}, nullptr, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });
