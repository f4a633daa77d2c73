/*
 * Tests the two halves of setting up the V4L2 loopback device. The first tests call the helper's
 * functions directly: the configuration texts, the choice of a video number, the search in
 * modules.dep and the argument check. The fixture then drives PkexecLoopbackProvisioner with a
 * shell script in place of pkexec and a fake system in place of the real devices. What the
 * provisioner ran is read from the file the script writes, and what it concluded from its result
 * and error text.
 */
#include "FakeLoopbackSystem.h"
#include "SysextTestSupport.h"
#include "sysext/PkexecLoopbackProvisioner.h"
#include "sysext/loopback-helper/LoopbackModuleSetup.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace orvello::sysext {
namespace {

using testing::TemporaryDirectory;
using v4l2loopback::testing::FakeLoopbackSystem;

TEST(LoopbackModuleSetupTest, TheModuleOptionsMakeOneCaptureOnlyDeviceWithOurLabel)
{
    // 12 must appear in the options line and be read back from the same text. Options without a
    // video_nr give no number.
    const auto text = loopback::modprobeConfiguration(12);
    EXPECT_NE(text.find("options v4l2loopback devices=1 video_nr=12 exclusive_caps=1 "
                        "max_buffers=4 card_label=\"Orvello Camera\"\n"),
              std::string::npos);
    EXPECT_EQ(loopback::configuredVideoNumber(text), std::optional<unsigned>(12));
    EXPECT_EQ(loopback::configuredVideoNumber("options v4l2loopback devices=1\n"), std::nullopt);
    // The line breaks on both sides require the module name to stand alone on its line.
    EXPECT_NE(loopback::modulesLoadConfiguration().find("\nv4l2loopback\n"), std::string::npos);
}

TEST(LoopbackModuleSetupTest, ChoosesAVideoNumberNoOtherNodeHas)
{
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::optional<unsigned> preferred;
        unsigned expected;
    };
    // With no earlier choice the lowest free number from 10 upwards is expected: 10 and 11 taken
    // gives 12. An earlier choice is kept while free, but if 14 is taken the search starts at 10
    // again.
    const std::vector<Case> cases = {
        {"nothing taken", {}, std::nullopt, 10},
        {"cameras below ten", {"video0", "video1", "video2", "video3"}, std::nullopt, 10},
        {"ten and eleven taken", {"video0", "video10", "video11"}, std::nullopt, 12},
        {"the earlier choice, free", {"video0"}, 14u, 14},
        {"the earlier choice, taken since", {"video0", "video14"}, 14u, 10},
        {"other entries are no nodes",
         {"v4l-subdev10", "video", "videoX", "media10"},
         std::nullopt,
         10},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Names pass through videoNumbersIn first. "media10" and "v4l-subdev10" must not make 10
        // look taken.
        EXPECT_EQ(loopback::chooseVideoNumber(loopback::videoNumbersIn(testCase.entries),
                                              testCase.preferred),
                  testCase.expected);
    }
}

TEST(LoopbackModuleSetupTest, FindsTheModuleInModulesDep)
{
    struct Case {
        const char* modulesDep;
        bool isListed;
    };
    // A module counts when its own path, before the colon, has exactly this file name, with or
    // without a compression suffix. Neither a longer name that ends the same way nor a mention
    // among the dependencies is enough.
    const std::vector<Case> cases = {
        {"", false},
        {"kernel/drivers/media/usb/uvc/uvcvideo.ko: kernel/drivers/media/mc/mc.ko\n", false},
        {"kernel/a.ko:\nupdates/dkms/v4l2loopback.ko: kernel/videodev.ko\n", true},
        {"kernel/drivers/media/v4l2loopback.ko.xz:", true},
        {"kernel/drivers/media/not-v4l2loopback.ko:\n", false},
        {"kernel/x.ko: updates/dkms/v4l2loopback.ko\n", false}, // a dependency, not a module line
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.modulesDep);
        EXPECT_EQ(loopback::modulesDepListsLoopback(testCase.modulesDep), testCase.isListed);
    }
}

TEST(LoopbackModuleSetupTest, TheHelperTakesItsOneArgumentAndNothingElse)
{
    // No argument, one too many, a near miss, a shell command tacked on and a module option. Each
    // must end as a usage error, because only the exact single word is accepted.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{},
                                                                       {"create-device", "extra"},
                                                                       {"--create-device"},
                                                                       {"create-device;reboot"},
                                                                       {"card_label=Other"}}) {
        EXPECT_EQ(loopback::runHelper(arguments), int(loopback::HelperExit::Usage));
    }
}

// pkexec stood in for by a script that records its arguments and ends with
// the given status.
class LoopbackProvisionerTest : public ::testing::Test {
protected:
    // Writes both scripts anew and returns options that point to them. Each call replaces the exit
    // status, so a test can go through several outcomes.
    PkexecLoopbackProvisioner::Options options(int exitStatus)
    {
        const auto pkexec = directory.path() / "pkexec";
        {
            // The inner block closes the script before it is run, since Linux refuses to execute a
            // file that is still open for writing.
            std::ofstream script(pkexec);
            // Puts each argument on a line of its own, then exits with the chosen status. It does
            // not run the helper it is given.
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << arguments().string() << "'\nexit "
                   << exitStatus << "\n";
        }
        ::chmod(pkexec.c_str(), 0700);
        const auto helper = directory.path() / "orvello-loopback-helper";
        // Must exist as a program but is not meant to run. Its status 99 is none of those the
        // tests expect, so a direct start would not pass for a normal outcome.
        std::ofstream(helper) << "#!/bin/sh\nexit 99\n";
        ::chmod(helper.c_str(), 0700);
        PkexecLoopbackProvisioner::Options result;
        result.pkexec = pkexec;
        result.helper = helper;
        // Shared with the fixture, so a test can add devices after the provisioner has been built.
        result.system = system;
        // Reads the member at the time of the call and not its value now. The fixture must outlive
        // the provisioner, as it does for one created inside a test.
        result.isModuleInstalled = [this] {
            return isModuleInstalled;
        };
        return result;
    }
    // This file comes into being only when the pkexec script runs, so its absence shows that
    // pkexec was not started.
    std::filesystem::path arguments() const { return directory.path() / "arguments"; }
    // Gives an empty string if nothing was recorded.
    std::string recordedArguments() const
    {
        std::ifstream file(arguments());
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TemporaryDirectory directory{"orvello-provisioner"};
    std::shared_ptr<FakeLoopbackSystem> system = std::make_shared<FakeLoopbackSystem>();
    bool isModuleInstalled = true;
};

TEST_F(LoopbackProvisionerTest, TheDeviceIsFoundByItsCardLabel)
{
    PkexecLoopbackProvisioner provisioner(options(0));
    EXPECT_FALSE(provisioner.isDevicePresent());
    // A video device with another label must not count as ours.
    system->addVideo4LinuxName("video0", "Integrated Camera");
    EXPECT_FALSE(provisioner.isDevicePresent());
    system->addVideo4LinuxName("video10", "Orvello Camera");
    EXPECT_TRUE(provisioner.isDevicePresent());
}

TEST_F(LoopbackProvisionerTest, RunsTheHelperThroughPkexecWithItsFixedArgument)
{
    // The script creates nothing, so the device the helper would have made is put in place
    // beforehand.
    system->addVideo4LinuxName("video10", "Orvello Camera");
    auto configured = options(0);
    PkexecLoopbackProvisioner provisioner(configured);
    std::string error;
    EXPECT_TRUE(provisioner.createDevice(&error)) << error;
    // One argument per line: first the helper's path, then its single fixed word, and nothing
    // after it.
    EXPECT_EQ(recordedArguments(), configured.helper.string() + "\ncreate-device\n");
}

TEST_F(LoopbackProvisionerTest, EveryOutcomeOtherThanADeviceGivesItsReasonAndKeepsPipeWire)
{
    struct Case {
        const char* name;
        int exitStatus;
        bool isDeviceThere;
        const char* reason;
    };
    // 126 and 127 stand for a refusal by pkexec, while 3, 4 and 5 are the helper's own results.
    // The last case shows that status 0 is not enough: the device must also be found afterwards.
    const std::vector<Case> cases = {
        {"dialog dismissed", 126, false, "approval for the Orvello Camera V4L2 device was refused"},
        {"not authorised", 127, false, "approval for the Orvello Camera V4L2 device was refused"},
        {"module missing", 3, false, "Install the package v4l2loopback-dkms"},
        {"module in use", 4, false, "will appear after a restart"},
        {"helper failed", 5, false, "could not be created"},
        {"success claimed, no device", 0, false, "could not be created"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PkexecLoopbackProvisioner provisioner(options(testCase.exitStatus));
        std::string error;
        EXPECT_FALSE(provisioner.createDevice(&error));
        EXPECT_NE(error.find(testCase.reason), std::string::npos) << error;
        // Whatever the reason, the message must also say that the camera still works through
        // PipeWire.
        EXPECT_NE(error.find("stays available to programs that use PipeWire"), std::string::npos)
            << error;
    }
}

TEST_F(LoopbackProvisionerTest, WithoutTheModulePackageNothingIsAsked)
{
    // The script would report success here, so the failure can only come from the module check
    // that precedes it.
    isModuleInstalled = false;
    PkexecLoopbackProvisioner provisioner(options(0));
    std::string error;
    EXPECT_FALSE(provisioner.createDevice(&error));
    EXPECT_NE(error.find("v4l2loopback-dkms"), std::string::npos) << error;
    // No recorded arguments means that the user was not asked for approval in vain.
    EXPECT_FALSE(std::filesystem::exists(arguments()));
}

TEST_F(LoopbackProvisionerTest, AMissingPkexecIsSaidSo)
{
    auto configured = options(0);
    // options() still writes its script, but this path leads to no file, so starting it fails.
    configured.pkexec = directory.path() / "no-pkexec";
    PkexecLoopbackProvisioner provisioner(configured);
    std::string error;
    EXPECT_FALSE(provisioner.createDevice(&error));
    EXPECT_NE(error.find("pkexec"), std::string::npos) << error;
}

} // namespace
} // namespace orvello::sysext
