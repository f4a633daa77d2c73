#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/Protocol.h"
#include "cmio/detail/BufferExporter.h"
#include "cmio/detail/BufferImporter.h"
#include "cmio/detail/MessageSocket.h"
#include "cmio/detail/ObjectStates.h"
#include "cmio/provider/Client.h"
#include "cmio/provider/Device.h"
#include "cmio/provider/ExtensionError.h"
#include "cmio/provider/ProviderSource.h"
#include "cmio/provider/ServiceOptions.h"
#include "dispatch/DispatchQueue.h"
#include "dispatch/SerialQueue.h"
#include "media/UniqueFd.h"
#include "media/VideoFormatDescription.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace orvello::cmio::detail {

// Limits that keep one client from making the service hold unbounded state.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxBuffersPerPeer = 32;
inline constexpr std::size_t kMaxFramesHeldPerReader = 8;
inline constexpr int kMaxOutstandingRequests = 8;
inline constexpr int kMaxMessagesPerWakeup = 32;
// A frame goes to a reader only while this much of its socket's send buffer
// is free, so the small control messages around it always fit.
inline constexpr int kFrameSendMargin = 32 * 1024;

// One client process's connection to the service.
//
// Thread-safe where marked: sending happens on any thread under the send
// lock; the receiving side (importer, receive buffer) belongs to the I/O
// thread; the stream bookkeeping belongs to the provider's client queue.
class ServiceConnection : public std::enable_shared_from_this<ServiceConnection> {
public:
    ServiceConnection(std::uint64_t id, media::UniqueFd socket, ClientRef client);

    const std::uint64_t id;
    const ClientRef client;

    // Any thread.
    SendResult send(const protocol::Message& message);
    // Sends one frame of an output stream unless the reader is behind;
    // false if the frame was dropped for this reader.
    bool sendOutputFrame(const protocol::OutputFrame& frame, const media::PixelBufferRef& buffer);
    // The reader let go of frames of a buffer it was sent.
    void releaseExported(std::uint64_t bufferId, std::uint32_t count);
    void forgetExported(std::uint64_t bufferId);
    // Ends the connection from any thread: the I/O thread notices and tears
    // it down.
    void shutdown();
    bool isClosed() const { return isClosed_.load(); }

    // I/O thread.
    int socketDescriptor() const { return socketDescriptor_; }
    void close();
    BufferImporter importer{kMaxBuffersPerPeer};
    std::vector<std::uint8_t> receiveBuffer;
    std::atomic<bool> hasSaidHello{false}; // written on the I/O thread, read by broadcasts
    media::VideoFormatDescriptionRef lastFormat;

    // Provider's client queue.
    std::set<std::uint32_t> startedStreams;
    bool isAccepted = false;
    std::atomic<int> outstandingRequests{0};

private:
    mutable std::mutex sendLock_; // guards socket_ and exporter_
    media::UniqueFd socket_;
    const int socketDescriptor_;
    BufferExporter exporter_{kMaxBuffersPerPeer, kMaxFramesHeldPerReader};
    std::atomic<bool> isClosed_{false};
};

// The provider's side of the camera device service: its devices, the socket
// it listens on, every connection, and the requests they make.
//
// Thread-safe. Owns the I/O thread (epoll over the listening socket, the
// connections and a wake-up eventfd) while serving; calls the sources on the
// client queue and runs consume completions on the completion queue.
class ServiceCore : public std::enable_shared_from_this<ServiceCore> {
public:
    ServiceCore(ProviderSource& source, std::shared_ptr<dispatch::DispatchQueue> clientQueue);
    ~ServiceCore();

    dispatch::DispatchQueue& clientQueue() { return *clientQueue_; }
    const std::shared_ptr<dispatch::DispatchQueue>& sharedClientQueue() const
    {
        return clientQueue_;
    }
    dispatch::DispatchQueue& completionQueue() { return completionQueue_; }

    bool addDevice(const DeviceRef& device, ExtensionError* error);
    bool removeDevice(const DeviceRef& device, ExtensionError* error);
    std::vector<DeviceRef> devices() const;

    bool start(const ServiceOptions& options);
    void stop();
    bool isServing() const;
    std::optional<std::filesystem::path> socketPath() const;
    std::vector<ClientRef> clients() const;

    // Tells every connection: the devices or streams changed (sent from the
    // client queue, where the stream sources are asked for their formats).
    void topologyChanged();
    void broadcast(const protocol::Message& message);

    // Runs the block on the client queue and waits for it (or runs it at
    // once when already there).
    void runOnClientQueueAndWait(const dispatch::Block& block);

    // Stops a source stream for an in-process reader, and starts it.
    bool startForLocalReader(Stream& stream, const ClientRef& client, ExtensionError* error);
    void stopForLocalReader(Stream& stream);

    // Hands a pending sink frame to a consume completion.
    void deliverConsumed(const std::shared_ptr<ServiceConnection>& connection,
                         std::uint32_t streamId, PendingSinkFrame frame, bool hasMore,
                         Stream::ConsumeCompletion completion);

private:
    void runIoThread();
    void acceptConnections();
    void readConnection(const std::shared_ptr<ServiceConnection>& connection);
    void handleMessage(const std::shared_ptr<ServiceConnection>& connection,
                       ReceivedMessage& received);
    void handleRequest(const std::shared_ptr<ServiceConnection>& connection,
                       const protocol::Message& message);
    void handleSinkFrame(const std::shared_ptr<ServiceConnection>& connection,
                         const protocol::SinkFrame& frame);
    void tearDown(const std::shared_ptr<ServiceConnection>& connection);
    void cleanUpOnClientQueue(const std::shared_ptr<ServiceConnection>& connection);
    void wake();

    // Client queue.
    protocol::Topology buildTopology();
    protocol::Message answer(const std::shared_ptr<ServiceConnection>& connection,
                             const protocol::Message& request);
    Status startStreamFor(const std::shared_ptr<ServiceConnection>& connection,
                          std::uint32_t deviceId, std::uint32_t streamId);
    Status stopStreamFor(const std::shared_ptr<ServiceConnection>& connection,
                         std::uint32_t streamId, bool isConnectionGone);

    StreamRef findStream(std::uint32_t streamId, std::uint32_t deviceId = 0) const;
    DeviceRef findDevice(std::uint32_t deviceId) const;

    ProviderSource& source_;
    std::shared_ptr<dispatch::DispatchQueue> clientQueue_;
    dispatch::SerialQueue completionQueue_;

    mutable std::mutex devicesLock_; // guards devices_
    std::vector<DeviceRef> devices_;

    mutable std::mutex connectionsLock_; // guards connections_, closing_ and the serving state
    std::map<std::uint64_t, std::shared_ptr<ServiceConnection>> connections_;
    std::vector<std::shared_ptr<ServiceConnection>> closing_;
    std::optional<std::filesystem::path> socketPath_;
    std::uint64_t nextConnectionId_ = 16;
    std::atomic<bool> isStopping_{false};

    media::UniqueFd listenSocket_;
    media::UniqueFd lockFile_;
    media::UniqueFd epoll_;
    media::UniqueFd wakeEvent_;
    std::thread ioThread_;
};

} // namespace orvello::cmio::detail
