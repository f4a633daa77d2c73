#pragma once

#include <string>

namespace orvello::sysext {

// The administrator step of an activation: a v4l2loopback device through
// which programs that read only V4L2 devices see the virtual camera. Making
// one loads a kernel module, which needs administrator rights (granted
// through pkexec, whose dialog asks the user). While it runs, the request's
// delegate hears requestNeedsUserApproval.
//
// The extension manager runs without this step unless its configuration
// names a provisioner (the default configuration names the pkexec one where
// its helper is installed); PipeWire publishes the camera without it.
//
// Thread-bound to the extension manager's queue; createDevice() may block
// for as long as the user takes to answer.
class LoopbackDeviceProvisioner {
public:
    virtual ~LoopbackDeviceProvisioner() = default;

    // Whether the step can be taken on this machine at all (the module
    // package is installed). Where it cannot, it is left out: nothing is
    // asked and the camera is published through PipeWire alone.
    virtual bool isAvailable() { return true; }

    // Whether the device exists already; then nothing is asked.
    virtual bool isDevicePresent() = 0;

    // Creates the device, asking for approval. False with a message for the
    // user when it was refused or failed.
    virtual bool createDevice(std::string* error) = 0;
};

} // namespace orvello::sysext
