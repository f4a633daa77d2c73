#pragma once

#include <optional>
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

    // Why the device cannot be created from here although the module is
    // installed (approval would be asked for a file other programs can
    // replace, another program's configuration is in the way), as a text
    // for the user; nothing when approval can be asked for. Nothing is
    // asked when there is a reason.
    virtual std::optional<std::string> whyCreationIsUnavailable() { return std::nullopt; }

    // Creates the device, asking for approval. False with a message for the
    // user when it was refused or failed.
    virtual bool createDevice(std::string* error) = 0;

    // Whether the configuration that makes the device at every boot is
    // installed; uninstalling the camera removes it.
    virtual bool hasConfiguration() { return false; }

    // Why the configuration cannot be removed from here, as for creation.
    virtual std::optional<std::string> whyRemovalIsUnavailable() { return std::nullopt; }

    // Removes the configuration, asking for approval. False with a message
    // for the user when it was refused or failed.
    virtual bool removeConfiguration(std::string* /*error*/) { return true; }
};

} // namespace orvello::sysext
