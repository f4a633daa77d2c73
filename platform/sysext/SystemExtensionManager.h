#pragma once

#include "sysext/SystemExtensionRequest.h"

#include <memory>

namespace orvello::sysext {

// Carries out extension requests: installs an extension as a per-user
// service and starts it, or stops and removes it. Requests are carried out
// one at a time, in submission order; each request's delegate hears its
// outcome on the request's queue.
//
// Thread-safe.
class SystemExtensionManager {
public:
    virtual ~SystemExtensionManager() = default;

    // The manager of this application's extensions (those shipped in
    // libexec/orvello/ of its tree). Lives until the process ends.
    static SystemExtensionManager& shared();

    virtual void submitRequest(std::shared_ptr<SystemExtensionRequest> request) = 0;
};

} // namespace orvello::sysext
