/*
 * Gets a V4L2 loopback device created by a privileged helper that is started through pkexec, and
 * turns each way this can end into a message for the user. createDevice() checks the module and
 * both programs before it starts anything, then waits for the child and maps its exit status to a
 * text. Success needs both the helper's exit status and a fresh search that finds the device. The
 * module check and the device system come from the options, with real ones filled in by the
 * constructor where they are null.
 */
#include "sysext/PkexecLoopbackProvisioner.h"

#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "sysext/ProcessControl.h"
#include "sysext/loopback-helper/LoopbackModuleSetup.h"
#include "v4l2loopback/LoopbackDeviceFinder.h"
#include "v4l2loopback/LoopbackSystem.h"

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvello::sysext {

namespace {

using loopback::HelperExit;

const Logger& logger()
{
    static const Logger& instance = *new Logger("io.orvello.sysext", "LoopbackProvisioner");
    return instance;
}

constexpr const char* kStillOnPipeWire =
    " Orvello Camera stays available to programs that use PipeWire.";

// Takes an exit status, which may come from pkexec itself or from the helper it ran. Any other
// value, including the -1 that createDevice() uses for a child ended by a signal, gets the general
// message.
std::string messageForExit(int status)
{
    switch (status) {
    case loopback::kPkexecDismissed:
    case loopback::kPkexecNotAuthorized:
        return std::string("Administrator approval for the Orvello Camera V4L2 device was "
                           "refused.") +
               kStillOnPipeWire;
    case int(HelperExit::ModuleMissing):
        return std::string("The v4l2loopback module is not installed. Install the package "
                           "v4l2loopback-dkms, then register the camera again.") +
               kStillOnPipeWire;
    case int(HelperExit::ModuleInUse):
        return std::string("The v4l2loopback module is already in use by another program. The "
                           "Orvello Camera V4L2 device will appear after a restart.") +
               kStillOnPipeWire;
    default:
        return std::string("The Orvello Camera V4L2 device could not be created.") +
               kStillOnPipeWire;
    }
}

} // namespace

PkexecLoopbackProvisioner::Options PkexecLoopbackProvisioner::defaultOptions()
{
    Options options;
    options.helper = Bundle::installPrefix() / "libexec" / "orvello" / "orvello-loopback-helper";
    return options;
}

// After this both members are set, so the other methods use them without a null test.
PkexecLoopbackProvisioner::PkexecLoopbackProvisioner(Options options) : options_(std::move(options))
{
    if (!options_.system) {
        options_.system = v4l2loopback::LoopbackSystem::system();
    }
    if (!options_.isModuleInstalled) {
        options_.isModuleInstalled = loopback::isLoopbackModuleInstalled;
    }
}

bool PkexecLoopbackProvisioner::isAvailable()
{
    const auto use = useChecker_.use();
    return options_.isModuleInstalled();
}

bool PkexecLoopbackProvisioner::isDevicePresent()
{
    const auto use = useChecker_.use();
    return v4l2loopback::findLoopbackDevice(*options_.system).has_value();
}

// The message is written without a null test on the failure paths, so the caller has to pass a
// string.
bool PkexecLoopbackProvisioner::createDevice(std::string* error)
{
    const auto use = useChecker_.use();
    if (!options_.isModuleInstalled()) {
        *error = messageForExit(int(HelperExit::ModuleMissing));
        return false;
    }
    // Checking both files beforehand gives the user a message about what is missing, which an exit
    // status from a failed start could not do as clearly.
    if (::access(options_.pkexec.c_str(), X_OK) != 0 ||
        ::access(options_.helper.c_str(), X_OK) != 0) {
        logger().error("cannot run %s %s", options_.pkexec.c_str(), options_.helper.c_str());
        *error = std::string("Administrator approval cannot be asked for: pkexec (package "
                             "pkexec) or Orvello's helper is missing.") +
                 kStillOnPipeWire;
        return false;
    }
    std::string spawnError;
    const auto pid = spawnInOwnProcessGroup(
        options_.pkexec, {options_.helper.string(), std::string(loopback::kCreateDeviceArgument)},
        &spawnError);
    if (!pid) {
        logger().error("cannot start pkexec: %s", spawnError.c_str());
        *error = messageForExit(int(HelperExit::Failed));
        return false;
    }
    // The handle may be -1. waitForChild() then polls by process id, so no separate path is needed
    // here.
    const int handle = openProcessHandle(*pid);
    int waitStatus = 0;
    const bool hasEnded = waitForChild(*pid, handle, options_.helperTimeout, &waitStatus);
    // After a timeout the child is asked to end and gets up to five more seconds to be collected,
    // so that it doesn't remain as a zombie. hasEnded keeps its first value, so the call still
    // fails even if the child ends in this period.
    if (!hasEnded) {
        ::kill(*pid, SIGTERM);
        waitForChild(*pid, handle, std::chrono::seconds(5), &waitStatus);
    }
    if (handle >= 0) {
        ::close(handle);
    }
    if (!hasEnded) {
        logger().error("the administrator dialog was not answered in time");
        *error = messageForExit(loopback::kPkexecDismissed);
        return false;
    }
    // WEXITSTATUS has a meaning only after a normal exit, hence the -1 for other endings.
    const int status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    logger().info("loopback helper: %s", describeWaitStatus(waitStatus).c_str());
    // If the helper reports the device but the search doesn't find it, the status is replaced by
    // Failed below, so the user gets the general failure message.
    if (status == int(HelperExit::DevicePresent) && isDevicePresent()) {
        return true;
    }
    *error =
        messageForExit(status == int(HelperExit::DevicePresent) ? int(HelperExit::Failed) : status);
    return false;
}

} // namespace orvello::sysext
