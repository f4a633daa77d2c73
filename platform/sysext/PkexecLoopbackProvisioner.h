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
// recognised by its card label "Orvello Camera". Uninstalling runs the
// helper's other argument, which removes that configuration.
//
// Approval is asked for only where nobody but root can replace the helper
// (it and every directory above it belong to root and only root may write
// them) and its polkit action is installed, naming it: otherwise the dialog
// would be pkexec's generic one, for a file any program of the user could
// swap before the click. From a build tree or a per-user installation the
// step is unavailable and the user reads why.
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
        // Where polkit reads its actions.
        std::filesystem::path polkitActionsDirectory = "/usr/share/polkit-1/actions";
        // The machine's files (modprobe.d, sysfs) are read under this root.
        std::filesystem::path root = "/";
    };

    // The helper of the tree this program runs from.
    static Options defaultOptions();

    explicit PkexecLoopbackProvisioner(Options options);

    // Whether the running kernel has a v4l2loopback module.
    bool isAvailable() override;
    bool isDevicePresent() override;
    std::optional<std::string> whyCreationIsUnavailable() override;
    bool createDevice(std::string* error) override;
    bool hasConfiguration() override;
    std::optional<std::string> whyRemovalIsUnavailable() override;
    bool removeConfiguration(std::string* error) override;

private:
    // Why pkexec may not be asked to run the helper, or nothing; sets the
    // helper's canonical path, which is what pkexec is given.
    std::optional<std::string> whyApprovalCannotBeAsked(std::filesystem::path* helper);
    // pkexec's or the helper's exit status, -1 when it could not be run.
    int runHelper(const std::filesystem::path& helper, std::string_view argument);

    Options options_;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::sysext
