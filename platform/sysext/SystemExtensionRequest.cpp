/*
 * Creates requests whose kind, identifier and queue are fixed for life, leaving the delegate as
 * the only part that changes. One mutex guards that delegate, so it can be set and read from
 * different threads.
 */
#include "sysext/SystemExtensionRequest.h"

#include "foundation/Mutex.h"

namespace orvello::sysext {

std::shared_ptr<SystemExtensionRequest>
SystemExtensionRequest::activationRequest(std::string identifier, dispatch::DispatchQueue& queue)
{
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<SystemExtensionRequest>(
        new SystemExtensionRequest(Kind::Activation, std::move(identifier), queue));
}

std::shared_ptr<SystemExtensionRequest>
SystemExtensionRequest::deactivationRequest(std::string identifier, dispatch::DispatchQueue& queue)
{
    return std::shared_ptr<SystemExtensionRequest>(
        new SystemExtensionRequest(Kind::Deactivation, std::move(identifier), queue));
}

SystemExtensionRequest::SystemExtensionRequest(Kind kind, std::string identifier,
                                               dispatch::DispatchQueue& queue)
    : kind_(kind), identifier_(std::move(identifier)), queue_(queue)
{
}

void SystemExtensionRequest::setDelegate(std::weak_ptr<SystemExtensionRequestDelegate> delegate)
{
    MutexLock lock(delegateLock_);
    delegate_ = std::move(delegate);
}

std::weak_ptr<SystemExtensionRequestDelegate> SystemExtensionRequest::delegate() const
{
    MutexLock lock(delegateLock_);
    // Returns a copy, so the caller locks the weak pointer and calls the delegate after the mutex
    // is released.
    return delegate_;
}

} // namespace orvello::sysext
