#include "RecordingDelegate.h"
#include "SysextTestSupport.h"
#include "sysext/AutostartEntry.h"
#include "sysext/ProcessControl.h"
#include "sysext/ProviderSocketProbe.h"
#include "sysext/UserServiceExtensionManager.h"
#include "sysext/XdgDirectories.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <signal.h>
#include <sys/wait.h>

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

// The baseline is version 0.1.0, build 7. Tests that need an older or different installation
// change single fields of the returned copy.
UserServiceExtensionManager::Configuration
supervisedConfiguration(const std::filesystem::path& executable,
                        std::vector<std::string> arguments = {})
{
    UserServiceExtensionManager::Configuration configuration;
    configuration.extensions = {
        {kIdentifier, executable, std::move(arguments), "Orvello Camera Extension"}};
    configuration.shortVersion = "0.1.0";
    configuration.buildVersion = "7";
    configuration.serviceManager = UserServiceExtensionManager::ServiceManager::Supervised;
    configuration.answerTimeout = 5s;
    configuration.stopTimeout = 2s;
    configuration.initialRestartBackoff = 50ms;
    configuration.maximumRestartBackoff = 200ms;
    return configuration;
}

// Connects anew at each call, so two calls can see two different processes. Empty when nothing
// answers.
std::optional<ProviderPeer> answeringPeer()
{
    return probeProviderSocket(cameraExtensionSocket());
}

// The camera extension as a supervised process, for real: the stand-in
// provider started in this test's runtime directory, its autostart entry in
// this test's config home.
class SupervisedExtensionManagerTest : public ::testing::Test {
protected:
    // The managers were locals of the test body and are destroyed by now. The process is therefore
    // found through the socket, which works whoever started it.
    void TearDown() override
    {
        // Whatever a test left running or installed goes.
        if (const auto peer = answeringPeer()) {
            terminateProcess(peer->pid, 2s);
        }
        std::string ignored;
        // The result is dropped because many tests have already removed the entry or never had
        // one.
        entry().remove(&ignored);
    }

    // The dereference requires that a config home is found.
    static AutostartEntry entry() { return AutostartEntry(*xdgConfigHome(), kIdentifier); }

    // The result is null when there is no outcome within the default 20 seconds. Otherwise it
    // points into the delegate's list, so it must be read before the next request or a clear()
    // changes that list.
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
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(SupervisedExtensionManagerTest, ActivationStartsTheExtensionAndDeactivationRemovesIt)
{
    // A path that needs quoting in the autostart entry.
    const auto executable = directory.path() / "My \"Builds\" $1 100%" / "orvello-camera-extension";
    testing::copyStandIn(executable);
    UserServiceExtensionManager manager(
        supervisedConfiguration(executable, {"--identifier", kIdentifier}));

    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Finished) << outcome->error.localizedDescription;
    EXPECT_EQ(outcome->result, RequestResult::Completed);
    EXPECT_TRUE(outcome->isOnMainThread);

    const auto peer = answeringPeer();
    ASSERT_TRUE(peer);
    // The peer reports the resolved path of its program, so the expected path is resolved too; a
    // symbolic link in the temporary directory would otherwise break the comparison.
    EXPECT_EQ(peer->executable, std::filesystem::canonical(executable));
    EXPECT_NE(::getpgid(peer->pid), ::getpgrp());

    const auto keys = entry().read();
    ASSERT_TRUE(keys);
    // The line is parsed and not compared as text, so this test depends on what the session would
    // start and not on how the path is quoted.
    EXPECT_EQ(testing::parseDesktopExec(keys->at("Exec")),
              (std::vector<std::string>{std::filesystem::canonical(executable).string(),
                                        "--identifier", kIdentifier}));
    EXPECT_EQ(keys->at("NoDisplay"), "true");

    outcome = deactivate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Finished) << outcome->error.localizedDescription;
    EXPECT_EQ(outcome->result, RequestResult::Completed);
    // Deactivation has to undo three separate things: the answering socket, the process itself,
    // and the entry that would start it at the next login.
    EXPECT_FALSE(answeringPeer());
    EXPECT_FALSE(testing::isProcessAlive(peer->pid));
    EXPECT_FALSE(entry().exists());
}

TEST_F(SupervisedExtensionManagerTest, ACrashedExtensionIsStartedAgain)
{
    UserServiceExtensionManager manager(supervisedConfiguration(testing::standInProvider()));
    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome && outcome->kind == Event::Kind::Finished);
    const auto first = answeringPeer();
    ASSERT_TRUE(first);
    ::kill(first->pid, SIGKILL);
    // Between the kill and the restart nothing answers, so an empty probe means waiting on. The
    // pid must differ as well, since only a new process proves the restart.
    EXPECT_TRUE(eventually([&] {
        const auto peer = answeringPeer();
        return peer && peer->pid != first->pid;
    }));
    outcome = deactivate(manager);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Event::Kind::Finished);
}

struct ReplacementCase {
    const char* name;
    ReplacementAction answer;
};

// Test names in CTest show the case, not its bytes.
void PrintTo(const ReplacementCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class SupervisedReplacementTest : public SupervisedExtensionManagerTest,
                                  public ::testing::WithParamInterface<ReplacementCase> {};

// A build installed from another path (an older copy of the application)
// is replaced only when the delegate says so.
TEST_P(SupervisedReplacementTest, AnotherBuildIsReplacedOnlyWhenTheDelegateSaysSo)
{
    // Both copies are the same program, so the builds differ only in their path and in the version
    // set below.
    const auto oldBuild = directory.path() / "old" / "orvello-camera-extension";
    const auto newBuild = directory.path() / "new" / "orvello-camera-extension";
    testing::copyStandIn(oldBuild);
    testing::copyStandIn(newBuild);
    auto oldConfiguration = supervisedConfiguration(oldBuild);
    oldConfiguration.shortVersion = "0.0.9";
    // This manager is still alive when the new one takes over. A replacement therefore has to hold
    // although the first manager started the old process and restarts it when it crashes.
    UserServiceExtensionManager oldManager(oldConfiguration);
    const Event* outcome = activate(oldManager);
    ASSERT_TRUE(outcome && outcome->kind == Event::Kind::Finished);
    const auto oldPeer = answeringPeer();
    ASSERT_TRUE(oldPeer);
    // Leaves only the events of the second activation, so the question is at the front. The
    // earlier outcome pointer is invalid from here until it is assigned again.
    delegate->events.clear();

    delegate->replacementAnswer = GetParam().answer;
    UserServiceExtensionManager newManager(supervisedConfiguration(newBuild));
    outcome = activate(newManager);
    ASSERT_TRUE(outcome);
    // At least the question and the outcome must be there.
    ASSERT_GE(delegate->events.size(), 2u);
    const Event& question = delegate->events.front();
    ASSERT_EQ(question.kind, Event::Kind::Replacement);
    EXPECT_TRUE(question.isOnMainThread);
    EXPECT_EQ(question.existing.executable, std::filesystem::canonical(oldBuild));
    EXPECT_EQ(question.replacement.executable, std::filesystem::canonical(newBuild));
    EXPECT_EQ(question.replacement.bundleShortVersion, "0.1.0");
    EXPECT_EQ(question.replacement.bundleIdentifier, kIdentifier);

    const auto peer = answeringPeer();
    ASSERT_TRUE(peer);
    if (GetParam().answer == ReplacementAction::Replace) {
        ASSERT_EQ(outcome->kind, Event::Kind::Finished) << outcome->error.localizedDescription;
        EXPECT_EQ(peer->executable, std::filesystem::canonical(newBuild));
        EXPECT_FALSE(testing::isProcessAlive(oldPeer->pid));
        const auto keys = entry().read();
        ASSERT_TRUE(keys);
        // This configuration passes no arguments, so the parsed line is the program alone.
        EXPECT_EQ(testing::parseDesktopExec(keys->at("Exec")),
                  std::vector<std::string>{std::filesystem::canonical(newBuild).string()});
    } else {
        ASSERT_EQ(outcome->kind, Event::Kind::Failed);
        EXPECT_EQ(outcome->error.code, Code::RequestCanceled);
        // The same pid shows that the old process was left alone, not stopped and started again.
        EXPECT_EQ(peer->pid, oldPeer->pid);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, SupervisedReplacementTest,
                         ::testing::Values(ReplacementCase{"Replace", ReplacementAction::Replace},
                                           ReplacementCase{"Cancel", ReplacementAction::Cancel}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(SupervisedExtensionManagerTest, ANewVersionAtTheSamePathIsAQuestionToo)
{
    // The path stays the same and only the build number goes from 6 to 7, so comparing paths alone
    // would miss the change.
    const auto executable = directory.path() / "orvello-camera-extension";
    testing::copyStandIn(executable);
    auto previous = supervisedConfiguration(executable);
    previous.buildVersion = "6";
    UserServiceExtensionManager previousManager(previous);
    ASSERT_EQ(activate(previousManager)->kind, Event::Kind::Finished);
    delegate->events.clear();

    UserServiceExtensionManager manager(supervisedConfiguration(executable));
    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Event::Kind::Finished) << outcome->error.localizedDescription;
    ASSERT_EQ(delegate->events.front().kind, Event::Kind::Replacement);
    // The second manager is configured with build 7 only, so the 6 has to come from what the first
    // activation left behind.
    EXPECT_EQ(delegate->events.front().existing.bundleVersion, "6");
    EXPECT_EQ(delegate->events.front().replacement.bundleVersion, "7");
    const auto keys = entry().read();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->at("X-Orvello-Build"), "7");
}

TEST_F(SupervisedExtensionManagerTest, TheSameBuildIsNotAQuestion)
{
    UserServiceExtensionManager manager(supervisedConfiguration(testing::standInProvider()));
    ASSERT_EQ(activate(manager)->kind, Event::Kind::Finished);
    const auto first = answeringPeer();
    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Event::Kind::Finished);
    // The list was not cleared in between, so this covers both activations.
    for (const auto& event : delegate->events) {
        EXPECT_NE(event.kind, Event::Kind::Replacement);
    }
    ASSERT_TRUE(answeringPeer());
    // An unchanged pid means that activating the installed build again did not restart it.
    EXPECT_EQ(answeringPeer()->pid, first->pid);
    EXPECT_EQ(deactivate(manager)->kind, Event::Kind::Finished);
}

struct FailureCase {
    const char* name;
    std::vector<std::string> arguments;
    bool isExecutableMissing;
    Code code;
    // A part of the message that must appear; the rest of the wording is left open.
    std::string descriptionPart;
};

// Test names in CTest show the case, not its bytes.
void PrintTo(const FailureCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class SupervisedFailureTest : public SupervisedExtensionManagerTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SupervisedFailureTest, AFailedStartSaysWhatWentWrongAndLeavesNothingBehind)
{
    const FailureCase& failure = GetParam();
    const auto executable = failure.isExecutableMissing
                                ? directory.path() / "gone" / "orvello-camera-extension"
                                : testing::standInProvider();
    auto configuration = supervisedConfiguration(executable, failure.arguments);
    // Keeps the case that never answers short. The message speaks of whole seconds, so 600 ms is
    // expected to read as 1 second.
    configuration.answerTimeout = 600ms;
    UserServiceExtensionManager manager(configuration);

    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Failed);
    EXPECT_EQ(outcome->error.code, failure.code);
    EXPECT_NE(outcome->error.localizedDescription.find(failure.descriptionPart), std::string::npos)
        << outcome->error.localizedDescription;
    EXPECT_FALSE(answeringPeer());
    // An entry left after a failed start would try the broken extension again at the next login.
    EXPECT_FALSE(entry().exists());
}

// Three stages of a start fail in turn: the program is not there, it exits before it serves, or it
// keeps running without a socket until the answer timeout passes.
INSTANTIATE_TEST_SUITE_P(
    Failures, SupervisedFailureTest,
    ::testing::Values(
        FailureCase{
            "MissingExecutable", {}, true, Code::ExtensionMissing, "gone/orvello-camera-extension"},
        FailureCase{"ExitsAtOnce",
                    {"--exit-at-once", "3"},
                    false,
                    Code::StartFailed,
                    "exited right after it started (exit status 3)"},
        FailureCase{"NeverAnswers",
                    {"--no-bind"},
                    false,
                    Code::StartFailed,
                    "did not answer within 1 second"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(SupervisedExtensionManagerTest, AnUnknownIdentifierIsNotFound)
{
    UserServiceExtensionManager manager(supervisedConfiguration(testing::standInProvider()));
    // The identifier is not among the configured extensions, which gives ExtensionNotFound. A
    // configured extension whose program is gone gives ExtensionMissing instead.
    const Event* outcome = runRequest(
        manager, delegate,
        SystemExtensionRequest::activationRequest("io.orvello.Other", dispatch::mainQueue()));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Failed);
    EXPECT_EQ(outcome->error.code, Code::ExtensionNotFound);
}

TEST_F(SupervisedExtensionManagerTest, AnUnwritableConfigHomeFailsTheActivation)
{
    auto configuration = supervisedConfiguration(testing::standInProvider());
    // No folder can be created beneath a regular file, whatever rights the user has, so the
    // failure does not depend on permissions.
    configuration.configHome = directory.path() / "a-file";
    std::ofstream(configuration.configHome) << "x";
    UserServiceExtensionManager manager(configuration);
    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Event::Kind::Failed);
    EXPECT_EQ(outcome->error.code, Code::FileSystemFailed);
    EXPECT_NE(outcome->error.localizedDescription.find("autostart entry cannot be written"),
              std::string::npos);
    // A failed entry must not leave the extension running either.
    EXPECT_FALSE(answeringPeer());
}

TEST_F(SupervisedExtensionManagerTest, DeactivationStopsAnInstanceTheSessionStarted)
{
    // As the session starts it at login from the autostart entry: not a
    // child of the manager.
    std::string error;
    const auto pid = spawnInOwnProcessGroup(testing::standInProvider(), {}, &error);
    ASSERT_TRUE(pid) << error;
    // The socket has to answer first; otherwise the deactivation could run before there is an
    // instance to find.
    ASSERT_TRUE(eventually([] { return answeringPeer().has_value(); }));

    // This manager has activated nothing, so it holds no record of its own about the running
    // process.
    UserServiceExtensionManager manager(supervisedConfiguration(testing::standInProvider()));
    const Event* outcome = deactivate(manager);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Event::Kind::Finished);
    EXPECT_FALSE(answeringPeer());
    int status = 0;
    // The process is a child of the test, so the test collects it. The call returns only once the
    // process has ended.
    EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
}

// Deactivation may be repeated: with no process and no entry it still finishes as Completed.
TEST_F(SupervisedExtensionManagerTest, DeactivatingWhatIsNotInstalledCompletes)
{
    UserServiceExtensionManager manager(supervisedConfiguration(testing::standInProvider()));
    const Event* outcome = deactivate(manager);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Event::Kind::Finished);
    EXPECT_EQ(outcome->result, RequestResult::Completed);
}

TEST_F(SupervisedExtensionManagerTest, RequestsAreCarriedOutOneAtATimeInOrder)
{
    UserServiceExtensionManager manager(supervisedConfiguration(testing::standInProvider()));
    auto activation = SystemExtensionRequest::activationRequest(kIdentifier, dispatch::mainQueue());
    auto deactivation =
        SystemExtensionRequest::deactivationRequest(kIdentifier, dispatch::mainQueue());
    activation->setDelegate(delegate);
    deactivation->setDelegate(delegate);
    manager.submitRequest(activation);
    manager.submitRequest(deactivation);
    // Both requests are submitted before the main queue runs, so the second is already waiting
    // while the first is carried out.
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return delegate->outcomes() == 2; }, 20s));
    ASSERT_EQ(delegate->events.size(), 2u);
    EXPECT_EQ(delegate->events[0].kind, Event::Kind::Finished);
    EXPECT_EQ(delegate->events[1].kind, Event::Kind::Finished);
    // Both events say only Finished, so the order shows here: had the deactivation run first, the
    // activation would have left a process and an entry.
    EXPECT_FALSE(answeringPeer());
    EXPECT_FALSE(entry().exists());
}

// The administrator step, through its interface: a v4l2loopback device that
// needs approval.
class FakeLoopbackProvisioner final : public LoopbackDeviceProvisioner {
public:
    explicit FakeLoopbackProvisioner(bool isApproved, bool isModuleInstalled = true)
        : isApproved_(isApproved), isModuleInstalled_(isModuleInstalled)
    {
    }
    bool isAvailable() override { return isModuleInstalled_; }
    bool isDevicePresent() override { return false; }
    std::optional<std::string> whyCreationIsUnavailable() override { return unavailableReason; }
    bool createDevice(std::string* error) override
    {
        ++attempts;
        if (!isApproved_) {
            *error = "Administrator approval was refused.";
        }
        return isApproved_;
    }
    bool hasConfiguration() override { return isConfigured; }
    std::optional<std::string> whyRemovalIsUnavailable() override { return unavailableReason; }
    bool removeConfiguration(std::string* error) override
    {
        ++removals;
        if (!isApproved_) {
            *error = "Administrator approval to remove it was refused.";
            return false;
        }
        isConfigured = false;
        return true;
    }
    std::atomic<int> attempts{0};
    std::atomic<int> removals{0};
    std::atomic<bool> isConfigured{false};
    std::optional<std::string> unavailableReason; // set before the manager starts

private:
    bool isApproved_;
    bool isModuleInstalled_;
};

TEST_F(SupervisedExtensionManagerTest, AnAdministratorStepAsksForApprovalFirst)
{
    // Each round has its own provisioner and manager and deactivates at its end, so the refused
    // round starts with nothing running.
    for (const bool isApproved : {true, false}) {
        SCOPED_TRACE(isApproved ? "approved" : "refused");
        delegate->events.clear();
        auto provisioner = std::make_shared<FakeLoopbackProvisioner>(isApproved);
        auto configuration = supervisedConfiguration(testing::standInProvider());
        configuration.loopbackProvisioner = provisioner;
        UserServiceExtensionManager manager(configuration);
        const Event* outcome = activate(manager);
        ASSERT_TRUE(outcome);
        // Exactly the approval request and the outcome, in that order; no replacement is asked
        // about.
        ASSERT_EQ(delegate->events.size(), 2u);
        EXPECT_EQ(delegate->events[0].kind, Event::Kind::Approval);
        EXPECT_TRUE(delegate->events[0].isOnMainThread);
        EXPECT_EQ(provisioner->attempts, 1);
        if (isApproved) {
            EXPECT_EQ(outcome->kind, Event::Kind::Finished);
            EXPECT_TRUE(answeringPeer());
            EXPECT_EQ(deactivate(manager)->kind, Event::Kind::Finished);
        } else {
            ASSERT_EQ(outcome->kind, Event::Kind::Failed);
            EXPECT_EQ(outcome->error.code, Code::AuthorizationFailed);
            // The provisioner's own message has to reach the delegate unchanged.
            EXPECT_EQ(outcome->error.localizedDescription, "Administrator approval was refused.");
            // PipeWire still publishes the camera: the extension keeps running.
            EXPECT_TRUE(answeringPeer());
            EXPECT_EQ(deactivate(manager)->kind, Event::Kind::Finished);
            EXPECT_FALSE(answeringPeer());
        }
    }
}

TEST_F(SupervisedExtensionManagerTest, WithoutTheModuleTheAdministratorStepIsLeftOut)
{
    // Approval would be granted, so only the absent module can explain that no attempt is made.
    auto provisioner = std::make_shared<FakeLoopbackProvisioner>(true, false);
    auto configuration = supervisedConfiguration(testing::standInProvider());
    configuration.loopbackProvisioner = provisioner;
    UserServiceExtensionManager manager(configuration);
    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Event::Kind::Finished);
    ASSERT_EQ(delegate->events.size(), 1u); // no approval asked
    EXPECT_EQ(provisioner->attempts, 0);
    EXPECT_TRUE(answeringPeer());
    EXPECT_EQ(deactivate(manager)->kind, Event::Kind::Finished);
}

// A copy of Orvello whose helper the user's programs could replace: the
// step is not offered, the user reads why, the extension keeps running.
TEST_F(SupervisedExtensionManagerTest, AnAdministratorStepThatCannotBeTakenSaysWhyAndAsksNothing)
{
    auto provisioner = std::make_shared<FakeLoopbackProvisioner>(true);
    provisioner->unavailableReason = "The helper may be changed by users other than root.";
    auto configuration = supervisedConfiguration(testing::standInProvider());
    configuration.loopbackProvisioner = provisioner;
    UserServiceExtensionManager manager(configuration);
    const Event* outcome = activate(manager);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(delegate->events.size(), 1u); // no approval asked
    ASSERT_EQ(outcome->kind, Event::Kind::Failed);
    EXPECT_EQ(outcome->error.code, Code::AuthorizationFailed);
    EXPECT_EQ(outcome->error.localizedDescription, *provisioner->unavailableReason);
    EXPECT_EQ(provisioner->attempts, 0);
    EXPECT_TRUE(answeringPeer());
    EXPECT_EQ(deactivate(manager)->kind, Event::Kind::Finished);
}

// Uninstalling removes the module's configuration too, with approval; a
// refusal fails the request (the files stay) but the extension is gone.
TEST_F(SupervisedExtensionManagerTest, UninstallingRemovesTheDeviceConfigurationWithApproval)
{
    struct Case {
        const char* name;
        bool isConfigured;
        bool isApproved;
        std::optional<std::string> unavailableReason;
    };
    const std::vector<Case> cases = {
        {"no configuration", false, true, std::nullopt},
        {"approved", true, true, std::nullopt},
        {"refused", true, false, std::nullopt},
        {"not possible from this copy", true, true, "The helper belongs to user 1000."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto provisioner = std::make_shared<FakeLoopbackProvisioner>(testCase.isApproved, false);
        provisioner->isConfigured = testCase.isConfigured;
        provisioner->unavailableReason = testCase.unavailableReason;
        auto configuration = supervisedConfiguration(testing::standInProvider());
        configuration.loopbackProvisioner = provisioner;
        UserServiceExtensionManager manager(configuration);
        ASSERT_EQ(activate(manager)->kind, Event::Kind::Finished);
        delegate->events.clear();
        const Event* outcome = deactivate(manager);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(answeringPeer());
        const bool isAsked = testCase.isConfigured && !testCase.unavailableReason;
        EXPECT_EQ(provisioner->removals, isAsked ? 1 : 0);
        ASSERT_EQ(delegate->events.size(), isAsked ? 2u : 1u);
        if (isAsked) {
            EXPECT_EQ(delegate->events[0].kind, Event::Kind::Approval);
        }
        if (!testCase.isConfigured || (testCase.isApproved && !testCase.unavailableReason)) {
            EXPECT_EQ(outcome->kind, Event::Kind::Finished);
            EXPECT_FALSE(provisioner->isConfigured);
        } else {
            ASSERT_EQ(outcome->kind, Event::Kind::Failed);
            EXPECT_EQ(outcome->error.code, Code::AuthorizationFailed);
            EXPECT_EQ(outcome->error.localizedDescription,
                      testCase.unavailableReason.value_or(
                          "Administrator approval to remove it was refused."));
        }
    }
}

} // namespace
} // namespace orvello::sysext
