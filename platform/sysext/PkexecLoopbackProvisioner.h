#pragma once

#include "foundation/ThreadChecks.h"
#include "sysext/LoopbackDeviceProvisioner.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace orvello::v4l2loopback {
class LoopbackSystem;
}

namespace orvello::sysext {

// Creates Orvello's v4l2loopback device with administrator approval: runs
// the helper (libexec/orvello/orvello-loopback-helper) through pkexec, whose
// dialog asks the user, with the helper's one fixed argument. The helper
// loads the module now and configures it for every boot. The device is
// recognised by its card label "Orvello Camera".
//
// Without the module package the step is not available and nothing is
// asked (createDevice() answers which package to install). A refusal or
// failure leaves everything else as it was; the camera stays published
// through PipeWire.
//
// Thread-bound to the extension manager's queue; createDevice() blocks until
// the user has answered (at most the helper timeout).
class PkexecLoopbackProvisioner final : public LoopbackDeviceProvisioner {
public:
    struct Options {
        std::filesystem::path pkexec = "/usr/bin/pkexec";
        std::filesystem::path helper;
        std::shared_ptr<v4l2loopback::LoopbackSystem> system; // null: the kernel's
        // Whether the running kernel has the module; null: modules.dep says.
        std::function<bool()> isModuleInstalled;
        std::chrono::milliseconds helperTimeout{std::chrono::minutes(5)};
    };

    // The helper of the tree this program runs from.
    static Options defaultOptions();

    explicit PkexecLoopbackProvisioner(Options options);

    // Whether the running kernel has a v4l2loopback module.
    bool isAvailable() override;
    bool isDevicePresent() override;
    bool createDevice(std::string* error) override;

private:
    Options options_;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::sysext
