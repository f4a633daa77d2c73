#pragma once

#include "capture/CameraAccessBackend.h"
#include "capture/CaptureDevice.h"

#include <functional>
#include <memory>

namespace orvello::capture {

// Camera permission: the status, and a request that asks the user when the
// status is not determined yet.
//
//   status()          the backend's state, unless the user has answered a
//                     prompt the backend does not remember: then the answer
//                     (granted: authorised, refused: denied, no permission
//                     service: restricted)
//   requestAccess(c)  authorised: c(true); denied or restricted: c(false);
//                     not determined: one prompt, however many requests come
//                     in while it is open, and every waiting c(answer) when
//                     it answers
//
// Completions run exactly once each, on the authorisation's own queue —
// never inside requestAccess — so a caller may request under its own lock
// and must move to its own queue itself.
//
// Thread-safe. Destroying the authorisation runs the completions already
// queued and drops those still waiting for a prompt; a prompt answered
// afterwards is ignored.
class CaptureAuthorization {
public:
    explicit CaptureAuthorization(std::shared_ptr<CameraAccessBackend> backend);
    ~CaptureAuthorization();
    CaptureAuthorization(const CaptureAuthorization&) = delete;
    CaptureAuthorization& operator=(const CaptureAuthorization&) = delete;

    // Video is the only media type that exists here; every other type is
    // restricted.
    AuthorizationStatus status(MediaType mediaType = MediaType::Video) const;
    void requestAccess(MediaType mediaType, std::function<void(bool granted)> completion);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orvello::capture
