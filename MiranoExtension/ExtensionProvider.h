#pragma once

#include "cmio/provider/Provider.h"
#include "cmio/provider/ProviderSource.h"
#include "dispatch/DispatchQueue.h"
#include "foundation/ThreadChecks.h"

#include <memory>
#include <string_view>

namespace orvello {

class CameraExtensionDeviceSource;

// The camera extension's provider: creates the one virtual camera device and
// answers the provider-level questions (its properties, whether a client may
// connect). Holds no per-client state.
//
// Thread-safe: after construction nothing changes; the service calls the
// provider operations on the client queue.
class CameraExtensionProviderSource final : public cmio::ProviderSource {
public:
    static constexpr std::string_view kManufacturer = "Korvane";

    // Creates the provider (calls on the given client queue, or without one
    // on a queue the service chooses) and adds the virtual camera "Orvello
    // Camera" to it. A failure to add the device ends the process.
    explicit CameraExtensionProviderSource(
        std::shared_ptr<dispatch::DispatchQueue> clientQueue = nullptr);
    ~CameraExtensionProviderSource() override;

    CameraExtensionProviderSource(const CameraExtensionProviderSource&) = delete;
    CameraExtensionProviderSource& operator=(const CameraExtensionProviderSource&) = delete;

    const cmio::ProviderRef& provider() const { return _provider; }
    const std::shared_ptr<CameraExtensionDeviceSource>& deviceSource() const
    {
        return _deviceSource;
    }

    bool connectClient(const cmio::ClientRef& client, cmio::ExtensionError* error) override;
    void disconnectClient(const cmio::ClientRef& client) override;
    cmio::PropertySet availableProperties() override;
    std::optional<cmio::ProviderProperties>
    providerPropertiesForProperties(const cmio::PropertySet& properties,
                                    cmio::ExtensionError* error) override;
    bool setProviderProperties(const cmio::ProviderProperties& properties,
                               cmio::ExtensionError* error) override;

private:
    cmio::ProviderRef _provider;
    std::shared_ptr<CameraExtensionDeviceSource> _deviceSource;
    [[no_unique_address]] ExclusiveUseChecker _useChecker;
};

// The extension process: creates the provider source, serves its provider
// and runs the main run loop until SIGTERM or SIGINT. Returns the process's
// exit status. Call from main() before any other thread exists.
int runCameraExtension();

} // namespace orvello
