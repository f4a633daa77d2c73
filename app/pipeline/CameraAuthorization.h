#pragma once

#include <functional>
#include <memory>

namespace orvello {

// Camera permission for video. Linux knows no per-application prompt outside
// a sandbox; the desktop camera portal can answer here later.
enum class CameraAuthorizationStatus {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3
};

// Thread-safe. requestAccess() answers once, on any thread.
class CameraAuthorization {
public:
    virtual ~CameraAuthorization() = default;
    virtual CameraAuthorizationStatus status() const = 0;
    virtual void requestAccess(std::function<void(bool isGranted)> completion) = 0;

    // The machine's: authorised when a camera can be opened.
    static std::shared_ptr<CameraAuthorization> system();
};

} // namespace orvello
