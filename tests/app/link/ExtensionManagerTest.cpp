/*
 * Tests the object behind the install and uninstall controls, using a fake platform that stores
 * requests until the test answers them. A press submits a request, and the fake delivers an
 * outcome through that request's queue and weak delegate. The manager then updates its status
 * text, installed flag and pending flag. The helpers drain the main queue before returning, so a
 * test can check the state straight after an answer. The expected texts are the English ones,
 * which is why the translation test restores that language at its end.
 */
#include "link/ExtensionManager.h"

#include "CoreApplication.h"
#include "dispatch/MainQueue.h"
#include "qtfoundation/Localization.h"
#include "shared/CommonConfig.h"
#include "sysext/SystemExtensionManager.h"

#include <QCoreApplication>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace orvello {
namespace {

using sysext::RequestResult;
using sysext::SystemExtensionRequest;
using Kind = SystemExtensionRequest::Kind;

const QString kApprovalForActivation =
    QStringLiteral("Please allow the camera extension in the system's authorization prompt. If no "
                   "prompt appears, check that a polkit authentication agent is running.");
const QString kApprovalForDeactivation =
    QStringLiteral("Please confirm uninstallation in the system's authorization prompt.");
const QString kOtherResult =
    QStringLiteral("Request completed. Please check the user service "
                   "io.orvello.MiranoApp.Extension or your startup applications.");

// Runs what is queued on the main queue now, and what that queues in turn.
void drainMainQueue()
{
    // The marker block is queued behind everything already waiting, so once it has run the earlier
    // blocks have run too. The five seconds turn a stuck queue into a test failure instead of a
    // hang.
    bool isDone = false;
    dispatch::mainQueue().async([&] { isDone = true; });
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return isDone; }, std::chrono::seconds(5)));
}

// Records the submitted requests and answers them the way the platform does:
// on the request's queue, through its (weak) delegate.
class FakeSystemExtensions final : public sysext::SystemExtensionManager {
public:
    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override
    {
        requests.push_back(request);
    }

    // The answering helpers below always address the newest request. Earlier ones stay in the list
    // but can no longer be answered through them.
    std::shared_ptr<SystemExtensionRequest> last() const
    {
        return requests.empty() ? nullptr : requests.back();
    }

    void needsApproval()
    {
        deliver([](auto& delegate, const auto& request) {
            delegate.requestNeedsUserApproval(request);
        });
    }
    void finish(RequestResult result)
    {
        deliver([result](auto& delegate, const auto& request) {
            delegate.requestDidFinishWithResult(request, result);
        });
    }
    // The error code is the same for every failure, so tests tell failures apart by the
    // description, which ends up in the status text.
    void fail(std::string description)
    {
        deliver([description](auto& delegate, const auto& request) {
            delegate.requestDidFailWithError(
                request, {sysext::SystemExtensionError::Code::StartFailed, description});
        });
    }
    // The block can write to the local variable because deliver drains the queue before it
    // returns. If the delegate is gone, nobody answers and the result stays nullopt.
    std::optional<sysext::ReplacementAction> askReplacement()
    {
        std::optional<sysext::ReplacementAction> answer;
        deliver([&answer](auto& delegate, const auto& request) {
            answer = delegate.actionForReplacingExtension(request, {}, {});
        });
        return answer;
    }

    // Entries are never removed, so the size is the number of submissions so far. The shared
    // pointers also keep a request alive after the manager that made it is gone.
    std::vector<std::shared_ptr<SystemExtensionRequest>> requests;

private:
    // Posts the call to the newest request's own queue and then drains the main queue, which makes
    // an asynchronous answer look synchronous to the test. With no request submitted it fails the
    // test instead of dereferencing null.
    template <typename Call> void deliver(Call call)
    {
        auto request = last();
        ASSERT_TRUE(request);
        request->queue().async([request, call] {
            // The weak pointer is locked when the block runs, not when it is posted, so a manager
            // destroyed in between is skipped. The strong reference keeps the delegate alive for
            // the length of the call.
            if (const auto delegate = request->delegate().lock()) {
                call(*delegate, *request);
            }
        });
        drainMainQueue();
    }
};

class ExtensionManagerTest : public ::testing::Test {
protected:
    // Runs one request of the kind to its outcome.
    void complete(Kind kind, RequestResult result)
    {
        kind == Kind::Activation ? manager.activate() : manager.deactivate();
        platform.finish(result);
    }

    // Must stay above the manager, which is constructed with it and has to be destroyed before it.
    FakeSystemExtensions platform;
    ExtensionManager manager{platform};
};

TEST_F(ExtensionManagerTest, StartsReadyAndSubmitsNothing)
{
    EXPECT_EQ(manager.statusMessage.get(), QStringLiteral("Ready"));
    EXPECT_FALSE(manager.isInstalled);
    EXPECT_FALSE(manager.isRequestPending);
    EXPECT_FALSE(manager.isUninstalling());
    EXPECT_TRUE(platform.requests.empty());
}

TEST_F(ExtensionManagerTest, SubmitsOneRequestForTheExtensionDeliveredOnTheMainQueue)
{
    manager.activate();
    ASSERT_EQ(platform.requests.size(), 1u);
    const auto& request = *platform.last();
    EXPECT_EQ(request.kind(), Kind::Activation);
    EXPECT_EQ(request.identifier(), std::string(CommonConfig::extensionBundleId));
    // Compared by address: it has to be the main queue itself, because that is where the outcome
    // changes the manager's state.
    EXPECT_EQ(&request.queue(), &dispatch::mainQueue());
    // The request refers to its delegate weakly, so a live one here shows that the manager's side
    // is keeping it alive.
    EXPECT_FALSE(request.delegate().expired());
    EXPECT_TRUE(manager.isRequestPending);
    EXPECT_EQ(manager.statusMessage.get(), QStringLiteral("Requesting installation..."));
}

TEST_F(ExtensionManagerTest, PressesWhileARequestIsPendingChangeNothing)
{
    manager.activate();
    // Subscribed after the first press so that its own changes are not counted. Zero then means
    // the ignored presses did not assign anything, not even an equal value.
    int notifications = 0;
    auto subscription = manager.objectWillChange().subscribe([&] { ++notifications; });
    manager.activate();
    manager.deactivate();
    EXPECT_EQ(platform.requests.size(), 1u);
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(manager.isUninstalling());
    EXPECT_EQ(manager.statusMessage.get(), QStringLiteral("Requesting installation..."));

    // The outcome clears the pending flag, and only then does a deactivation get through, as the
    // second request.
    platform.finish(RequestResult::Completed);
    manager.deactivate();
    ASSERT_EQ(platform.requests.size(), 2u);
    EXPECT_EQ(platform.last()->kind(), Kind::Deactivation);
    EXPECT_TRUE(manager.isUninstalling());
    EXPECT_EQ(manager.statusMessage.get(), QStringLiteral("Requesting uninstallation..."));
}

TEST_F(ExtensionManagerTest, ObserversHearOfEveryChangeBeforeItIsMade)
{
    // The values are copied inside the callback, since reading them after activate() returns would
    // show only the final state.
    std::vector<std::pair<bool, QString>> seen;
    auto subscription = manager.objectWillChange().subscribe(
        [&] { seen.emplace_back(manager.isRequestPending.get(), manager.statusMessage.get()); });
    manager.activate();
    // isRequestPending, then the status text: each observer call sees the
    // state before that assignment.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(false, QStringLiteral("Ready")));
    EXPECT_EQ(seen[1], std::make_pair(true, QStringLiteral("Ready")));
}

// One row of the outcome table: the state before, the request, its answer, and the text and
// installed flag expected afterwards.
struct OutcomeCase {
    const char* name;
    bool wasInstalled; // state before the request
    Kind kind;
    // Kept as a plain number so that rows can carry results such as 2 or -3, which must get the
    // text for any other result.
    std::optional<int> result; // nothing: the request fails with "disk on fire"
    QString text;
    bool isInstalledAfter;
};

// Test names in CTest show the case, not its bytes.
void PrintTo(const OutcomeCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ExtensionManagerOutcomeTest : public ExtensionManagerTest,
                                    public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ExtensionManagerOutcomeTest, ShowsTheTextOfTheOutcomeForTheKind)
{
    const OutcomeCase& outcome = GetParam();
    // The installed state is reached through a real activation, so these rows also show that a
    // manager that has finished one request handles the next correctly.
    if (outcome.wasInstalled) {
        complete(Kind::Activation, RequestResult::Completed);
        ASSERT_TRUE(manager.isInstalled);
    }
    outcome.kind == Kind::Activation ? manager.activate() : manager.deactivate();
    if (outcome.result) {
        platform.finish(static_cast<RequestResult>(*outcome.result));
    } else {
        platform.fail("disk on fire");
    }
    EXPECT_EQ(manager.statusMessage.get(), outcome.text);
    EXPECT_EQ(manager.isInstalled.get(), outcome.isInstalledAfter);
    EXPECT_FALSE(manager.isRequestPending);
    // The kind of the last request is remembered after it has ended, so this stays true once a
    // deactivation is over, whether it succeeded or failed.
    EXPECT_EQ(manager.isUninstalling(), outcome.kind == Kind::Deactivation);
}

// Only a completed request changes the installed flag. A needed restart, another result or a
// failure leaves it as it was: false stays false in ActivationNeedsRestart, and true stays true in
// DeactivationNeedsRestart and ActivationFailedKeepsInstalled.
INSTANTIATE_TEST_SUITE_P(
    EveryEventAndKind, ExtensionManagerOutcomeTest,
    ::testing::Values(
        OutcomeCase{"ActivationCompleted", false, Kind::Activation, 0,
                    QStringLiteral("Virtual camera activated successfully."), true},
        OutcomeCase{"ActivationNeedsRestart", false, Kind::Activation, 1,
                    QStringLiteral("Activation requires a restart."), false},
        OutcomeCase{"ActivationOtherResult", false, Kind::Activation, 2, kOtherResult, false},
        OutcomeCase{"ActivationFailed", false, Kind::Activation, std::nullopt,
                    QStringLiteral("Activation failed: disk on fire"), false},
        OutcomeCase{"ActivationFailedKeepsInstalled", true, Kind::Activation, std::nullopt,
                    QStringLiteral("Activation failed: disk on fire"), true},
        OutcomeCase{"DeactivationCompleted", true, Kind::Deactivation, 0,
                    QStringLiteral("Virtual camera uninstalled successfully."), false},
        OutcomeCase{"DeactivationNeedsRestart", true, Kind::Deactivation, 1,
                    QStringLiteral("Uninstallation will complete after a restart."), true},
        OutcomeCase{"DeactivationOtherResult", true, Kind::Deactivation, -3, kOtherResult, true},
        OutcomeCase{"DeactivationFailed", true, Kind::Deactivation, std::nullopt,
                    QStringLiteral("Uninstallation failed: disk on fire"), true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ExtensionManagerTest, ApprovalChangesOnlyTheTextAndTheRequestGoesOn)
{
    manager.activate();
    platform.needsApproval();
    EXPECT_EQ(manager.statusMessage.get(), kApprovalForActivation);
    EXPECT_TRUE(manager.isRequestPending);
    // Waiting for approval still counts as pending, so this press is ignored and the request count
    // stays at 1.
    manager.activate();
    EXPECT_EQ(platform.requests.size(), 1u);

    platform.finish(RequestResult::Completed);
    EXPECT_EQ(manager.statusMessage.get(),
              QStringLiteral("Virtual camera activated successfully."));
    EXPECT_FALSE(manager.isRequestPending);

    manager.deactivate();
    platform.needsApproval();
    EXPECT_EQ(manager.statusMessage.get(), kApprovalForDeactivation);
    EXPECT_TRUE(manager.isRequestPending);
}

// The wording follows the current request. If the kind of the earlier deactivation were still in
// use, the message would begin with "Uninstallation failed".
TEST_F(ExtensionManagerTest, AFailedActivationAfterADeactivationIsWordedAsAnActivation)
{
    complete(Kind::Activation, RequestResult::Completed);
    complete(Kind::Deactivation, RequestResult::Completed);
    EXPECT_FALSE(manager.isInstalled);
    manager.activate();
    platform.fail("The camera extension did not answer within 5 seconds.");
    EXPECT_EQ(
        manager.statusMessage.get(),
        QStringLiteral("Activation failed: The camera extension did not answer within 5 seconds."));
    EXPECT_FALSE(manager.isInstalled);
}

TEST_F(ExtensionManagerTest, AnotherInstalledBuildIsAlwaysReplaced)
{
    manager.activate();
    // Both extension descriptions are passed empty, and the answer is still to replace. Answering
    // does not end the request, which stays pending below.
    EXPECT_EQ(platform.askReplacement(), sysext::ReplacementAction::Replace);
    EXPECT_TRUE(manager.isRequestPending);
}

TEST_F(ExtensionManagerTest, OutcomesArriveOnlyThroughTheMainQueue)
{
    manager.activate();
    const auto request = platform.last();
    // The platform answers from a thread of its own, as the real one does.
    std::thread platformThread([request] {
        request->queue().async([request] {
            if (const auto delegate = request->delegate().lock()) {
                delegate->requestDidFinishWithResult(*request, RequestResult::Completed);
            }
        });
    });
    // After the join the outcome is certain to be queued, but this thread has not run the main
    // queue yet. The flag must therefore still be set, and it clears only in the drain.
    platformThread.join();
    EXPECT_TRUE(manager.isRequestPending);
    drainMainQueue();
    EXPECT_FALSE(manager.isRequestPending);
    EXPECT_TRUE(manager.isInstalled);
}

TEST(ExtensionManagerLifetimeTest, AnOutcomeForAGoneManagerIsDropped)
{
    FakeSystemExtensions platform;
    {
        // The inner scope destroys the manager while its request is still unanswered and held by
        // the fake.
        ExtensionManager manager(platform);
        manager.activate();
    }
    ASSERT_EQ(platform.requests.size(), 1u);
    EXPECT_TRUE(platform.last()->delegate().expired());
    // The block runs, finds the delegate expired and calls nothing. The test passes by getting
    // through this without touching the destroyed manager.
    platform.finish(RequestResult::Completed);
}

TEST(ExtensionManagerTranslationTest, EveryTextHasAGermanTranslation)
{
    // Qt installs translators on the application object, so one has to exist before the German
    // texts are loaded.
    orvello::testing::ensureCoreApplication("orvello_link_tests");
    ASSERT_TRUE(installTranslations(QLocale(QLocale::German, QLocale::Germany)))
        << "share/orvello/translations/orvello_de.qm is missing";
    // These have to match the source texts letter for letter, including the %@ placeholder,
    // because the source text is the lookup key.
    const char* texts[] = {
        "Ready",
        "Requesting installation...",
        "Requesting uninstallation...",
        "Please allow the camera extension in the system's authorization prompt. If no prompt "
        "appears, check that a polkit authentication agent is running.",
        "Please confirm uninstallation in the system's authorization prompt.",
        "Virtual camera activated successfully.",
        "Virtual camera uninstalled successfully.",
        "Activation requires a restart.",
        "Uninstallation will complete after a restart.",
        "Request completed. Please check the user service io.orvello.MiranoApp.Extension or your "
        "startup applications.",
        "Activation failed: %@",
        "Uninstallation failed: %@",
    };
    for (const char* text : texts) {
        // A text without a translation comes back unchanged, so a result equal to the source marks
        // a missing entry.
        EXPECT_NE(localized(text), QString::fromUtf8(text)) << text;
    }
    FakeSystemExtensions platform;
    ExtensionManager manager(platform);
    manager.activate();
    // Follows one text all the way through the manager: the translated pattern is looked up first
    // and its placeholder is then filled with "x".
    platform.fail("x");
    EXPECT_EQ(manager.statusMessage.get(), QStringLiteral("Aktivierung fehlgeschlagen: x"));
    // Translators apply to the whole process, so German left in place would break the English
    // comparisons of any test that runs later in it.
    installTranslations(QLocale(QLocale::English));
}

} // namespace
} // namespace orvello
