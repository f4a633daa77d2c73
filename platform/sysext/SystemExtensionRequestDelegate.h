#pragma once

#include "sysext/SystemExtensionError.h"
#include "sysext/SystemExtensionProperties.h"

namespace orvello::sysext {

class SystemExtensionRequest;

// The answer to "another build of this extension is installed".
enum class ReplacementAction { Cancel, Replace };

// How a request finished. Values other than these two may arrive and mean
// "finished, state unknown".
enum class RequestResult : int {
    Completed = 0,
    WillCompleteAfterReboot = 1,
};

// Receives the outcome of a request. Every call arrives on the queue the
// request was created with; the delegate is held weakly and a gone delegate
// hears nothing.
class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;

    // Another build is installed: replace it, or cancel the request (which
    // then fails with RequestCanceled).
    virtual ReplacementAction
    actionForReplacingExtension(const SystemExtensionRequest& request,
                                const SystemExtensionProperties& existing,
                                const SystemExtensionProperties& replacement) = 0;

    // The request waits for the user to authorise a step; it goes on, and
    // finishes or fails, once they have.
    virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;

    virtual void requestDidFinishWithResult(const SystemExtensionRequest& request,
                                            RequestResult result) = 0;

    virtual void requestDidFailWithError(const SystemExtensionRequest& request,
                                         const SystemExtensionError& error) = 0;
};

} // namespace orvello::sysext
