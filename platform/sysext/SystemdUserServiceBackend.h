#pragma once

#include "foundation/ThreadChecks.h"
#include "sysext/ServiceBackend.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace orvello::sysext {

// The extension as a systemd user unit "<id>.service" in
// $XDG_CONFIG_HOME/systemd/user/, enabled (wanted by default.target, so it
// returns at the next login) and started through the user manager's D-Bus
// interface (org.freedesktop.systemd1 on the session bus). systemd restarts
// the unit when it crashes.
//
// Thread-bound to the extension manager's queue (D-Bus calls block it).
class SystemdUserServiceBackend final : public ServiceBackend {
public:
    struct Options {
        std::filesystem::path configHome;
        // Empty: $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus if it
        // exists. No session bus at all means no user manager.
        std::string sessionBusAddress;
        std::chrono::milliseconds callTimeout{10'000};
    };

    explicit SystemdUserServiceBackend(Options options);
    ~SystemdUserServiceBackend() override;

    // Whether a systemd user manager answers on the session bus. Connects on
    // first use. The other operations talk to the manager only when the
    // last call found one answering.
    bool isAvailable();

    const char* name() const override { return "systemd user unit"; }
    std::optional<SystemExtensionProperties>
    recordedInstallation(const std::string& identifier) override;
    bool isManagedProcess(const std::string& identifier, pid_t pid) override;
    bool install(const ExtensionService& service, SystemExtensionError* error) override;
    std::optional<SystemExtensionError> startFailure(const ExtensionService& service) override;
    bool uninstall(const std::string& identifier, SystemExtensionError* error) override;

    // The unit file for the service; nothing if its command cannot be
    // written into one.
    static std::optional<std::string> unitFileText(const ExtensionService& service);
    std::filesystem::path unitFilePath(const std::string& identifier) const;
    bool hasUnitFile(const std::string& identifier) const;

private:
    struct Bus;
    Options options_;
    std::unique_ptr<Bus> bus_;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::sysext
