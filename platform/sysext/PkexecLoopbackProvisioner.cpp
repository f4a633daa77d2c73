#include "sysext/PkexecLoopbackProvisioner.h"

#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "sysext/ProcessControl.h"
#include "sysext/loopback-helper/HelperFiles.h"
#include "sysext/loopback-helper/LoopbackModuleSetup.h"
#include "v4l2loopback/LoopbackDeviceFinder.h"
#include "v4l2loopback/LoopbackSystem.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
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
constexpr const char* kPolicyFile = "io.orvello.MiranoApp.policy";

std::string configurationFiles()
{
    return std::string(loopback::kModprobeConfigPath) + " and " +
           std::string(loopback::kModulesLoadPath);
}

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
        return std::string("The v4l2loopback module is already loaded by another program, so "
                           "the Orvello Camera V4L2 device cannot be added now. Orvello's "
                           "configuration keeps that program's devices and adds Orvello "
                           "Camera: it will appear after a restart, or once the module is "
                           "loaded again while no program uses it (sudo modprobe -r "
                           "v4l2loopback && sudo modprobe v4l2loopback).") +
               kStillOnPipeWire;
    default:
        return std::string("The Orvello Camera V4L2 device could not be created.") +
               kStillOnPipeWire;
    }
}

std::string messageForConflict(const loopback::ConfigurationPlan& plan)
{
    return "The Orvello Camera V4L2 device was not configured: " + plan.conflictingFile.string() +
           " " + plan.problem +
           ". Add Orvello Camera to that file's v4l2loopback options yourself or remove them, "
           "then register the camera again." +
           kStillOnPipeWire;
}

// What makes the path replaceable by someone other than root, or nothing.
std::optional<std::string> whyReplaceable(const std::filesystem::path& path, bool isFile)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return path.string() + " cannot be examined";
    }
    if (isFile && !S_ISREG(status.st_mode)) {
        return path.string() + " is not a regular file";
    }
    if (status.st_uid != 0) {
        return path.string() + " belongs to user " + std::to_string(status.st_uid) +
               ", not to root";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return path.string() + " may be changed by users other than root";
    }
    return std::nullopt;
}

} // namespace

PkexecLoopbackProvisioner::Options PkexecLoopbackProvisioner::defaultOptions()
{
    Options options;
    options.helper = Bundle::installPrefix() / "libexec" / "orvello" / "orvello-loopback-helper";
    return options;
}

PkexecLoopbackProvisioner::PkexecLoopbackProvisioner(Options options) : options_(std::move(options))
{
    if (!options_.system) {
        options_.system = v4l2loopback::LoopbackSystem::system();
    }
    if (!options_.isModuleInstalled) {
        options_.isModuleInstalled = [] {
            return loopback::isLoopbackModuleInstalled();
        };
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

std::optional<std::string>
PkexecLoopbackProvisioner::whyApprovalCannotBeAsked(std::filesystem::path* helper)
{
    if (::access(options_.pkexec.c_str(), X_OK) != 0) {
        return std::string("Administrator approval cannot be asked for: pkexec (package "
                           "pkexec) is not installed.");
    }
    std::error_code error;
    *helper = std::filesystem::canonical(options_.helper, error);
    if (error || ::access(helper->c_str(), X_OK) != 0) {
        return "Administrator approval cannot be asked for: Orvello's helper " +
               options_.helper.string() + " is missing.";
    }
    const std::string installed = " Install Orvello (its package, or as root into /usr/local) "
                                  "to have the Orvello Camera V4L2 device.";
    for (auto path = *helper;; path = path.parent_path()) {
        if (const auto reason = whyReplaceable(path, path == *helper)) {
            return "Administrator approval is asked for only for a helper that nobody but root "
                   "can replace, and this copy of Orvello runs from elsewhere: " +
                   *reason + "." + installed;
        }
        if (path == path.root_path()) {
            break;
        }
    }
    const auto policy = options_.polkitActionsDirectory / kPolicyFile;
    const auto text = loopback::readBoundedFile(policy, 256 * 1024, true);
    if (text.status != loopback::FileText::Status::Read) {
        return "Administrator approval cannot be asked for: Orvello's polkit action is not "
               "installed (" +
               policy.string() + " " + loopback::describe(text.status) + ")." + installed;
    }
    const std::string annotation =
        "\"org.freedesktop.policykit.exec.path\">" + helper->string() + "</annotate>";
    if (text.text.find(annotation) == std::string::npos) {
        return "Administrator approval cannot be asked for: Orvello's polkit action (" +
               policy.string() + ") names a helper other than " + helper->string() + "." +
               installed;
    }
    return std::nullopt;
}

std::optional<std::string> PkexecLoopbackProvisioner::whyCreationIsUnavailable()
{
    const auto use = useChecker_.use();
    std::filesystem::path helper;
    if (auto reason = whyApprovalCannotBeAsked(&helper)) {
        return *reason + kStillOnPipeWire;
    }
    // Files only root may read are left to the helper.
    const auto plan = loopback::planForSystem(options_.root, true);
    if (plan.text.empty()) {
        return messageForConflict(plan);
    }
    return std::nullopt;
}

int PkexecLoopbackProvisioner::runHelper(const std::filesystem::path& helper,
                                         std::string_view argument)
{
    std::string spawnError;
    const auto pid = spawnInOwnProcessGroup(options_.pkexec,
                                            {helper.string(), std::string(argument)}, &spawnError);
    if (!pid) {
        logger().error("cannot start pkexec: %s", spawnError.c_str());
        return -1;
    }
    const int handle = openProcessHandle(*pid);
    int waitStatus = 0;
    const bool hasEnded = waitForChild(*pid, handle, options_.helperTimeout, &waitStatus);
    if (!hasEnded) {
        ::kill(*pid, SIGTERM);
        waitForChild(*pid, handle, std::chrono::seconds(5), &waitStatus);
    }
    if (handle >= 0) {
        ::close(handle);
    }
    if (!hasEnded) {
        logger().error("the administrator dialog was not answered in time");
        return loopback::kPkexecDismissed;
    }
    logger().info("loopback helper %.*s: %s", int(argument.size()), argument.data(),
                  describeWaitStatus(waitStatus).c_str());
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

bool PkexecLoopbackProvisioner::createDevice(std::string* error)
{
    const auto use = useChecker_.use();
    if (!options_.isModuleInstalled()) {
        *error = messageForExit(int(HelperExit::ModuleMissing));
        return false;
    }
    std::filesystem::path helper;
    if (const auto reason = whyApprovalCannotBeAsked(&helper)) {
        logger().error("%s", reason->c_str());
        *error = *reason + kStillOnPipeWire;
        return false;
    }
    const auto plan = loopback::planForSystem(options_.root, true);
    if (plan.text.empty()) {
        *error = messageForConflict(plan);
        return false;
    }
    const int status = runHelper(helper, loopback::kCreateDeviceArgument);
    if (status == int(HelperExit::DevicePresent) && isDevicePresent()) {
        return true;
    }
    if (status == int(HelperExit::OptionsInTheWay)) {
        // The helper read what this process may not; it says which file on
        // its standard error, and the plan from here may name it too.
        const auto again = loopback::planForSystem(options_.root, false);
        *error = again.text.empty()
                     ? messageForConflict(again)
                     : std::string("The Orvello Camera V4L2 device was not configured: another "
                                   "program's v4l2loopback options in /etc/modprobe.d are in "
                                   "the way.") +
                           kStillOnPipeWire;
        return false;
    }
    *error =
        messageForExit(status == int(HelperExit::DevicePresent) ? int(HelperExit::Failed) : status);
    return false;
}

bool PkexecLoopbackProvisioner::hasConfiguration()
{
    const auto use = useChecker_.use();
    return loopback::hasConfiguration(options_.root);
}

std::optional<std::string> PkexecLoopbackProvisioner::whyRemovalIsUnavailable()
{
    const auto use = useChecker_.use();
    std::filesystem::path helper;
    if (auto reason = whyApprovalCannotBeAsked(&helper)) {
        return *reason + " Remove " + configurationFiles() +
               " as administrator, or the Orvello Camera V4L2 device comes back at every start.";
    }
    return std::nullopt;
}

bool PkexecLoopbackProvisioner::removeConfiguration(std::string* error)
{
    const auto use = useChecker_.use();
    std::filesystem::path helper;
    if (const auto reason = whyApprovalCannotBeAsked(&helper)) {
        *error = *reason + " Remove " + configurationFiles() +
                 " as administrator, or the Orvello Camera V4L2 device comes back at every start.";
        return false;
    }
    const int status = runHelper(helper, loopback::kRemoveDeviceArgument);
    if (status == int(HelperExit::DevicePresent) && !loopback::hasConfiguration(options_.root)) {
        return true;
    }
    const bool isRefused =
        status == loopback::kPkexecDismissed || status == loopback::kPkexecNotAuthorized;
    *error = std::string(isRefused ? "Administrator approval to remove the Orvello Camera V4L2 "
                                     "device was refused"
                                   : "The Orvello Camera V4L2 device's configuration could not "
                                     "be removed") +
             ": " + configurationFiles() +
             " stay, and the device comes back at every start until they are removed.";
    return false;
}

} // namespace orvello::sysext
