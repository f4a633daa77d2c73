#pragma once

#include <functional>
#include <memory>

namespace orvello::capture {

// Whether this program may use cameras, as AVFoundation counts it.
enum class AuthorizationStatus { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// What decides about camera access: the device nodes' permissions on a plain
// desktop; a permission service (the desktop camera portal) in a sandbox,
// which asks the user once.
//
// Implementations are thread-safe.
class CameraAccessBackend {
public:
    enum class Answer { Granted, Refused, Unavailable };

    virtual ~CameraAccessBackend() = default;

    // The state as the system knows it now; NotDetermined while the user
    // has not been asked.
    virtual AuthorizationStatus currentStatus() = 0;

    // Asks the user. The completion runs exactly once, on any thread, and
    // never inside this call.
    virtual void prompt(std::function<void(Answer)> completion) = 0;
};

} // namespace orvello::capture
