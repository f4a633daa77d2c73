#pragma once

#include "foundation/ThreadChecks.h"
#include "sysext/AutostartEntry.h"
#include "sysext/ProcessSupervisor.h"
#include "sysext/ServiceBackend.h"

#include <filesystem>
#include <map>
#include <memory>

namespace orvello::sysext {

// The extension as a process this program starts and restarts when it
// crashes (see ProcessSupervisor), plus an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<id>.desktop) so that the session starts it
// again at the next login. For sessions without a systemd user manager.
//
// Thread-bound to the extension manager's queue.
class SupervisedServiceBackend final : public ServiceBackend {
public:
    struct Options {
        std::filesystem::path configHome;
        std::chrono::milliseconds initialBackoff{500};
        std::chrono::milliseconds maximumBackoff{30'000};
        std::chrono::milliseconds stopTimeout{3'000};
    };

    explicit SupervisedServiceBackend(Options options);

    const char* name() const override { return "supervised process"; }
    std::optional<SystemExtensionProperties>
    recordedInstallation(const std::string& identifier) override;
    bool isManagedProcess(const std::string& identifier, pid_t pid) override;
    bool install(const ExtensionService& service, SystemExtensionError* error) override;
    std::optional<SystemExtensionError> startFailure(const ExtensionService& service) override;
    bool uninstall(const std::string& identifier, SystemExtensionError* error) override;

private:
    AutostartEntry entryFor(const std::string& identifier) const;

    Options options_;
    std::map<std::string, std::unique_ptr<ProcessSupervisor>> supervisors_;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::sysext
