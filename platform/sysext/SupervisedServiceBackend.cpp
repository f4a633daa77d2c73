/*
 * Runs each extension under a supervisor of its own and keeps an autostart entry for the next
 * login. The entry on disk is the lasting record, which recordedInstallation() reads back; the
 * supervisors exist only in this object and are created by install(). After install() succeeds,
 * the caller polls startFailure() while it waits for the extension to answer. uninstall() stops
 * the process first and then removes the entry.
 */
#include "sysext/SupervisedServiceBackend.h"

#include "sysext/ProcessControl.h"
#include "sysext/ServiceRecord.h"

namespace orvello::sysext {

SupervisedServiceBackend::SupervisedServiceBackend(Options options) : options_(std::move(options))
{
}

AutostartEntry SupervisedServiceBackend::entryFor(const std::string& identifier) const
{
    // Built afresh for each call, so no entry contents are cached here and a read reflects the
    // file as it is now.
    return AutostartEntry(options_.configHome, identifier);
}

std::optional<SystemExtensionProperties>
SupervisedServiceBackend::recordedInstallation(const std::string& identifier)
{
    const auto use = useChecker_.use();
    const auto keys = entryFor(identifier).read();
    if (!keys) {
        return std::nullopt;
    }
    return serviceRecordFromKeys(identifier, *keys);
}

bool SupervisedServiceBackend::isManagedProcess(const std::string& identifier, pid_t pid)
{
    const auto use = useChecker_.use();
    const auto found = supervisors_.find(identifier);
    // Only processes started through install() on this object are known. One that the session
    // started from the autostart entry has no supervisor here, so the answer for it is false.
    return found != supervisors_.end() && found->second->status().pid == pid;
}

bool SupervisedServiceBackend::install(const ExtensionService& service, SystemExtensionError* error)
{
    const auto use = useChecker_.use();
    const std::string& identifier = service.properties.bundleIdentifier;
    // The executable is the first word and the arguments follow. The supervisor below gets the
    // same executable and arguments, so the next login starts the same command.
    std::vector<std::string> command{service.properties.executable.string()};
    command.insert(command.end(), service.arguments.begin(), service.arguments.end());

    AutostartEntry::Contents contents;
    contents.name = service.displayName;
    contents.comment = "Publishes the Orvello virtual camera to other programs";
    contents.command = std::move(command);
    contents.isHiddenFromMenus = true;
    // These keys are what recordedInstallation() later turns back into the build's properties.
    contents.extraKeys = serviceRecordKeys(service.properties);
    std::string message;
    // Written before any supervisor is touched: if this fails, a process that is already running
    // keeps running.
    if (!entryFor(identifier).write(contents, &message)) {
        if (error) {
            *error = {SystemExtensionError::Code::FileSystemFailed,
                      "The camera extension's autostart entry cannot be written: " + message};
        }
        return false;
    }

    auto& supervisor = supervisors_[identifier];
    // operator[] has just inserted a null pointer if this identifier is new. A supervisor left
    // from an earlier install is used again.
    if (!supervisor) {
        supervisor = std::make_unique<ProcessSupervisor>();
    }
    // The same build already running under supervision stays as it is.
    const auto status = supervisor->status();
    // Both conditions are needed: a supervisor that currently has no process falls through to a
    // stop and a fresh start.
    if (status.isSupervising && status.pid &&
        supervisor->executable() == service.properties.executable) {
        return true;
    }
    // Also reached with a supervisor that was only just created and has nothing to stop.
    supervisor->stop();
    ProcessSupervisor::Options supervision;
    supervision.executable = service.properties.executable;
    supervision.arguments = service.arguments;
    supervision.initialBackoff = options_.initialBackoff;
    supervision.maximumBackoff = options_.maximumBackoff;
    supervision.stopTimeout = options_.stopTimeout;
    if (!supervisor->start(std::move(supervision), &message)) {
        if (error) {
            *error = {SystemExtensionError::Code::StartFailed,
                      "The camera extension could not be started: " + message + "."};
        }
        return false;
    }
    return true;
}

std::optional<SystemExtensionError>
SupervisedServiceBackend::startFailure(const ExtensionService& service)
{
    const auto use = useChecker_.use();
    const auto found = supervisors_.find(service.properties.bundleIdentifier);
    // With no supervisor there is nothing to wait for, so the caller gets a failure at once.
    if (found == supervisors_.end()) {
        return SystemExtensionError{SystemExtensionError::Code::StartFailed,
                                    "The camera extension is not running."};
    }
    const auto status = found->second->status();
    // One recorded exit is enough, even if the process has been restarted since. The empty result
    // below means only that no failure is known yet, not that the extension answers.
    if (status.exitCount > 0 && status.lastWaitStatus) {
        return SystemExtensionError{SystemExtensionError::Code::StartFailed,
                                    "The camera extension exited right after it started (" +
                                        describeWaitStatus(*status.lastWaitStatus) + ")."};
    }
    return std::nullopt;
}

bool SupervisedServiceBackend::uninstall(const std::string& identifier, SystemExtensionError* error)
{
    const auto use = useChecker_.use();
    const auto found = supervisors_.find(identifier);
    // Having no supervisor is no error: the entry may come from an earlier run of the program and
    // still has to be removed. A stopped supervisor stays in the map for a later install().
    if (found != supervisors_.end()) {
        found->second->stop();
    }
    std::string message;
    if (!entryFor(identifier).remove(&message)) {
        if (error) {
            *error = {SystemExtensionError::Code::FileSystemFailed,
                      "The camera extension's autostart entry cannot be removed: " + message};
        }
        return false;
    }
    return true;
}

} // namespace orvello::sysext
