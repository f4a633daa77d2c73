#pragma once

#include "sysext/LoopbackDeviceProvisioner.h"
#include "sysext/SystemExtensionManager.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvello::sysext {

// The system extension manager on a Linux desktop: an extension becomes a
// per-user service that starts with the session.
//
// Activation installs the extension's executable (shipped in
// libexec/orvello/) as a systemd user unit named after the identifier where
// a user manager answers on the session bus, and otherwise as a process this
// program supervises plus an XDG autostart entry; it then starts it and
// completes once the extension's provider socket
// ($XDG_RUNTIME_DIR/camera-providers/<id>.sock) answers, failing after the
// answer timeout. Another build found installed or running is replaced only
// if the delegate says so. Deactivation stops the extension and removes what
// activation installed, the administrator step's configuration included.
//
// Thread-safe. Requests are carried out one at a time on a queue of the
// manager's own; delegates hear the outcome on their request's queue.
// Destroying the manager lets the request in progress end early and leaves a
// running extension running.
class UserServiceExtensionManager final : public SystemExtensionManager {
public:
    struct Extension {
        std::string identifier;
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        std::string displayName;
    };

    enum class ServiceManager { Automatic, Systemd, Supervised };

    struct Configuration {
        std::vector<Extension> extensions;
        // The build being installed: version and build number.
        std::string shortVersion;
        std::string buildVersion;
        // Empty: $XDG_CONFIG_HOME (or ~/.config).
        std::filesystem::path configHome;
        // Automatic: systemd where a user manager answers, else supervised.
        ServiceManager serviceManager = ServiceManager::Automatic;
        // Empty: the user's session bus.
        std::string sessionBusAddress;
        std::chrono::milliseconds answerTimeout{5'000};
        std::chrono::milliseconds stopTimeout{3'000};
        std::chrono::milliseconds initialRestartBackoff{500};
        std::chrono::milliseconds maximumRestartBackoff{30'000};
        // The administrator step after the extension answers; none unless
        // set (defaultConfiguration() sets the pkexec one). A refused or
        // failed step fails the request and leaves the extension running.
        std::shared_ptr<LoopbackDeviceProvisioner> loopbackProvisioner;
    };

    // The camera extension of the tree this program runs from.
    static Configuration defaultConfiguration();

    explicit UserServiceExtensionManager(Configuration configuration);
    ~UserServiceExtensionManager() override;
    UserServiceExtensionManager(const UserServiceExtensionManager&) = delete;
    UserServiceExtensionManager& operator=(const UserServiceExtensionManager&) = delete;

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

private:
    class Core;
    std::shared_ptr<Core> core_;
};

} // namespace orvello::sysext
