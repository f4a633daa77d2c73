#include "CoreApplication.h"
#include "RecordingDelegate.h"
#include "SysextTestSupport.h"
#include "sysext/AutostartEntry.h"
#include "sysext/ProcessControl.h"
#include "sysext/ProviderSocketProbe.h"
#include "sysext/ServiceFileFormat.h"
#include "sysext/UserServiceExtensionManager.h"

#include <QCoreApplication>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace orvello::sysext {
namespace {

using namespace std::chrono_literals;
using testing::cameraExtensionSocket;
using testing::eventually;
using testing::RecordingDelegate;
using testing::runRequest;
using Event = RecordingDelegate::Event;
using Code = SystemExtensionError::Code;

constexpr const char* kIdentifier = "io.orvello.MiranoApp.Extension";
constexpr const char* kUnitName = "io.orvello.MiranoApp.Extension.service";

std::optional<std::filesystem::path> findProgram(const std::string& name)
{
    for (const char* directory : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const auto path = std::filesystem::path(directory) / name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

// A process the test started; ended and collected at the end.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept
    {
        end();
        pid_ = std::exchange(other.pid_, 0);
        return *this;
    }
    ~ChildProcess() { end(); }
    pid_t pid() const { return pid_; }

    void end()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            if (!waitForChild(pid_, -1, 5s, &status)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = 0;
        }
    }

private:
    pid_t pid_ = 0;
};

// A private session bus (dbus-daemon) with the fake systemd user manager on
// it, both in a folder of their own.
class FakeUserManager {
public:
    bool start(const std::filesystem::path& directory, const std::filesystem::path& configHome,
               bool withSystemd, std::string* why)
    {
        const auto daemon = findProgram("dbus-daemon");
        if (!daemon) {
            *why = "no dbus-daemon";
            return false;
        }
        const auto socket = directory / "bus";
        address_ = "unix:path=" + socket.string();
        const auto config = directory / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>"
            << address_
            << "</listen>\n  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
               "  </policy>\n</busconfig>\n";
        std::string error;
        const auto busPid = spawnInOwnProcessGroup(
            *daemon, {"--config-file=" + config.string(), "--nofork"}, &error);
        if (!busPid) {
            *why = "dbus-daemon does not start: " + error;
            return false;
        }
        bus_ = ChildProcess(*busPid);
        if (!eventually([&] { return std::filesystem::exists(socket); }, 10s)) {
            *why = "dbus-daemon does not listen";
            return false;
        }
        if (!withSystemd) {
            return true;
        }
        log_ = directory / "systemd.log";
        const auto fakePid = spawnInOwnProcessGroup(
            ORVELLO_FAKE_SYSTEMD_PATH,
            {"--address", address_, "--config-home", configHome.string(), "--log", log_.string()},
            &error);
        if (!fakePid) {
            *why = "the fake user manager does not start: " + error;
            return false;
        }
        manager_ = ChildProcess(*fakePid);
        if (!eventually([&] { return calls().count("ready") == 1; }, 10s)) {
            *why = "the fake user manager does not get on the bus";
            return false;
        }
        return true;
    }

    const std::string& address() const { return address_; }

    // The calls the manager has heard, in order, one per line.
    std::string callLog() const
    {
        std::ifstream file(log_);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    std::multiset<std::string> calls() const
    {
        std::multiset<std::string> result;
        std::istringstream lines(callLog());
        for (std::string line; std::getline(lines, line);) {
            result.insert(line);
        }
        return result;
    }

    void stop()
    {
        manager_.end();
        bus_.end();
    }

private:
    std::string address_;
    std::filesystem::path log_;
    ChildProcess bus_;
    ChildProcess manager_;
};

std::optional<ProviderPeer> answeringPeer()
{
    return probeProviderSocket(cameraExtensionSocket());
}

// The systemd path against a fake user manager on a private session bus.
class SystemdExtensionManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Qt D-Bus wants an application object, as it has in the app.
        orvello::testing::ensureCoreApplication("orvello_sysext_tests");
    }

    void SetUp() override
    {
        if (!findProgram("dbus-daemon")) {
            GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus-daemon)";
        }
        std::string why;
        ASSERT_TRUE(userManager.start(directory.path(), configHome, withSystemd(), &why)) << why;
    }

    void TearDown() override
    {
        userManager.stop();
        if (const auto peer = answeringPeer()) {
            terminateProcess(peer->pid, 2s);
        }
    }

    virtual bool withSystemd() const { return true; }

    UserServiceExtensionManager::Configuration
    configuration(const std::filesystem::path& executable,
                  std::vector<std::string> arguments = {}) const
    {
        UserServiceExtensionManager::Configuration result;
        result.extensions = {
            {kIdentifier, executable, std::move(arguments), "Orvello Camera Extension"}};
        result.shortVersion = "0.1.0";
        result.buildVersion = "7";
        result.configHome = configHome;
        result.serviceManager = UserServiceExtensionManager::ServiceManager::Automatic;
        result.sessionBusAddress = userManager.address();
        result.answerTimeout = 5s;
        result.stopTimeout = 2s;
        return result;
    }

    std::filesystem::path unitFile() const { return configHome / "systemd" / "user" / kUnitName; }

    const Event* activate(UserServiceExtensionManager& manager)
    {
        return runRequest(
            manager, delegate,
            SystemExtensionRequest::activationRequest(kIdentifier, dispatch::mainQueue()));
    }
    const Event* deactivate(UserServiceExtensionManager& manager)
    {
        return runRequest(
            manager, delegate,
            SystemExtensionRequest::deactivationRequest(kIdentifier, dispatch::mainQueue()));
    }

    testing::TemporaryDirectory directory;
    std::filesystem::path configHome = directory.path() / "config";
    FakeUserManager userManager;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(SystemdExtensionManagerTest, ActivationInstallsEnablesAndStartsTheUnit)
{
    // systemd itself starts the program from the unit's ExecStart line, so
    // the path arrives only if the line is quoted right.
    const auto executable =
        directory.path() / "Orvello \"nightly\" $HOME 50% \\ build" / "orvello-camera-extension";
    testing::copyStandIn(executable);
    UserServiceExtensionManager manager(configuration(executable, {"--identifier", kIdentifier}));

    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Finished) << outcome->error.localizedDescription << "\n"
                                                    << userManager.callLog();
    EXPECT_EQ(outcome->result, RequestResult::Completed);

    const auto peer = answeringPeer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->executable, std::filesystem::canonical(executable));

    const auto service = readKeyFileGroup(unitFile(), "Service");
    ASSERT_TRUE(service);
    EXPECT_EQ(testing::parseSystemdExec(service->at("ExecStart")),
              (std::vector<std::string>{std::filesystem::canonical(executable).string(),
                                        "--identifier", kIdentifier}));
    EXPECT_EQ(service->at("Restart"), "on-failure");
    EXPECT_EQ(readKeyFileGroup(unitFile(), "Install")->at("WantedBy"), "default.target");
    // Skipped, not failed, at a login after the program was removed. The
    // path stands there unquoted; systemd expands specifiers in it, so its
    // '%' is doubled.
    std::string condition;
    for (const char c : std::filesystem::canonical(executable).string()) {
        condition += c == '%' ? std::string("%%") : std::string(1, c);
    }
    EXPECT_EQ(readKeyFileGroup(unitFile(), "Unit")->at("ConditionFileIsExecutable"), condition);
    // The unit is read, enabled and started, in that order; no autostart
    // entry is written beside it.
    const std::string log = userManager.callLog();
    const auto reload = log.find("Reload");
    const auto enable = log.find(std::string("EnableUnitFiles ") + kUnitName);
    const auto start = log.find(std::string("StartUnit ") + kUnitName);
    ASSERT_NE(reload, std::string::npos) << log;
    ASSERT_NE(enable, std::string::npos) << log;
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_LT(reload, enable);
    EXPECT_LT(enable, start);
    EXPECT_FALSE(AutostartEntry(configHome, kIdentifier).exists());

    outcome = deactivate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Finished) << outcome->error.localizedDescription;
    EXPECT_FALSE(answeringPeer());
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    const auto calls = userManager.calls();
    EXPECT_EQ(calls.count(std::string("StopUnit ") + kUnitName), 1u) << userManager.callLog();
    EXPECT_EQ(calls.count(std::string("DisableUnitFiles ") + kUnitName), 1u)
        << userManager.callLog();
}

TEST_F(SystemdExtensionManagerTest, AUnitThatFailsToStartFailsTheActivation)
{
    UserServiceExtensionManager manager(
        configuration(testing::standInProvider(), {"--exit-at-once", "3"}));
    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Failed);
    EXPECT_EQ(outcome->error.code, Code::StartFailed);
    EXPECT_EQ(outcome->error.localizedDescription,
              "The camera extension's service failed to start (exit-code, exit status 3).");
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    EXPECT_FALSE(answeringPeer());
}

TEST_F(SystemdExtensionManagerTest, AnotherBuildInTheUnitIsStoppedBeforeTheNewOneStarts)
{
    const auto oldBuild = directory.path() / "old" / "orvello-camera-extension";
    testing::copyStandIn(oldBuild);
    UserServiceExtensionManager oldManager(configuration(oldBuild));
    ASSERT_EQ(activate(oldManager)->kind, Event::Kind::Finished) << userManager.callLog();
    const auto oldPeer = answeringPeer();
    ASSERT_TRUE(oldPeer);
    delegate->events.clear();

    UserServiceExtensionManager newManager(configuration(testing::standInProvider()));
    const Event* outcome = activate(newManager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Finished) << outcome->error.localizedDescription;
    ASSERT_EQ(delegate->events.front().kind, Event::Kind::Replacement);
    EXPECT_EQ(delegate->events.front().existing.executable, std::filesystem::canonical(oldBuild));
    const auto peer = answeringPeer();
    ASSERT_TRUE(peer);
    EXPECT_NE(peer->pid, oldPeer->pid);
    EXPECT_EQ(peer->executable, std::filesystem::canonical(testing::standInProvider()));
    EXPECT_EQ(deactivate(newManager)->kind, Event::Kind::Finished);
}

// A session bus without a user manager on it: the supervised path.
class SessionBusWithoutSystemdTest : public SystemdExtensionManagerTest {
protected:
    bool withSystemd() const override { return false; }
};

TEST_F(SessionBusWithoutSystemdTest, WithoutAUserManagerTheExtensionIsSupervised)
{
    UserServiceExtensionManager manager(configuration(testing::standInProvider()));
    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Finished) << outcome->error.localizedDescription;
    EXPECT_TRUE(answeringPeer());
    EXPECT_TRUE(AutostartEntry(configHome, kIdentifier).exists());
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    EXPECT_EQ(deactivate(manager)->kind, Event::Kind::Finished);
    EXPECT_FALSE(answeringPeer());
}

TEST_F(SessionBusWithoutSystemdTest, AskingForSystemdWithoutAUserManagerFails)
{
    auto systemdOnly = configuration(testing::standInProvider());
    systemdOnly.serviceManager = UserServiceExtensionManager::ServiceManager::Systemd;
    UserServiceExtensionManager manager(systemdOnly);
    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Failed);
    EXPECT_EQ(outcome->error.code, Code::ServiceManagerFailed);
}

} // namespace
} // namespace orvello::sysext
