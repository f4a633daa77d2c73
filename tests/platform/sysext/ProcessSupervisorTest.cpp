#include "sysext/ProcessSupervisor.h"

#include "SysextTestSupport.h"
#include "sysext/ProcessControl.h"
#include "sysext/ProviderSocketProbe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvello::sysext {
namespace {

using namespace std::chrono_literals;
using testing::cameraExtensionSocket;
using testing::eventually;

class ProcessSupervisorTest : public ::testing::Test {
protected:
    ProcessSupervisor::Options options(std::vector<std::string> arguments = {}) const
    {
        ProcessSupervisor::Options result;
        result.executable = testing::standInProvider();
        result.arguments = std::move(arguments);
        result.initialBackoff = 50ms;
        result.maximumBackoff = 200ms;
        result.stopTimeout = 2s;
        return result;
    }

    static bool isAnswering() { return probeProviderSocket(cameraExtensionSocket()).has_value(); }

    // Also runs after a failed ASSERT has left a test early, so a provider still supervised at
    // that point is stopped here.
    void TearDown() override
    {
        supervisor.stop();
        EXPECT_TRUE(eventually([] { return !isAnswering(); }));
    }

    testing::TemporaryDirectory directory;
    ProcessSupervisor supervisor;
};

TEST_F(ProcessSupervisorTest, RunsTheProgramInItsOwnGroupAndStopsIt)
{
    std::string error;
    ASSERT_TRUE(supervisor.start(options(), &error)) << error;
    ASSERT_TRUE(eventually(isAnswering));
    const auto status = supervisor.status();
    ASSERT_TRUE(status.pid);
    EXPECT_TRUE(status.isSupervising);
    // A group id equal to the pid makes the program the leader of its own group; a signal sent to
    // the test's group does not reach it.
    EXPECT_EQ(::getpgid(*status.pid), *status.pid);
    EXPECT_NE(::getpgid(*status.pid), ::getpgrp());
    EXPECT_EQ(probeProviderSocket(cameraExtensionSocket())->pid, *status.pid);

    // A second start while supervising is refused.
    EXPECT_FALSE(supervisor.start(options(), &error));

    supervisor.stop();
    EXPECT_FALSE(supervisor.status().isSupervising);
    EXPECT_FALSE(testing::isProcessAlive(*status.pid));
    EXPECT_FALSE(isAnswering());
}

TEST_F(ProcessSupervisorTest, StartsACrashedProgramAgain)
{
    const auto marker = directory.path() / "crashed-once";
    std::string error;
    // The first run creates the marker and kills itself; the second finds the marker and serves.
    // That gives two launches but only one exit.
    ASSERT_TRUE(supervisor.start(options({"--crash-first-run", marker.string()}), &error)) << error;
    ASSERT_TRUE(eventually(isAnswering));
    const auto status = supervisor.status();
    EXPECT_TRUE(status.isSupervising);
    EXPECT_EQ(status.launchCount, 2);
    EXPECT_EQ(status.exitCount, 1);
    ASSERT_TRUE(status.lastWaitStatus);
    EXPECT_TRUE(WIFSIGNALED(*status.lastWaitStatus));
}

TEST_F(ProcessSupervisorTest, KeepsRestartingAProgramThatKeepsFailing)
{
    std::string error;
    ASSERT_TRUE(supervisor.start(options({"--exit-at-once", "3"}), &error)) << error;
    // The count can pass 4 between two polls, so the condition is a lower bound.
    ASSERT_TRUE(eventually([&] { return supervisor.status().launchCount >= 4; }));
    const auto status = supervisor.status();
    EXPECT_TRUE(status.isSupervising);
    ASSERT_TRUE(status.lastWaitStatus);
    EXPECT_EQ(describeWaitStatus(*status.lastWaitStatus), "exit status 3");
}

TEST_F(ProcessSupervisorTest, AProgramThatEndsCleanlyIsNotStartedAgain)
{
    std::string error;
    ASSERT_TRUE(supervisor.start(options({"--exit-at-once", "0"}), &error)) << error;
    ASSERT_TRUE(eventually([&] { return !supervisor.status().isSupervising; }));
    // The pause is longer than the maximum backoff of 200 ms, so a restart still pending would
    // show up as a second launch.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(supervisor.status().launchCount, 1);
    // It can be started again afterwards.
    ASSERT_TRUE(supervisor.start(options(), &error)) << error;
    EXPECT_TRUE(eventually(isAnswering));
}

TEST_F(ProcessSupervisorTest, AProgramThatIgnoresTerminationIsKilled)
{
    auto stubborn = options({"--ignore-term"});
    stubborn.stopTimeout = 200ms;
    std::string error;
    ASSERT_TRUE(supervisor.start(stubborn, &error)) << error;
    ASSERT_TRUE(eventually(isAnswering));
    const pid_t pid = *supervisor.status().pid;
    supervisor.stop();
    EXPECT_FALSE(testing::isProcessAlive(pid));
}

TEST_F(ProcessSupervisorTest, AProgramThatCannotStartFailsAtOnce)
{
    auto missing = options();
    missing.executable = directory.path() / "no such program";
    std::string error;
    EXPECT_FALSE(supervisor.start(missing, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(supervisor.status().isSupervising);
}

TEST_F(ProcessSupervisorTest, DestroyingTheSupervisorLeavesTheProgramRunning)
{
    pid_t pid = 0;
    {
        ProcessSupervisor shortLived;
        std::string error;
        ASSERT_TRUE(shortLived.start(options(), &error)) << error;
        ASSERT_TRUE(eventually(isAnswering));
        pid = *shortLived.status().pid;
    }
    EXPECT_TRUE(testing::isProcessAlive(pid));
    EXPECT_TRUE(isAnswering());
    ::kill(pid, SIGTERM);
    int status = 0;
    // The program is still a child of the test process, so the test must collect it. Getting the
    // pid back also shows that the destroyed supervisor had not reaped it.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

} // namespace
} // namespace orvello::sysext
