/*
 * Checks how findLoopbackDevice picks a /dev path from the name attributes under
 * /sys/class/video4linux. The entries are put into a fake system as text files, and the result is
 * compared with the expected path, or with nullopt where no entry qualifies.
 */
#include "v4l2loopback/LoopbackDeviceFinder.h"

#include "FakeLoopbackSystem.h"

#include <gtest/gtest.h>

namespace orvello::v4l2loopback {
namespace {

using testing::FakeLoopbackSystem;

// The second string of a pair is the raw text of the attribute, so a row decides whether a newline
// ends the label.
struct FinderCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> nodes; // entry, name attribute
    std::optional<std::string> expected;
};

TEST(LoopbackDeviceFinderTest, FindsTheNodeByItsCardLabel)
{
    // The label must match as a whole, apart from a trailing newline. Numbers are compared as
    // numbers: in text order "video12" comes before "video3", yet video3 is expected.
    const std::vector<FinderCase> cases = {
        {"no nodes", {}, std::nullopt},
        {"only cameras",
         {{"video0", "Integrated Camera\n"}, {"video1", "Integrated Camera\n"}},
         std::nullopt},
        {"ours among cameras",
         {{"video0", "Integrated Camera\n"}, {"video10", "Orvello Camera\n"}},
         "/dev/video10"},
        {"without a trailing newline", {{"video4", "Orvello Camera"}}, "/dev/video4"},
        {"a label that only starts like ours", {{"video4", "Orvello Camera 2\n"}}, std::nullopt},
        {"two of ours: the lowest number",
         {{"video12", "Orvello Camera\n"}, {"video3", "Orvello Camera\n"}},
         "/dev/video3"},
        {"entries that are not video nodes",
         {{"v4l-subdev0", "Orvello Camera\n"},
          {"video", "Orvello Camera\n"},
          {"video1x", "Orvello Camera\n"}},
         std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new system for each case, so entries of one row cannot be found in the next.
        FakeLoopbackSystem system;
        for (const auto& [entry, label] : testCase.nodes) {
            system.setTextFile("/sys/class/video4linux/" + entry + "/name", label);
        }
        EXPECT_EQ(findLoopbackDevice(system), testCase.expected);
    }
}

TEST(LoopbackDeviceFinderTest, SkipsANodeWhoseNameCannotBeRead)
{
    FakeLoopbackSystem system;
    // An entry with other attributes but no readable name.
    system.setTextFile("/sys/class/video4linux/video2/index", "0\n");
    // The matching entry comes after the unreadable one, so a finder that gave up at video2 would
    // return nothing.
    system.addVideo4LinuxName("video7", "Orvello Camera");
    EXPECT_EQ(findLoopbackDevice(system), "/dev/video7");
}

} // namespace
} // namespace orvello::v4l2loopback
