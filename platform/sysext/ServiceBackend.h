#pragma once

#include "sysext/SystemExtensionError.h"
#include "sysext/SystemExtensionProperties.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvello::sysext {

// One extension as a per-user service: which build, and how it is run.
struct ExtensionService {
    SystemExtensionProperties properties;
    std::vector<std::string> arguments;
    std::string displayName;
};

// A way to run an extension as a per-user service that returns at the next
// login: a systemd user unit, or a process this program supervises plus an
// XDG autostart entry.
//
// Thread-bound to the extension manager's queue.
class ServiceBackend {
public:
    virtual ~ServiceBackend() = default;

    virtual const char* name() const = 0;

    // The build this backend has recorded as installed, if any.
    virtual std::optional<SystemExtensionProperties>
    recordedInstallation(const std::string& identifier) = 0;

    // Whether the process serving the extension now is the one this backend
    // runs (and so is stopped by uninstall()).
    virtual bool isManagedProcess(const std::string& identifier, pid_t pid) = 0;

    // Installs the service and starts it; the caller then waits for the
    // extension to answer. False with the error.
    virtual bool install(const ExtensionService& service, SystemExtensionError* error) = 0;

    // While the caller waits: a start failure, once one is known (the
    // process exited, the unit failed).
    virtual std::optional<SystemExtensionError> startFailure(const ExtensionService& service) = 0;

    // Stops the service and removes everything install() wrote. Removing
    // what is not there is no error. False with the error.
    virtual bool uninstall(const std::string& identifier, SystemExtensionError* error) = 0;
};

} // namespace orvello::sysext
