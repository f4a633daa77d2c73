/*
 * Installs, crashes and uninstalls the camera extension as a real process. A global environment
 * points the runtime directory and config home at a temporary tree, and the fixture builds the
 * application's manager on the platform's default configuration. A test calls activate or
 * deactivate, turns the run loop until the request has an outcome, then checks the result from
 * outside: who answers on the provider socket, and what the autostart entry holds. The tests share
 * those directories, so the fixture's teardown uninstalls and ends a process that still answers
 * before the next test begins.
 */
#include "ExecLineParsers.h"
#include "dispatch/MainQueue.h"
#include "foundation/Bundle.h"
#include "link/ExtensionManager.h"
#include "link/ExtensionSinkConnector.h"
#include "sysext/AutostartEntry.h"
#include "sysext/LoginItemService.h"
#include "sysext/ProcessControl.h"
#include "sysext/ProviderSocketProbe.h"
#include "sysext/UserServiceExtensionManager.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <thread>

namespace orvello {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIdentifier = "io.orvello.MiranoApp.Extension";

// The runtime directory and config home of this test process and of the
// extension it starts; set before any thread runs.
class PrivateSessionEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and holds the real path afterwards.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvello-e2e-sysext-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set after the assertion, which leaves SetUp on failure, so TearDown is not handed the
        // unexpanded pattern.
        root_ = pattern;
        std::filesystem::create_directories(root_ / "runtime");
        // A runtime directory must belong to its user alone (mode 0700); create_directories would
        // leave whatever the umask allows.
        std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(root_ / "config");
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override
    {
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }

private:
    std::filesystem::path root_;
};

// GoogleTest owns the environment from here on and deletes it itself. Registering during static
// initialization puts it in place before the tests run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateSessionEnvironment);

// Asks the socket afresh on each call, so two calls can name different processes, as after a
// restart; empty means that nobody answered.
std::optional<sysext::ProviderPeer> answeringPeer()
{
    return sysext::probeProviderSocket(*sysext::providerSocketPath(kIdentifier));
}

// Tests the condition before the deadline, so it runs at least once even with a zero timeout. It
// sleeps between tries and does not turn the run loop, which suits conditions that another process
// fulfils.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// "Register camera" as the settings window does it: the application's
// manager on the platform's default configuration, which finds the camera
// extension in libexec/orvello/ of this build tree.
class ExtensionInstallationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto configuration = sysext::UserServiceExtensionManager::defaultConfiguration();
        // Fatal, because front() on an empty list would be undefined.
        ASSERT_EQ(configuration.extensions.size(), 1u);
        ASSERT_EQ(configuration.extensions.front().identifier, kIdentifier);
        extension_ = configuration.extensions.front().executable;
        // Skipping leaves SetUp with manager_ and platform_ still null; TearDown runs all the same
        // and therefore checks manager_ first.
        if (!std::filesystem::exists(extension_)) {
            GTEST_SKIP() << "the camera extension is not built: " << extension_;
        }
        // The administrator step (pkexec) has tests of its own; here, on a
        // machine with the v4l2loopback module, it would open a dialog.
        ASSERT_TRUE(configuration.loopbackProvisioner);
        // The default configuration is const, so the step is taken out of a copy.
        auto withoutAdministratorStep = configuration;
        withoutAdministratorStep.loopbackProvisioner.reset();
        platform_ = std::make_unique<sysext::UserServiceExtensionManager>(withoutAdministratorStep);
        manager_ = std::make_unique<ExtensionManager>(*platform_);
    }

    void TearDown() override
    {
        if (manager_ && manager_->isInstalled) {
            manager_->deactivate();
            waitForOutcome();
        }
        // The manager was built on *platform_, so it goes first.
        manager_.reset();
        platform_.reset();
        // A survivor, for example after a failed assertion, would answer the next test's probes in
        // place of its own camera.
        if (const auto peer = answeringPeer()) {
            sysext::terminateProcess(peer->pid, 3s);
        }
    }

    // Turns the run loop instead of sleeping, so that work queued to this thread can finish the
    // request. True means that the request has ended, not that it succeeded; callers check the
    // message or isInstalled next.
    bool waitForOutcome()
    {
        return dispatch::RunLoop::runUntil([&] { return !manager_->isRequestPending; }, 20s);
    }

    std::filesystem::path extension_;
    std::unique_ptr<sysext::UserServiceExtensionManager> platform_;
    std::unique_ptr<ExtensionManager> manager_;
};

TEST_F(ExtensionInstallationTest, RegisteringStartsTheCameraAndUninstallingRemovesIt)
{
    manager_->activate();
    EXPECT_EQ(manager_->statusMessage.get(), QStringLiteral("Requesting installation..."));
    ASSERT_TRUE(waitForOutcome());
    ASSERT_EQ(manager_->statusMessage.get(),
              QStringLiteral("Virtual camera activated successfully."));
    EXPECT_TRUE(manager_->isInstalled);

    const auto peer = answeringPeer();
    ASSERT_TRUE(peer);
    // canonical() resolves symbolic links, so a build tree reached through a link still compares
    // equal.
    EXPECT_EQ(peer->executable, std::filesystem::canonical(extension_));

    // The application's sink connector finds the virtual camera it serves.
    {
        ExtensionSinkConnector connector;
        ASSERT_TRUE(connector.connect("Orvello Camera"));
        connector.disconnect();
    }

    // It comes back at the next login.
    const sysext::AutostartEntry entry(std::getenv("XDG_CONFIG_HOME"), kIdentifier);
    // Read back from disk and split into arguments: the command must be the executable's path
    // alone, with no options.
    const auto keys = entry.read();
    ASSERT_TRUE(keys);
    EXPECT_EQ(sysext::testing::parseDesktopExec(keys->at("Exec")),
              std::vector<std::string>{std::filesystem::canonical(extension_).string()});

    manager_->deactivate();
    EXPECT_EQ(manager_->statusMessage.get(), QStringLiteral("Requesting uninstallation..."));
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(manager_->statusMessage.get(),
              QStringLiteral("Virtual camera uninstalled successfully."));
    EXPECT_FALSE(manager_->isInstalled);
    EXPECT_FALSE(answeringPeer());
    EXPECT_FALSE(entry.exists());
}

TEST_F(ExtensionInstallationTest, ACrashedCameraExtensionComesBack)
{
    manager_->activate();
    ASSERT_TRUE(waitForOutcome());
    ASSERT_TRUE(manager_->isInstalled) << manager_->statusMessage.get().toStdString();
    const auto first = answeringPeer();
    ASSERT_TRUE(first);

    ::kill(first->pid, SIGKILL);
    // An answer alone would not prove a restart; the pid must differ from that of the killed
    // process.
    ASSERT_TRUE(eventually([&] {
        const auto peer = answeringPeer();
        return peer && peer->pid != first->pid;
    }));
    ExtensionSinkConnector connector;
    // Retried, since a process that answers the probe need not have its camera ready to connect
    // yet.
    EXPECT_TRUE(eventually([&] { return connector.connect("Orvello Camera"); }));
    connector.disconnect();
}

TEST_F(ExtensionInstallationTest, RegisteringTwiceWhileRunningKeepsTheRunningCamera)
{
    manager_->activate();
    ASSERT_TRUE(waitForOutcome());
    const auto first = answeringPeer();
    ASSERT_TRUE(first);
    manager_->activate();
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(manager_->statusMessage.get(),
              QStringLiteral("Virtual camera activated successfully."));
    ASSERT_TRUE(answeringPeer());
    // The same pid shows that the second activation reported success without replacing the
    // process.
    EXPECT_EQ(answeringPeer()->pid, first->pid);
}

// "Launch at login" starts bin/orvello of the tree this program belongs to:
// the build tree here, the installed tree when the package check runs this
// program from an installation's bin/.
TEST(LoginItemTest, StartsThisTreesApplication)
{
    const auto application = Bundle::installPrefix() / "bin" / "orvello";
    if (!std::filesystem::exists(application)) {
        GTEST_SKIP() << "the application is not built: " << application;
    }
    const auto service = sysext::LoginItemService::mainAppService();
    EXPECT_EQ(service.entryPath(), std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) /
                                       "autostart" / "io.orvello.MiranoApp.desktop");
    std::string error;
    ASSERT_TRUE(service.registerService(&error)) << error;
    EXPECT_EQ(service.status(), sysext::LoginItemService::Status::enabled);
    // Read through a separate AutostartEntry, so the check rests on the file and not on the
    // service's own word.
    const auto keys =
        sysext::AutostartEntry(std::getenv("XDG_CONFIG_HOME"), "io.orvello.MiranoApp").read();
    ASSERT_TRUE(keys);
    EXPECT_EQ(sysext::testing::parseDesktopExec(keys->at("Exec")),
              std::vector<std::string>{application.string()});
    ASSERT_TRUE(service.unregisterService(&error)) << error;
    EXPECT_EQ(service.status(), sysext::LoginItemService::Status::notRegistered);
}

} // namespace
} // namespace orvello
