#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/Protocol.h"
#include "cmio/detail/EventLoop.h"
#include "cmio/detail/MessageSocket.h"
#include "cmio/detail/ObjectStates.h"
#include "cmio/detail/ProviderSocket.h"
#include "cmio/detail/ServiceConnection.h"
#include "cmio/detail/StreamRouter.h"
#include "cmio/provider/Client.h"
#include "cmio/provider/Device.h"
#include "cmio/provider/ExtensionError.h"
#include "cmio/provider/ProviderSource.h"
#include "cmio/provider/ServiceOptions.h"
#include "dispatch/DispatchQueue.h"
#include "foundation/Mutex.h"
#include "foundation/Result.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace orvello::cmio::detail {

// The provider's side of the camera device service: its devices, the socket
// it listens on, every connection, and the requests they make.
//
// Owned by the Provider (shared with its devices and streams, which hold it
// weakly). Thread-safe. While serving it owns the I/O thread (an EventLoop
// over the listening socket and the connections), which receives and
// dispatches messages; the sources are called on the client queue; consume
// completions run on the stream router's completion queue.
class ServiceCore : public std::enable_shared_from_this<ServiceCore> {
public:
    ServiceCore(ProviderSource& source, std::shared_ptr<dispatch::DispatchQueue> clientQueue);
    ~ServiceCore();

    dispatch::DispatchQueue& clientQueue() { return *clientQueue_; }
    const std::shared_ptr<dispatch::DispatchQueue>& sharedClientQueue() const
    {
        return clientQueue_;
    }
    dispatch::DispatchQueue& completionQueue() { return streams_.completionQueue(); }

    // Any thread. The error's code is a camera device service status.
    Result<void> addDevice(const DeviceRef& device);
    Result<void> removeDevice(const DeviceRef& device);
    std::vector<DeviceRef> devices() const;

    // Any thread but the I/O thread.
    bool start(const ServiceOptions& options);
    void stop();
    bool isServing() const;
    std::optional<std::filesystem::path> socketPath() const;
    std::vector<ClientRef> clients() const;

    // Tells every connection: the devices or streams changed (sent from the
    // client queue, where the stream sources are asked for their formats).
    void topologyChanged();
    void broadcast(const protocol::Message& message);
    // Tells every client that these properties of the object (the provider,
    // a device or a stream, by wire id) changed; as many names as fit.
    void broadcastPropertiesChanged(std::uint32_t objectId, const PropertyStates& propertyStates);

    // Runs the block on the client queue and waits for it (or runs it at
    // once when already there).
    void runOnClientQueueAndWait(const dispatch::Block& block);

    // Starts a source stream for an in-process reader (on the client queue,
    // waiting for it), or says why the source would not; and stops it.
    Result<void> startForLocalReader(Stream& stream, const ClientRef& client);
    void stopForLocalReader(Stream& stream);

    // Any thread: hands a pending sink frame to a consume completion.
    void deliverConsumed(const std::shared_ptr<ServiceConnection>& connection,
                         std::uint32_t streamId, PendingSinkFrame frame, bool hasMore,
                         Stream::ConsumeCompletion completion);

private:
    // I/O thread (ServiceCore.cpp).
    void handleEvent(std::uint64_t token, std::uint32_t events);
    void acceptConnections();
    void readConnection(const std::shared_ptr<ServiceConnection>& connection);
    void tearDown(const std::shared_ptr<ServiceConnection>& connection);

    // I/O thread (ServiceRequests.cpp): what each message from a client does.
    void handleMessage(const std::shared_ptr<ServiceConnection>& connection,
                       ReceivedMessage& received);
    void handleRequest(const std::shared_ptr<ServiceConnection>& connection,
                       const protocol::Message& message);

    // Client queue (ServiceRequests.cpp).
    protocol::Message answer(const std::shared_ptr<ServiceConnection>& connection,
                             const protocol::Message& request);
    void cleanUpOnClientQueue(const std::shared_ptr<ServiceConnection>& connection);

    StreamRef findStream(std::uint32_t streamId, std::uint32_t deviceId = 0) const;
    DeviceRef findDevice(std::uint32_t deviceId) const;
    std::vector<std::shared_ptr<ServiceConnection>> connections() const;

    ProviderSource& source_;
    std::shared_ptr<dispatch::DispatchQueue> clientQueue_;
    StreamRouter streams_;

    mutable Mutex devicesLock_;
    std::vector<DeviceRef> devices_ GUARDED_BY(devicesLock_);

    // Guards connections_, nextConnectionId_ and the serving state (socket_,
    // loop_).
    mutable Mutex connectionsLock_;
    std::map<std::uint64_t, std::shared_ptr<ServiceConnection>>
        connections_ GUARDED_BY(connectionsLock_);
    std::uint64_t nextConnectionId_ GUARDED_BY(connectionsLock_) = 16;
    std::unique_ptr<ProviderSocket> socket_ GUARDED_BY(connectionsLock_);
    std::unique_ptr<EventLoop> loop_ GUARDED_BY(connectionsLock_);
};

} // namespace orvello::cmio::detail
