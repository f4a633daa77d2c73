#include "FakeLoopbackSystem.h"
#include "SysextTestSupport.h"
#include "sysext/PkexecLoopbackProvisioner.h"
#include "sysext/loopback-helper/LoopbackModuleSetup.h"

#include <fstream>
#include <functional>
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

// Another program's options, as files give them: what Orvello's line keeps,
// and what it refuses to repeat into a file root's modprobe reads.
TEST(LoopbackModuleSetupTest, OrvellosLineKeepsOtherDevicesOrSaysWhichFileIsInTheWay)
{
    struct Case {
        const char* name;
        const char* text; // of /etc/modprobe.d/00-other.conf
        const char* line; // Orvello's options line; null: refused
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"comments and other modules are no options",
         "# options v4l2loopback devices=4\noptions v4l2loopbackx devices=4\n"
         "options snd-hda-intel model=auto\n",
         "devices=1 video_nr=10 exclusive_caps=1 max_buffers=4 card_label=\"Orvello Camera\"",
         nullptr},
        {"a quoted word, a dash in a name, a number of ours taken",
         "options v4l2loopback \"card-label=A B\" video_nr=10\n",
         "devices=2 video_nr=10,11 exclusive_caps=0,1 max_buffers=4 card_label=\"A B,Orvello "
         "Camera\"",
         nullptr},
        {"the last value wins, as in the module",
         "options v4l2loopback devices=3\noptions v4l2loopback devices=1 card_label=X,Y\n",
         "devices=2 video_nr=-1,10 exclusive_caps=0,1 max_buffers=4 card_label=\"X,Orvello "
         "Camera\"",
         nullptr},
        {"our own label there is not repeated",
         "options v4l2loopback card_label=\"Orvello Camera\"\n",
         "devices=1 video_nr=10 exclusive_caps=1 max_buffers=4 card_label=\"Orvello Camera\"",
         nullptr},
        {"more buffers than ours need are kept", "options v4l2loopback max_buffers=8\n",
         "devices=1 video_nr=10 exclusive_caps=1 max_buffers=8 card_label=\"Orvello Camera\"",
         nullptr},
        {"eight devices already", "options v4l2loopback devices=8\n", nullptr,
         "already makes 8 v4l2loopback devices, the most the module allows"},
        {"a label that cannot be written back", "options v4l2loopback card_label=\"a\\b\"\n",
         nullptr, "has a v4l2loopback option Orvello cannot read or repeat"},
        {"a number that is none", "options v4l2loopback video_nr=1x\n", nullptr,
         "has a v4l2loopback option Orvello cannot read or repeat"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto plan = loopback::planConfiguration(
            loopback::loopbackOptionsIn(testCase.text, "/etc/modprobe.d/00-other.conf"),
            std::nullopt, {0, 1}, std::nullopt);
        if (testCase.line) {
            EXPECT_NE(plan.text.find(std::string("\noptions v4l2loopback ") + testCase.line + "\n"),
                      std::string::npos)
                << plan.text;
        } else {
            EXPECT_EQ(plan.text, "");
            EXPECT_EQ(plan.conflictingFile, "/etc/modprobe.d/00-other.conf");
            EXPECT_EQ(plan.problem, testCase.problem);
        }
    }
}

TEST(LoopbackModuleSetupTest, TheHelperTakesItsOneArgumentAndNothingElse)
{
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{},
                                               {"create-device", "extra"},
                                               {"--create-device"},
                                               {"create-device;reboot"},
                                               {"card_label=Other"},
                                               {"remove-device", "create-device"},
                                               {"remove-device;reboot"},
                                               {"REMOVE-DEVICE"}}) {
        EXPECT_EQ(loopback::runHelper(arguments), int(loopback::HelperExit::Usage));
    }
}

// pkexec stood in for by a script that records its arguments, runs the
// given commands and ends with the given status. The helper is a file only
// root can replace (/usr/bin/env stands for it) and the polkit action of a
// scratch actions directory names it; the machine's files are read under a
// scratch root.
class LoopbackProvisionerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code error;
        trustedHelper = std::filesystem::canonical("/usr/bin/env", error);
        struct stat status {};
        for (auto path = trustedHelper; !error; path = path.parent_path()) {
            if (::lstat(path.c_str(), &status) != 0 || status.st_uid != 0 ||
                (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                GTEST_SKIP() << path << " is not a file only root may change on this machine";
            }
            if (path == path.root_path()) {
                break;
            }
        }
        std::filesystem::create_directories(actions());
        std::filesystem::create_directories(root() / "etc/modprobe.d");
        writePolicy(trustedHelper);
    }

    PkexecLoopbackProvisioner::Options options(int exitStatus, const std::string& commands = "")
    {
        const auto pkexec = directory.path() / "pkexec";
        {
            std::ofstream script(pkexec);
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << arguments().string() << "'\n"
                   << commands << "\nexit " << exitStatus << "\n";
        }
        ::chmod(pkexec.c_str(), 0700);
        PkexecLoopbackProvisioner::Options result;
        result.pkexec = pkexec;
        result.helper = trustedHelper;
        result.system = system;
        result.isModuleInstalled = [this] {
            return isModuleInstalled;
        };
        result.polkitActionsDirectory = actions();
        result.root = root();
        return result;
    }
    void writePolicy(const std::filesystem::path& helper)
    {
        std::ofstream(actions() / "io.orvello.MiranoApp.policy")
            << "<policyconfig><action id=\"io.orvello.MiranoApp.create-loopback-device\">"
               "<annotate key=\"org.freedesktop.policykit.exec.path\">"
            << helper.string() << "</annotate></action></policyconfig>\n";
    }
    std::filesystem::path actions() const { return directory.path() / "actions"; }
    std::filesystem::path root() const { return directory.path() / "root"; }
    std::filesystem::path arguments() const { return directory.path() / "arguments"; }
    std::string recordedArguments() const
    {
        std::ifstream file(arguments());
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TemporaryDirectory directory{"orvello-provisioner"};
    std::filesystem::path trustedHelper;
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
    system->addVideo4LinuxName("video10", "Orvello Camera");
    auto configured = options(0);
    PkexecLoopbackProvisioner provisioner(configured);
    EXPECT_EQ(provisioner.whyCreationIsUnavailable(), std::nullopt);
    std::string error;
    EXPECT_TRUE(provisioner.createDevice(&error)) << error;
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
    const std::vector<Case> cases = {
        {"dialog dismissed", 126, false, "approval for the Orvello Camera V4L2 device was refused"},
        {"not authorised", 127, false, "approval for the Orvello Camera V4L2 device was refused"},
        {"module missing", 3, false, "Install the package v4l2loopback-dkms"},
        {"module in use", 4, false,
         "keeps that program's devices and adds Orvello Camera: it "
         "will appear after a restart"},
        {"helper failed", 5, false, "could not be created"},
        {"options in the way", 6, false, "options in /etc/modprobe.d are in the way"},
        {"success claimed, no device", 0, false, "could not be created"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PkexecLoopbackProvisioner provisioner(options(testCase.exitStatus));
        std::string error;
        EXPECT_FALSE(provisioner.createDevice(&error));
        EXPECT_NE(error.find(testCase.reason), std::string::npos) << error;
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

// A build tree or a per-user installation: the helper, or a directory above
// it, may be replaced by the user's programs, or polkit has no action naming
// it. Nothing is asked, and the reason names what is wrong.
TEST_F(LoopbackProvisionerTest, ApprovalIsAskedOnlyForAHelperNobodyButRootCanReplace)
{
    const auto buildTree = directory.path() / "build" / "libexec" / "orvello";
    std::filesystem::create_directories(buildTree);
    const auto ownHelper = buildTree / "orvello-loopback-helper";
    std::ofstream(ownHelper) << "#!/bin/sh\nexit 0\n";
    ::chmod(ownHelper.c_str(), 0755);
    struct Case {
        const char* name;
        std::function<void(PkexecLoopbackProvisioner::Options&)> arrange;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a helper in the build tree",
         [&](auto& configured) {
             configured.helper = ownHelper;
             writePolicy(ownHelper);
         },
         ::geteuid() == 0 ? "may be changed by users other than root" : "not to root"},
        {"no polkit action",
         [&](auto&) { std::filesystem::remove(actions() / "io.orvello.MiranoApp.policy"); },
         "polkit action is not installed"},
        {"a polkit action for another helper",
         [&](auto&) { writePolicy("/usr/libexec/orvello/orvello-loopback-helper-other"); },
         "names a helper other than"},
        {"a polkit action that is a FIFO",
         [&](auto&) {
             std::filesystem::remove(actions() / "io.orvello.MiranoApp.policy");
             ::mkfifo((actions() / "io.orvello.MiranoApp.policy").c_str(), 0644);
         },
         "is not a regular file"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writePolicy(trustedHelper);
        auto configured = options(0);
        testCase.arrange(configured);
        PkexecLoopbackProvisioner provisioner(configured);
        const auto reason = provisioner.whyCreationIsUnavailable();
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->find(testCase.reason), std::string::npos) << *reason;
        EXPECT_NE(reason->find("stays available to programs that use PipeWire"), std::string::npos);
        std::string error;
        EXPECT_FALSE(provisioner.createDevice(&error));
        EXPECT_EQ(error, *reason);
        EXPECT_TRUE(provisioner.whyRemovalIsUnavailable());
        EXPECT_FALSE(std::filesystem::exists(arguments())) << "pkexec was run";
    }
}

// Only root can make a directory chain nobody else may write outside /tmp:
// the helper's own mode and owner, and a directory above it, each count.
TEST_F(LoopbackProvisionerTest, TheHelperAndEveryDirectoryAboveItMustBeRoots)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of root outside /tmp";
    }
    std::string pattern = "/run/orvello-provisioner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path place = pattern;
    ::chmod(place.c_str(), 0755);
    const auto helper = place / "orvello-loopback-helper";
    std::ofstream(helper) << "#!/bin/sh\nexit 0\n";
    struct Case {
        const char* name;
        mode_t helperMode;
        mode_t directoryMode;
        uid_t directoryOwner;
        const char* reason; // null: approval is asked for
    };
    const std::vector<Case> cases = {
        {"root's, writable by root alone", 0755, 0755, 0, nullptr},
        {"helper writable by its group", 0775, 0755, 0, "may be changed by users other than root"},
        {"helper writable by everyone", 0757, 0755, 0, "may be changed by users other than root"},
        {"directory writable by its group", 0755, 0775, 0, "may be changed by users other than"},
        {"directory of another user", 0755, 0755, 65534, "belongs to user 65534"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ::chmod(helper.c_str(), testCase.helperMode);
        ::chmod(place.c_str(), testCase.directoryMode);
        ASSERT_EQ(::chown(place.c_str(), testCase.directoryOwner, 0), 0);
        writePolicy(helper);
        auto configured = options(0);
        configured.helper = helper;
        PkexecLoopbackProvisioner provisioner(configured);
        const auto reason = provisioner.whyCreationIsUnavailable();
        if (testCase.reason) {
            ASSERT_TRUE(reason);
            EXPECT_NE(reason->find(testCase.reason), std::string::npos) << *reason;
        } else {
            EXPECT_EQ(reason, std::nullopt) << *reason;
        }
    }
    std::filesystem::remove_all(place);
}

TEST_F(LoopbackProvisionerTest, AnotherProgramsOptionsInTheWayAreNamedBeforeAnythingIsAsked)
{
    const auto other = root() / "etc/modprobe.d/v4l2loopback.conf";
    std::ofstream(other) << "options v4l2loopback devices=1 card_label=\"Other\"\n";
    PkexecLoopbackProvisioner provisioner(options(0));
    const auto reason = provisioner.whyCreationIsUnavailable();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find(other.string() + " sets the v4l2loopback option devices after "
                                            "Orvello's file"),
              std::string::npos)
        << *reason;
    std::string error;
    EXPECT_FALSE(provisioner.createDevice(&error));
    EXPECT_EQ(error, *reason);
    EXPECT_FALSE(std::filesystem::exists(arguments())) << "pkexec was run";
}

TEST_F(LoopbackProvisionerTest, UninstallingRemovesTheConfigurationThroughTheHelper)
{
    const auto modprobe = root() / "etc/modprobe.d/orvello-v4l2loopback.conf";
    const auto modulesLoad = root() / "etc/modules-load.d/orvello-v4l2loopback.conf";
    {
        PkexecLoopbackProvisioner provisioner(options(0));
        EXPECT_FALSE(provisioner.hasConfiguration());
    }
    std::filesystem::create_directories(modulesLoad.parent_path());
    const std::string removes = "rm -f '" + modprobe.string() + "' '" + modulesLoad.string() + "'";
    struct Case {
        const char* name;
        int exitStatus;
        std::string commands;
        const char* reason; // null: removed
    };
    const std::vector<Case> cases = {
        {"removed", 0, removes, nullptr},
        {"dialog dismissed", 126, "",
         "approval to remove the Orvello Camera V4L2 device was "
         "refused"},
        {"helper failed", 5, "", "could not be removed"},
        {"success claimed, files still there", 0, "", "could not be removed"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::ofstream(modprobe) << loopback::modprobeConfiguration(10);
        std::ofstream(modulesLoad) << loopback::modulesLoadConfiguration();
        auto configured = options(testCase.exitStatus, testCase.commands);
        PkexecLoopbackProvisioner provisioner(configured);
        ASSERT_TRUE(provisioner.hasConfiguration());
        EXPECT_EQ(provisioner.whyRemovalIsUnavailable(), std::nullopt);
        std::string error;
        EXPECT_EQ(provisioner.removeConfiguration(&error), testCase.reason == nullptr) << error;
        EXPECT_EQ(recordedArguments(), configured.helper.string() + "\nremove-device\n");
        if (testCase.reason) {
            EXPECT_NE(error.find(testCase.reason), std::string::npos) << error;
            EXPECT_NE(error.find("/etc/modprobe.d/orvello-v4l2loopback.conf and "
                                 "/etc/modules-load.d/orvello-v4l2loopback.conf stay"),
                      std::string::npos)
                << error;
        }
    }
}

} // namespace
} // namespace orvello::sysext
