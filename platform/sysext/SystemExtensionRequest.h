#pragma once

#include "dispatch/DispatchQueue.h"
#include "foundation/Mutex.h"
#include "sysext/SystemExtensionRequestDelegate.h"

#include <memory>
#include <string>

namespace orvello::sysext {

// One activation or deactivation request for an extension identifier. The
// request names the queue on which its delegate hears the outcome; it is
// handed to a SystemExtensionManager to be carried out.
//
// Thread-safe: the delegate may be set on the owner's thread while the
// manager reads it from its own.
class SystemExtensionRequest {
public:
    enum class Kind { Activation, Deactivation };

    // The queue must outlive the request (the main queue always does).
    static std::shared_ptr<SystemExtensionRequest>
    activationRequest(std::string identifier, dispatch::DispatchQueue& queue);
    static std::shared_ptr<SystemExtensionRequest>
    deactivationRequest(std::string identifier, dispatch::DispatchQueue& queue);

    SystemExtensionRequest(const SystemExtensionRequest&) = delete;
    SystemExtensionRequest& operator=(const SystemExtensionRequest&) = delete;

    Kind kind() const { return kind_; }
    const std::string& identifier() const { return identifier_; }
    dispatch::DispatchQueue& queue() const { return queue_; }

    // Held weakly.
    void setDelegate(std::weak_ptr<SystemExtensionRequestDelegate> delegate);
    std::weak_ptr<SystemExtensionRequestDelegate> delegate() const;

private:
    SystemExtensionRequest(Kind kind, std::string identifier, dispatch::DispatchQueue& queue);

    const Kind kind_;
    const std::string identifier_;
    dispatch::DispatchQueue& queue_;
    mutable Mutex delegateLock_;
    std::weak_ptr<SystemExtensionRequestDelegate> delegate_ GUARDED_BY(delegateLock_);
};

} // namespace orvello::sysext
