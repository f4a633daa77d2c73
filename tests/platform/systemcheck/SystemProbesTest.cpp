// The real facades: programs run from an argument vector with a timeout,
// bounded file reads, and PipeWire and D-Bus answering "nobody is there"
// quickly when nobody is.

#include "systemcheck/SystemProbes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace orvello::systemcheck;
using namespace std::chrono_literals;

namespace {

TEST(CommandRunnerTest, runsTheFirstExecutableCandidateAndCollectsItsOutput)
{
    const auto runner = CommandRunner::system();
    const auto result = runner->run({"/nonexistent/echo", "/bin/echo", "/usr/bin/echo"},
                                    {"echo", "one; two", "$HOME"}, 5s);
    ASSERT_EQ(result.outcome, CommandResult::Outcome::exited);
    EXPECT_EQ(result.exitStatus, 0);
    // No shell: the arguments arrive as they are.
    EXPECT_EQ(result.output, "one; two $HOME\n");
    EXPECT_EQ(result.program, "/bin/echo");
}

TEST(CommandRunnerTest, reportsAMissingProgramAStatusAndStandardError)
{
    const auto runner = CommandRunner::system();
    EXPECT_EQ(runner->run({"/nonexistent/modinfo", "relative/modinfo"}, {"modinfo"}, 1s).outcome,
              CommandResult::Outcome::missing);
    const auto result = runner->run({"/bin/sh"}, {"sh", "-c", "echo oops >&2; exit 3"}, 5s);
    ASSERT_EQ(result.outcome, CommandResult::Outcome::exited);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "oops\n");
    // The environment is the fixed one.
    setenv("ORVELLO_CHECK_SECRET", "x", 1);
    const auto environment = runner->run({"/usr/bin/env", "/bin/env"}, {"env"}, 5s);
    unsetenv("ORVELLO_CHECK_SECRET");
    EXPECT_EQ(environment.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(CommandRunnerTest, killsAProgramThatOutlivesTheTimeout)
{
    const auto runner = CommandRunner::system();
    const auto start = std::chrono::steady_clock::now();
    const auto result = runner->run({"/bin/sleep", "/usr/bin/sleep"}, {"sleep", "30"}, 200ms);
    EXPECT_EQ(result.outcome, CommandResult::Outcome::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CheckFilesTest, readsBoundedRegularFilesOnly)
{
    const auto files = CheckFiles::system();
    const auto directory = std::filesystem::temp_directory_path() /
                           ("orvello-check-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "prefs.js") << "0123456789";
    std::filesystem::create_symlink("prefs.js", directory / "link");
    EXPECT_EQ(files->readFile((directory / "prefs.js").string(), 4), "0123");
    EXPECT_EQ(files->readFile((directory / "prefs.js").string(), 100), "0123456789");
    EXPECT_EQ(files->readFile(directory.string(), 100), std::nullopt);
    EXPECT_EQ(files->readFile((directory / "missing").string(), 100), std::nullopt);
    EXPECT_EQ(files->readLink((directory / "link").string()), "prefs.js");
    EXPECT_TRUE(files->exists((directory / "link").string()));
    auto names = files->listDirectory(directory.string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link", "prefs.js"}));
    std::filesystem::remove_all(directory);
}

TEST(PipeWireProbeTest, saysWithinTheTimeoutThatNoDaemonAnswers)
{
    const auto directory = std::filesystem::temp_directory_path() /
                           ("orvello-check-nopw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const char* saved = std::getenv("PIPEWIRE_RUNTIME_DIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("PIPEWIRE_RUNTIME_DIR", directory.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    const auto graph = PipeWireProbe::system()->query(1s);
    const auto took = std::chrono::steady_clock::now() - start;
    if (saved != nullptr) {
        setenv("PIPEWIRE_RUNTIME_DIR", savedValue.c_str(), 1);
    } else {
        unsetenv("PIPEWIRE_RUNTIME_DIR");
    }
    std::filesystem::remove_all(directory);
    EXPECT_FALSE(graph.isAnswering);
    EXPECT_FALSE(graph.failure.empty());
    EXPECT_LT(took, 3s);
}

TEST(CameraPortalProbeTest, saysThereIsNoSessionBusWhenThereIsNone)
{
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvello-bus", 1);
    const auto answer = CameraPortalProbe::system()->query(1s);
    if (saved != nullptr) {
        setenv("DBUS_SESSION_BUS_ADDRESS", savedValue.c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_FALSE(answer.hasSessionBus);
    EXPECT_FALSE(answer.isDesktopPresent);
}

TEST(VideoNodeProbeTest, aPathThatIsNoDeviceIsNotOpened)
{
    EXPECT_EQ(VideoNodeProbe::system()->query("/nonexistent/video0"), std::nullopt);
    EXPECT_EQ(VideoNodeProbe::system()->query("/proc/self/status"), std::nullopt);
}

} // namespace
