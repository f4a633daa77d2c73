#pragma once

#include "cmio/PropertyAddress.h"
#include "cmio/client/Hardware.h"
#include "cmio/detail/ClientConnection.h"
#include "cmio/detail/EventLoop.h"
#include "foundation/Mutex.h"
#include "foundation/Result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace orvello::cmio::detail {

// Every connection of this process to a provider, and the table that maps
// the application's object ids to them. One per process, made at the first
// use of shared() and never destroyed (a forked child gets a fresh one).
//
// Thread-safe. Owns the delivery thread (an EventLoop over every connection),
// started when the first connection is made, on which every message from a
// provider is handled and a lost connection's handlers run.
class ClientRegistry {
public:
    static ClientRegistry& shared();

    ClientRegistry();
    ~ClientRegistry();
    ClientRegistry(const ClientRegistry&) = delete;
    ClientRegistry& operator=(const ClientRegistry&) = delete;

    // Connects to every provider socket in the directory not yet connected
    // and lists the devices of all of them, providers in socket-name order.
    std::vector<ObjectID> refreshDevices();

    std::shared_ptr<ClientConnection> connectionOf(ObjectID id) const;
    ObjectID assignId(const std::shared_ptr<ClientConnection>& connection);

    bool isDeliveryThread() const;

    std::uint64_t addConnectionLostHandler(ProviderConnectionLostHandler handler);
    void removeConnectionLostHandler(std::uint64_t token);

    const pid_t processId;

private:
    std::shared_ptr<ClientConnection> connect(const std::filesystem::path& path);
    bool ensureDeliveryThread() REQUIRES(registryLock_);
    // Delivery thread: reads what the connection of the token sent.
    void deliver(std::uint64_t token);
    static std::uint64_t tokenOf(const ClientConnection& connection);
    void lose(const std::shared_ptr<ClientConnection>& connection);

    mutable Mutex registryLock_;
    std::map<std::filesystem::path, std::shared_ptr<ClientConnection>>
        connections_ GUARDED_BY(registryLock_);
    std::map<ObjectID, std::weak_ptr<ClientConnection>> objects_ GUARDED_BY(registryLock_);
    ObjectID nextObjectId_ GUARDED_BY(registryLock_) = kSystemObject + 1;
    std::map<std::uint64_t, ProviderConnectionLostHandler> lostHandlers_ GUARDED_BY(registryLock_);
    std::uint64_t nextHandlerToken_ GUARDED_BY(registryLock_) = 1;

    bool isDeliveryStarted_ GUARDED_BY(registryLock_) = false;
    bool isStopping_ GUARDED_BY(registryLock_) = false;

    // Made with the registry and never replaced, so any thread may ask it
    // whether it is the delivery thread; started by the first connection.
    const Result<std::unique_ptr<EventLoop>> loop_;
};

} // namespace orvello::cmio::detail
