#pragma once

#include "foundation/Observable.h"

#include <QString>
#include <memory>

namespace orvello {

namespace sysext {
class SystemExtensionManager;
class SystemExtensionRequest;
} // namespace sysext

// Installs and removes the camera extension through the platform's system
// extension manager, and tells the user what is happening in one status
// line that the settings window shows. One request at a time: while one is
// pending, activate() and deactivate() do nothing.
//
// Every published field notifies objectWillChange() before each assignment.
// isInstalled reflects only the requests completed in this run of the
// application; nothing is looked up at start.
//
// Thread-bound to the main thread: the operations are called there and
// every request delivers its outcome on the main queue.
class ExtensionManager final {
public:
    // With the platform's system extension manager.
    ExtensionManager();
    // With another one (tests); it must outlive this manager.
    explicit ExtensionManager(sysext::SystemExtensionManager& systemExtensions);
    ~ExtensionManager();
    ExtensionManager(const ExtensionManager&) = delete;
    ExtensionManager& operator=(const ExtensionManager&) = delete;

    ChangePublisher& objectWillChange() { return objectWillChange_; }

    // "Register camera": submits an activation request unless one is pending.
    void activate();
    // Submits a deactivation request unless one is pending.
    void deactivate();

    // Whether the request submitted last was a deactivation; kept after the
    // request ends so that its outcome is worded for its kind.
    bool isUninstalling() const { return isUninstalling_; }

private:
    ChangePublisher objectWillChange_;

public:
    // Published fields, in declaration order.
    Published<QString> statusMessage;
    Published<bool> isInstalled{objectWillChange_, false};
    Published<bool> isRequestPending{objectWillChange_, false};

private:
    class RequestDelegate;
    friend class RequestDelegate;

    void submit(bool isDeactivation);

    bool isUninstalling_ = false;
    sysext::SystemExtensionManager& systemExtensions_;
    std::shared_ptr<RequestDelegate> delegate_;
    // The request whose outcome the status line waits for.
    std::shared_ptr<const sysext::SystemExtensionRequest> currentRequest_;
};

} // namespace orvello
