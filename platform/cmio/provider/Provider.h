#pragma once

#include "cmio/PropertyState.h"
#include "cmio/provider/Client.h"
#include "cmio/provider/Device.h"
#include "cmio/provider/ExtensionError.h"
#include "cmio/provider/ProviderSource.h"
#include "cmio/provider/ServiceOptions.h"
#include "dispatch/DispatchQueue.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace orvello::cmio {

class Provider;
using ProviderRef = std::shared_ptr<Provider>;

namespace detail {
class ProviderService;
}

// A camera extension's provider: its devices, and the service that serves
// them to applications over a Unix socket in the provider directory.
//
// The service calls the provider, device and stream sources on the client
// queue given at creation, or, without one, on a serial queue of its own.
// Consume completions run on another serial queue of the service.
//
// Thread-safe. The provider keeps its source by reference; the source must
// outlive the provider (the extension's provider source owns it).
class Provider : public std::enable_shared_from_this<Provider> {
public:
    static ProviderRef create(ProviderSource& source,
                              std::shared_ptr<dispatch::DispatchQueue> clientQueue = nullptr);
    ~Provider();
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    ProviderSource& source() const { return source_; }

    // Adds a device; clients see it from then on. False (with the error) for
    // a device already added, a device id already present, or more than
    // kMaximumDevices devices.
    bool addDevice(const DeviceRef& device, ExtensionError* error);
    bool removeDevice(const DeviceRef& device, ExtensionError* error);
    std::vector<DeviceRef> devices() const;

    static constexpr std::size_t kMaximumDevices = 16;

    // Announces changed provider properties to connected clients.
    void notifyPropertiesChanged(const PropertyStates& propertyStates);

    // The clients connected now.
    std::vector<ClientRef> clients() const;

    // Starts serving the provider: creates the provider directory (0700) if
    // needed, replaces a stale socket left by a dead process, and listens on
    // the socket (0600). False, with one log line saying why, when
    // XDG_RUNTIME_DIR is unset, the identifier is unusable, another live
    // process serves the same socket, or the socket cannot be made. Starting
    // a provider that is already served succeeds and does nothing.
    static bool startService(const ProviderRef& provider, const ServiceOptions& options = {});

    // Stops serving: closes every connection (each client's streams are
    // stopped as if it had gone), removes the socket and joins the service's
    // threads. Waits for the client queue, so not from there.
    static void stopService(const ProviderRef& provider);

    bool isServing() const;
    // The socket the service listens on while serving.
    std::optional<std::filesystem::path> socketPath() const;

    // For the service and the streams.
    const std::shared_ptr<dispatch::DispatchQueue>& clientQueue() const { return clientQueue_; }

private:
    Provider(ProviderSource& source, std::shared_ptr<dispatch::DispatchQueue> clientQueue);
    friend class detail::ProviderService;

    ProviderSource& source_;
    std::shared_ptr<dispatch::DispatchQueue> clientQueue_;
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace orvello::cmio
