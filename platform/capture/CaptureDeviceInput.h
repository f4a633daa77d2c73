#pragma once

#include "capture/CaptureDevice.h"

#include <memory>
#include <string>

namespace orvello::capture {

class CaptureDeviceInput;
using CaptureDeviceInputRef = std::shared_ptr<CaptureDeviceInput>;

// A camera opened for a capture session. Creating the input opens the
// camera (the V4L2 node, or the published camera's stream); the session
// starts and stops its stream.
//
// Thread-safe to read; the session drives its connection from the session's
// thread only. An input belongs to one session at a time.
class CaptureDeviceInput {
public:
    struct Result {
        CaptureDeviceInputRef input;
        // Why the camera could not be opened, for the user; empty on success.
        std::string errorDescription;
    };

    static Result create(const CaptureDeviceRef& device);

    ~CaptureDeviceInput();
    CaptureDeviceInput(const CaptureDeviceInput&) = delete;
    CaptureDeviceInput& operator=(const CaptureDeviceInput&) = delete;

    const CaptureDeviceRef& device() const { return device_; }

    // For the session.
    CaptureDeviceConnection& connection() const { return *connection_; }

private:
    CaptureDeviceInput(CaptureDeviceRef device,
                       std::unique_ptr<CaptureDeviceConnection> connection);

    CaptureDeviceRef device_;
    std::unique_ptr<CaptureDeviceConnection> connection_;
};

} // namespace orvello::capture
