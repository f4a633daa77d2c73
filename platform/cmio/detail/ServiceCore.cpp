/*
 * Runs the provider's service: it keeps the device list, accepts client connections and links them
 * to the provider's sources. Work happens in three places: on the caller's thread, on the I/O
 * thread that runs handleEvent() and what it calls, and on the client queue, where the sources are
 * called. devicesLock_ guards the device list, connectionsLock_ the socket, the event loop and the
 * table of connections. Sending and waiting for the client queue are done on copies, after the
 * lock is let go. A connection leaves through tearDown(), or through stop() once the I/O thread
 * has ended.
 */
#include "cmio/detail/ServiceCore.h"

#include "cmio/detail/ObjectStates.h"
#include "cmio/detail/PropertyAnswers.h"
#include "cmio/detail/ServiceLogs.h"
#include "cmio/provider/Provider.h"
#include "dispatch/SerialQueue.h"
#include "foundation/Mutex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sys/epoll.h>
#include <unistd.h>

namespace orvello::cmio::detail {

namespace {

// The listening socket's token in the event loop; connections have their
// ids, which start above it.
constexpr std::uint64_t kListenToken = 1;

// The kernel cuts this name to 15 characters. If the process has already gone, the file does not
// open and the name is empty.
std::string executableNameOf(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace

ServiceCore::ServiceCore(ProviderSource& source,
                         std::shared_ptr<dispatch::DispatchQueue> clientQueue)
    : source_(source), clientQueue_(std::move(clientQueue)),
      streams_([this](std::uint32_t streamId, std::uint32_t deviceId) {
          return findStream(streamId, deviceId);
      })
{
    // Without a queue from the caller the core makes a serial one of its own, so calls to the
    // sources do not overlap.
    if (!clientQueue_) {
        clientQueue_ = std::make_shared<dispatch::SerialQueue>(
            "io.orvello.cmio.provider", dispatch::QualityOfService::UserInteractive);
    }
}

ServiceCore::~ServiceCore()
{
    // No shared pointer to this object is left here, so blocks that hold only a weak one find
    // nothing; stop() therefore passes its own block a plain pointer and waits for it.
    stop();
}

// ---------------------------------------------------------------------------
// Devices

Result<void> ServiceCore::addDevice(const DeviceRef& device)
{
    if (!device) {
        return Error{kStatusBadObject, "No device"};
    }
    {
        // The device's lock is held from the check to the assignment below, so two providers
        // adding the same device at once cannot both succeed. It is taken before devicesLock_;
        // code that needs both must keep this order.
        MutexLock deviceLock(device->state()->lock);
        // A device whose former provider no longer exists counts as free.
        if (device->state()->core.lock()) {
            return Error{kStatusIllegalOperation, "The device is already on a provider"};
        }
        MutexLock lock(devicesLock_);
        if (devices_.size() >= Provider::kMaximumDevices) {
            return Error{kStatusIllegalOperation, "The provider has too many devices"};
        }
        // Clients tell devices apart by id, so two different objects with an equal id are refused
        // as well.
        for (const auto& existing : devices_) {
            if (existing->deviceID() == device->deviceID()) {
                return Error{kStatusIllegalOperation, "A device with the id " +
                                                          device->deviceID().toString() +
                                                          " is already on the provider"};
            }
        }
        devices_.push_back(device);
        device->state()->core = weak_from_this();
    }
    // Reached with both locks released.
    topologyChanged();
    return {};
}

Result<void> ServiceCore::removeDevice(const DeviceRef& device)
{
    if (!device) {
        return Error{kStatusBadObject, "No device"};
    }
    {
        MutexLock lock(devicesLock_);
        // Compares the references, so another object with the same device id does not match.
        const auto it = std::find(devices_.begin(), devices_.end(), device);
        if (it == devices_.end()) {
            return Error{kStatusBadObject, "The device is not on this provider"};
        }
        devices_.erase(it);
    }
    // Every client's streams of the device end as if the client had stopped them.
    runOnClientQueueAndWait([this, device] {
        const auto all = connections();
        for (const auto& stream : device->streams()) {
            for (const auto& connection : all) {
                if (connection->startedStreams.count(stream->state()->objectId) != 0) {
                    streams_.stop(connection, stream->state()->objectId, false);
                }
            }
        }
    });
    {
        // Cleared only now: until then addDevice() refuses the device, so it cannot join another
        // provider while its streams are still being stopped.
        MutexLock deviceLock(device->state()->lock);
        device->state()->core.reset();
    }
    topologyChanged();
    return {};
}

std::vector<DeviceRef> ServiceCore::devices() const
{
    MutexLock lock(devicesLock_);
    return devices_;
}

DeviceRef ServiceCore::findDevice(std::uint32_t deviceId) const
{
    MutexLock lock(devicesLock_);
    return detail::findDevice(devices_, deviceId);
}

StreamRef ServiceCore::findStream(std::uint32_t streamId, std::uint32_t deviceId) const
{
    // Searches a copy of the list, so devicesLock_ is not held while the devices are asked for
    // their streams.
    return detail::findStream(devices(), streamId, deviceId);
}

void ServiceCore::runOnClientQueueAndWait(const dispatch::Block& block)
{
    // Already on the queue, the block runs in place; queueing it and waiting would block the queue
    // on itself.
    if (clientQueue_->isCurrent()) {
        block();
        return;
    }
    std::promise<void> done;
    // The references stay valid because this function does not return before the block has run.
    // Callers must not hold a lock the block needs: several blocks take connectionsLock_.
    clientQueue_->async([&block, &done] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

// ---------------------------------------------------------------------------
// Serving

bool ServiceCore::start(const ServiceOptions& options)
{
    MutexLock lock(connectionsLock_);
    // A second start succeeds without looking at the new options.
    if (socket_) {
        return true;
    }
    auto socket = ProviderSocket::open(options);
    if (!socket) {
        serviceLog().error("%s", socket.error().message.c_str());
        return false;
    }
    auto loop = EventLoop::create();
    if (!loop || !(*loop)->add((*socket)->descriptor(), kListenToken)) {
        const int error = loop ? errno : loop.error().code;
        serviceLog().error("Cannot serve the camera provider: epoll failed: %s",
                           std::strerror(error));
        return false; // the socket file goes with the socket
    }
    // Both members are set before the loop starts. connectionsLock_ is still held as well, so an
    // early connection waits in acceptConnections() until start() is done.
    socket_ = std::move(*socket);
    loop_ = std::move(*loop);
    loop_->start("cmio-service", serviceLog(),
                 [this](std::uint64_t token, std::uint32_t events) { handleEvent(token, events); });
    serviceLog().info("Serving the camera provider on %s", socket_->path().c_str());
    return true;
}

void ServiceCore::stop()
{
    EventLoop* loop = nullptr;
    {
        MutexLock lock(connectionsLock_);
        if (!socket_) {
            return;
        }
        // Only the pointer is taken under the lock. The I/O thread takes the same lock while
        // handling events, so holding it while waiting for that thread to end could deadlock.
        loop = loop_.get();
    }
    loop->stop(); // the I/O thread has ended when this returns
    std::vector<std::shared_ptr<ServiceConnection>> remaining;
    {
        MutexLock lock(connectionsLock_);
        for (auto& [id, connection] : connections_) {
            remaining.push_back(connection);
        }
        connections_.clear();
        socket_.reset(); // removes the socket file, then gives up the lock
        loop_.reset();
    }
    // With the I/O thread ended, this thread may touch the receiving state that close() clears.
    for (const auto& connection : remaining) {
        connection->close();
    }
    // The wait keeps both the captured pointer and the local list valid while the block runs.
    runOnClientQueueAndWait([this, &remaining] {
        for (const auto& connection : remaining) {
            cleanUpOnClientQueue(connection);
        }
    });
}

bool ServiceCore::isServing() const
{
    MutexLock lock(connectionsLock_);
    return socket_ != nullptr;
}

std::optional<std::filesystem::path> ServiceCore::socketPath() const
{
    MutexLock lock(connectionsLock_);
    if (!socket_) {
        return std::nullopt;
    }
    return socket_->path();
}

std::vector<ClientRef> ServiceCore::clients() const
{
    std::vector<ClientRef> clients;
    MutexLock lock(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
        clients.push_back(connection->client);
    }
    return clients;
}

std::vector<std::shared_ptr<ServiceConnection>> ServiceCore::connections() const
{
    std::vector<std::shared_ptr<ServiceConnection>> all;
    MutexLock lock(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
        all.push_back(connection);
    }
    return all;
}

// ---------------------------------------------------------------------------
// The I/O thread

void ServiceCore::handleEvent(std::uint64_t token, std::uint32_t events)
{
    if (token == kListenToken) {
        acceptConnections();
        return;
    }
    std::shared_ptr<ServiceConnection> connection;
    {
        MutexLock lock(connectionsLock_);
        const auto it = connections_.find(token);
        if (it != connections_.end()) {
            connection = it->second;
        }
    }
    // An event can arrive for a connection that was torn down earlier in the same batch.
    if (!connection) {
        return;
    }
    // Reading comes first even when a hang-up is reported too, so packets sent just before the
    // client left are still handled; the read then finds the end itself.
    if ((events & EPOLLIN) != 0) {
        readConnection(connection);
    } else if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        tearDown(connection);
    }
}

void ServiceCore::acceptConnections()
{
    ProviderSocket* listener = nullptr;
    {
        MutexLock lock(connectionsLock_);
        // The plain pointer stays valid outside the lock, because stop() ends this thread before
        // it destroys the socket.
        listener = socket_.get();
    }
    for (;;) {
        media::UniqueFd socket = listener->acceptNext();
        if (!socket) {
            return;
        }
        const auto peer = peerCredentials(socket.get());
        const pid_t pid = peer ? peer->pid : 0;
        const uid_t uid = peer ? peer->uid : 0;
        // The test for missing credentials is needed on its own: the uid then falls back to 0,
        // which would match a service running as root. Refused sockets close as the loop moves on.
        if (!peer || uid != ::geteuid()) {
            serviceLog().error("Refusing a connection from process %d of user %u", int(pid),
                               unsigned(uid));
            continue;
        }
        MutexLock lock(connectionsLock_);
        if (connections_.size() >= kMaxConnections) {
            serviceLog().error("Refusing a connection from process %d: too many connections",
                               int(pid));
            continue;
        }
        // Ids only count up, so a late event for an old connection cannot be taken for one of a
        // new connection.
        const std::uint64_t id = nextConnectionId_++;
        auto client = std::make_shared<const Client>(Uuid::random(), std::int32_t(pid),
                                                     std::uint32_t(uid), executableNameOf(pid));
        auto connection =
            std::make_shared<ServiceConnection>(id, std::move(socket), std::move(client));
        // Watching before the table entry exists is fine because events are handled on this same
        // thread, after this function returns. If it fails, dropping the connection closes its
        // socket.
        if (!loop_->add(connection->socketDescriptor(), id)) {
            serviceLog().error("Cannot watch a connection: %s", std::strerror(errno));
            continue;
        }
        connections_.emplace(id, std::move(connection));
    }
}

void ServiceCore::readConnection(const std::shared_ptr<ServiceConnection>& connection)
{
    // The limit gives other connections a turn: a client with 40 packets waiting has 32 handled in
    // this call.
    for (int i = 0; i < kMaxMessagesPerWakeup; ++i) {
        ReceivedMessage received;
        switch (
            receiveMessage(connection->socketDescriptor(), connection->receiveBuffer, received)) {
        case ReceiveResult::WouldBlock:
            return;
        case ReceiveResult::Closed:
            tearDown(connection);
            return;
        case ReceiveResult::Malformed:
            serviceLog().error("Closing the connection of process %d: malformed message",
                               connection->client->processID());
            tearDown(connection);
            return;
        case ReceiveResult::Packet:
            handleMessage(connection, received);
            // Handling the message, or a sender on another thread, may have shut the connection
            // down.
            if (connection->isClosed()) {
                tearDown(connection);
                return;
            }
            break;
        }
    }
}

void ServiceCore::tearDown(const std::shared_ptr<ServiceConnection>& connection)
{
    {
        MutexLock lock(connectionsLock_);
        // Whoever removes the table entry does the rest, so the clean-up is queued once however
        // often this is called.
        if (connections_.erase(connection->id) == 0) {
            return; // already torn down
        }
        if (loop_) {
            // Done before close(), while the connection still has the descriptor the loop knows it
            // by.
            loop_->remove(connection->socketDescriptor());
        }
    }
    connection->close();
    // The block keeps the connection alive until its clean-up but not the core, which may go away
    // first.
    clientQueue_->async([weakCore = weak_from_this(), connection] {
        if (const auto core = weakCore.lock()) {
            core->cleanUpOnClientQueue(connection);
        }
    });
}

// ---------------------------------------------------------------------------
// Telling clients

void ServiceCore::topologyChanged()
{
    if (!isServing()) {
        return;
    }
    // The topology is built when the block runs, not when it is queued, so it shows the devices as
    // they are by then. The sources it asks are called on this queue.
    clientQueue_->async([weakCore = weak_from_this()] {
        const auto core = weakCore.lock();
        if (!core) {
            return;
        }
        const protocol::Message message{0, buildTopology(core->devices())};
        for (const auto& connection : core->connections()) {
            // A client that missed this message would go on with an outdated list of devices, so
            // its connection is ended instead.
            if (connection->isAccepted && connection->send(message) != SendResult::Sent) {
                connection->shutdown();
            }
        }
    });
}

void ServiceCore::broadcast(const protocol::Message& message)
{
    std::vector<std::shared_ptr<ServiceConnection>> connections;
    {
        MutexLock lock(connectionsLock_);
        for (const auto& [id, connection] : connections_) {
            // hasSaidHello is atomic and can be read on any thread, unlike isAccepted, which
            // belongs to the client queue.
            if (connection->hasSaidHello) {
                connections.push_back(connection);
            }
        }
    }
    for (const auto& connection : connections) {
        connection->send(message); // a hint: a full socket just misses it
    }
}

void ServiceCore::broadcastPropertiesChanged(std::uint32_t objectId,
                                             const PropertyStates& propertyStates)
{
    // Only names travel, not values; a client that wants a value has to ask for it. Names over the
    // limits are left out silently.
    protocol::PropertiesChanged changed{objectId, {}};
    for (const auto& [name, state] : propertyStates) {
        if (changed.names.size() < protocol::kMaxListLength &&
            name.size() <= protocol::kMaxStringLength) {
            changed.names.push_back(name);
        }
    }
    broadcast(protocol::Message{0, changed});
}

// ---------------------------------------------------------------------------
// Streams

Result<void> ServiceCore::startForLocalReader(Stream& stream, const ClientRef& client)
{
    // Stays a success unless the block stores an error. The block may write to it by reference
    // because this thread waits for it.
    Result<void> started;
    runOnClientQueueAndWait([&] {
        // Permission is asked first, so a refused reader does not cause the source to start.
        if (!stream.source().authorizedToStartStreamForClient(client)) {
            started = Error{kStatusNotAuthorized, "The stream source refused the reader"};
            return;
        }
        ExtensionError error;
        if (!stream.source().startStream(&error)) {
            started = Error{error.code, std::move(error.localizedDescription)};
        }
    });
    return started;
}

void ServiceCore::stopForLocalReader(Stream& stream)
{
    // The null error pointer means that a failure to stop is not reported to the caller.
    runOnClientQueueAndWait([&stream] { stream.source().stopStream(nullptr); });
}

// Frame and completion are moved along, so the caller gives up both.
void ServiceCore::deliverConsumed(const std::shared_ptr<ServiceConnection>& connection,
                                  std::uint32_t streamId, PendingSinkFrame frame, bool hasMore,
                                  Stream::ConsumeCompletion completion)
{
    streams_.deliver(connection, streamId, std::move(frame), hasMore, std::move(completion));
}

} // namespace orvello::cmio::detail
