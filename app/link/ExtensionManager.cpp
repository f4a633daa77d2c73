/*
 * Turns activate() and deactivate() into system extension requests and turns their outcomes into
 * published state. Both go through submit(), which marks a request pending, records it as the
 * current one and submits it. Outcomes come back through the delegate, which ignores requests
 * other than the current one, then clears the pending state and words the status line by the kind
 * of request. The delegate writes the manager's fields directly, so requests are created with the
 * main queue as their delivery queue.
 */
#include "link/ExtensionManager.h"

#include "dispatch/MainQueue.h"
#include "dispatch/QueueChecks.h"
#include "qtfoundation/Localization.h"
#include "shared/CommonConfig.h"
#include "sysext/SystemExtensionManager.h"
#include "sysext/SystemExtensionRequest.h"

namespace orvello {

using sysext::RequestResult;
using sysext::SystemExtensionRequest;

// The request delegate. The requests hold it weakly; it lives as long as the
// manager and hands every outcome of the current request to it.
class ExtensionManager::RequestDelegate final : public sysext::SystemExtensionRequestDelegate {
public:
    explicit RequestDelegate(ExtensionManager& manager) : manager_(manager) {}

    sysext::ReplacementAction
    actionForReplacingExtension(const SystemExtensionRequest&,
                                const sysext::SystemExtensionProperties&,
                                const sysext::SystemExtensionProperties&) override
    {
        // Whatever the two versions are, the one shipped with this
        // application wins.
        return sysext::ReplacementAction::Replace;
    }

    void requestNeedsUserApproval(const SystemExtensionRequest& request) override
    {
        // An approval prompt leaves the request pending: only the text changes, and a later finish
        // or failure still has to end it.
        if (!isCurrent(request)) {
            return;
        }
        manager_.statusMessage =
            manager_.isUninstalling_
                ? localized("Please confirm uninstallation in the system's authorization prompt.")
                : localized(
                      "Please allow the camera extension in the system's authorization prompt. If "
                      "no prompt appears, check that a polkit authentication agent is running.");
    }

    void requestDidFinishWithResult(const SystemExtensionRequest& request,
                                    RequestResult result) override
    {
        if (!isCurrent(request)) {
            return;
        }
        // Forgetting the request first means a second outcome for it no longer passes isCurrent().
        // Clearing the pending flag lets submit() accept the next request.
        manager_.currentRequest_.reset();
        manager_.isRequestPending = false;
        const bool isUninstalling = manager_.isUninstalling_;
        // There is no default branch: a result outside the two cases falls out of the switch to
        // the general message at the end.
        switch (result) {
        case RequestResult::Completed:
            manager_.statusMessage = isUninstalling
                                         ? localized("Virtual camera uninstalled successfully.")
                                         : localized("Virtual camera activated successfully.");
            // Only a completed request changes this flag: true after an activation, false after a
            // deactivation. A result that waits for a restart, or a failure, leaves the previous
            // value.
            manager_.isInstalled = !isUninstalling;
            return;
        case RequestResult::WillCompleteAfterReboot:
            manager_.statusMessage =
                isUninstalling ? localized("Uninstallation will complete after a restart.")
                               : localized("Activation requires a restart.");
            return;
        }
        manager_.statusMessage =
            localized("Request completed. Please check the user service "
                      "io.orvello.MiranoApp.Extension or your startup applications.");
    }

    void requestDidFailWithError(const SystemExtensionRequest& request,
                                 const sysext::SystemExtensionError& error) override
    {
        if (!isCurrent(request)) {
            return;
        }
        // Ends the request as a finish does, so the user can try again after a failure.
        // isUninstalling_ is left alone because the message below still depends on it.
        manager_.currentRequest_.reset();
        manager_.isRequestPending = false;
        const QString description = QString::fromStdString(error.localizedDescription);
        manager_.statusMessage = manager_.isUninstalling_
                                     ? localizedFormat("Uninstallation failed: %@", {description})
                                     : localizedFormat("Activation failed: %@", {description});
    }

private:
    bool isCurrent(const SystemExtensionRequest& request) const
    {
        // Compares identity, not content: two activation requests for the same extension are still
        // different requests. With no current request the pointer is null, which equals no
        // request's address, so the outcome is dropped.
        return manager_.currentRequest_.get() == &request;
    }

    ExtensionManager& manager_;
};

ExtensionManager::ExtensionManager() : ExtensionManager(sysext::SystemExtensionManager::shared())
{
}

// statusMessage is bound to objectWillChange_, which is declared before it and so already exists.
// The delegate keeps a plain reference to this manager; the manager is neither copyable nor
// movable, so that address stays valid for its lifetime.
ExtensionManager::ExtensionManager(sysext::SystemExtensionManager& systemExtensions)
    : statusMessage(objectWillChange_, localized("Ready")), systemExtensions_(systemExtensions),
      delegate_(std::make_shared<RequestDelegate>(*this))
{
}

// The requests hold the delegate weakly, so outcomes that arrive later are
// dropped.
ExtensionManager::~ExtensionManager() = default;

void ExtensionManager::activate()
{
    dispatch::assertOnMainQueue();
    submit(false);
}

void ExtensionManager::deactivate()
{
    dispatch::assertOnMainQueue();
    submit(true);
}

void ExtensionManager::submit(bool isDeactivation)
{
    dispatch::assertOnMainQueue();
    if (isRequestPending) {
        return;
    }
    // Set before submitting, so a repeated call returns above. For example, activate() followed at
    // once by deactivate() submits only the activation, and isUninstalling_ stays false.
    isRequestPending = true;
    isUninstalling_ = isDeactivation;
    statusMessage = isDeactivation ? localized("Requesting uninstallation...")
                                   : localized("Requesting installation...");

    const std::string identifier(CommonConfig::extensionBundleId);
    auto request =
        isDeactivation
            ? SystemExtensionRequest::deactivationRequest(identifier, dispatch::mainQueue())
            : SystemExtensionRequest::activationRequest(identifier, dispatch::mainQueue());
    // The delegate and currentRequest_ must be in place before submitRequest(), or an outcome
    // delivered early would find no delegate or fail isCurrent(). currentRequest_ takes a shared
    // reference first because the local pointer is moved away in the last step.
    request->setDelegate(delegate_);
    currentRequest_ = request;
    systemExtensions_.submitRequest(std::move(request));
}

} // namespace orvello
