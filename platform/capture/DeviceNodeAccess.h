#pragma once

#include "capture/CameraAccessBackend.h"
#include "capture/CaptureDeviceDiscovery.h"
#include "dispatch/SerialQueue.h"

#include <memory>
#include <string>
#include <vector>

namespace orvello::capture {

// Camera access on a desktop without a sandbox: there is no per-program
// prompt, the device nodes' permissions decide. Authorised when a camera can
// be opened (or there is nothing to refuse: no V4L2 camera, a published
// camera, which the camera device service serves to every program of the
// user, or a PipeWire camera node, which the daemon opens for its clients);
// denied when V4L2 camera nodes exist and every one refuses with EACCES or
// EPERM and neither a published camera nor a PipeWire camera is there. Never not-determined;
// prompt() answers with the current state.
//
// Only cameras the caller could capture from prove access: the published
// cameras whose UID is one of ignoredCameraUids (compared without regard to
// case, as the caller's own virtual camera may be reported in either) do not
// count, and neither does the V4L2 loopback node through which such a camera
// is republished, nor its PipeWire node, nor Orvello Camera's own PipeWire
// node.
//
// Thread-safe.
class DeviceNodeAccess final : public CameraAccessBackend {
public:
    // pipewire: the PipeWire graph's nodes; nothing: PipeWire is not asked.
    explicit DeviceNodeAccess(const CaptureDeviceDiscovery::Sources& sources,
                              std::vector<std::string> ignoredCameraUids = {},
                              std::shared_ptr<const PipeWireNodeSource> pipewire = nullptr);
    ~DeviceNodeAccess() override;

    AuthorizationStatus currentStatus() override;
    void prompt(std::function<void(Answer)> completion) override;

private:
    CaptureDeviceDiscovery::Sources sources_;
    std::vector<std::string> ignoredCameraUids_;
    std::shared_ptr<const PipeWireNodeSource> pipewire_;
    // Answers prompts; destroyed (and joined) with the backend.
    std::unique_ptr<dispatch::SerialQueue> answerQueue_;
};

} // namespace orvello::capture
