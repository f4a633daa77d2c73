#include "cmio/detail/ServiceCore.h"

#include "cmio/CustomPropertyName.h"
#include "cmio/ProviderDirectory.h"
#include "cmio/client/Hardware.h"
#include "cmio/detail/ObjectStates.h"
#include "cmio/detail/ThreadHints.h"
#include "cmio/provider/Provider.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "media/SampleBuffer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvello::cmio::detail {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.cmio", "Service");
    return logger;
}

constexpr std::uint64_t kListenToken = 1;
constexpr std::uint64_t kWakeToken = 2;

ExtensionError makeError(Status code, std::string text)
{
    return ExtensionError{code, std::move(text)};
}

void setError(ExtensionError* error, Status code, std::string text)
{
    if (error != nullptr) {
        *error = makeError(code, std::move(text));
    }
}

bool isValidExtensionId(const std::string& id)
{
    if (id.empty() || id.size() > 80 || id[0] == '.') {
        return false;
    }
    for (const char c : id) {
        const bool isAllowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!isAllowed) {
            return false;
        }
    }
    return true;
}

std::string executableNameOf(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The directory must be ours and private: created 0700 if missing, refused
// if it is anything else (a symlink, another user's, group- or world-open).
bool ensurePrivateDirectory(const std::filesystem::path& directory)
{
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        log().error("Cannot create the provider directory %s: %s", directory.c_str(),
                    std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        log().error("Provider directory %s is not a private directory of this user; not serving",
                    directory.c_str());
        return false;
    }
    return true;
}

std::int32_t statusOf(const ExtensionError& error)
{
    return error.code != 0 ? error.code : kStatusUnspecifiedError;
}

} // namespace

std::uint32_t nextWireObjectId()
{
    static std::atomic<std::uint32_t> counter{0};
    return ++counter;
}

std::shared_ptr<ServiceCore> serviceOf(const StreamState& state)
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(state.lock);
        device = state.device.lock();
    }
    if (!device) {
        return nullptr;
    }
    std::lock_guard lock(device->state()->lock);
    return device->state()->core.lock();
}

// ---------------------------------------------------------------------------
// ServiceConnection

ServiceConnection::ServiceConnection(std::uint64_t connectionId, media::UniqueFd socket,
                                     ClientRef peer)
    : id(connectionId), client(std::move(peer)), socket_(std::move(socket)),
      socketDescriptor_(socket_.get())
{
}

SendResult ServiceConnection::send(const protocol::Message& message)
{
    std::lock_guard lock(sendLock_);
    if (!socket_) {
        return SendResult::Closed;
    }
    return sendMessage(socket_.get(), message);
}

bool ServiceConnection::sendOutputFrame(const protocol::OutputFrame& frame,
                                        const media::PixelBufferRef& buffer)
{
    std::vector<media::PixelBufferRef> dropped; // released after the lock
    std::unique_lock lock(sendLock_);
    if (!socket_ || !hasSendRoom(socket_.get(), kFrameSendMargin)) {
        return false;
    }
    const auto plan = exporter_.prepareSend(buffer);
    if (!plan.isAccepted) {
        return false;
    }
    for (const std::uint64_t retired : plan.retire) {
        if (sendMessage(socket_.get(), protocol::Message{0, protocol::BufferRetire{retired}}) !=
            SendResult::Sent) {
            lock.unlock();
            shutdown();
            return false;
        }
    }
    if (plan.needsAnnounce) {
        const media::UniqueFd memfd = readOnlyDuplicate(buffer->fileDescriptor());
        const protocol::BufferAnnounce announce{
            buffer->id(),
            protocol::FrameFormat{buffer->pixelFormat(), buffer->width(), buffer->height()},
            std::uint32_t(buffer->bytesPerRow())};
        if (!memfd || sendMessage(socket_.get(), protocol::Message{0, announce}, memfd.get()) !=
                          SendResult::Sent) {
            exporter_.cancelSend(buffer->id(), false);
            return false;
        }
    }
    protocol::OutputFrame outgoing = frame;
    outgoing.bufferId = buffer->id();
    if (sendMessage(socket_.get(), protocol::Message{0, outgoing}) != SendResult::Sent) {
        exporter_.cancelSend(buffer->id(), true);
        return false;
    }
    return true;
}

void ServiceConnection::releaseExported(std::uint64_t bufferId, std::uint32_t count)
{
    std::vector<media::PixelBufferRef> dropped;
    {
        std::lock_guard lock(sendLock_);
        dropped = exporter_.release(bufferId, count);
    }
}

void ServiceConnection::forgetExported(std::uint64_t bufferId)
{
    std::vector<media::PixelBufferRef> dropped;
    {
        std::lock_guard lock(sendLock_);
        dropped = exporter_.forget(bufferId);
    }
}

void ServiceConnection::shutdown()
{
    std::lock_guard lock(sendLock_);
    isClosed_ = true;
    if (socket_) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

void ServiceConnection::close()
{
    std::vector<media::PixelBufferRef> dropped;
    {
        std::lock_guard lock(sendLock_);
        isClosed_ = true;
        socket_.reset();
        dropped = exporter_.clear();
    }
    importer.clear();
    lastFormat.reset();
}

// ---------------------------------------------------------------------------
// ServiceCore: devices

ServiceCore::ServiceCore(ProviderSource& source,
                         std::shared_ptr<dispatch::DispatchQueue> clientQueue)
    : source_(source), clientQueue_(std::move(clientQueue)),
      completionQueue_("io.orvello.cmio.consume", dispatch::QualityOfService::UserInteractive)
{
    if (!clientQueue_) {
        clientQueue_ = std::make_shared<dispatch::SerialQueue>(
            "io.orvello.cmio.provider", dispatch::QualityOfService::UserInteractive);
    }
}

ServiceCore::~ServiceCore()
{
    stop();
}

bool ServiceCore::addDevice(const DeviceRef& device, ExtensionError* error)
{
    if (!device) {
        setError(error, kStatusBadObject, "No device");
        return false;
    }
    {
        std::lock_guard deviceLock(device->state()->lock);
        if (device->state()->core.lock()) {
            setError(error, kStatusIllegalOperation, "The device is already on a provider");
            return false;
        }
        std::lock_guard lock(devicesLock_);
        if (devices_.size() >= Provider::kMaximumDevices) {
            setError(error, kStatusIllegalOperation, "The provider has too many devices");
            return false;
        }
        for (const auto& existing : devices_) {
            if (existing->deviceID() == device->deviceID()) {
                setError(error, kStatusIllegalOperation,
                         "A device with the id " + device->deviceID().toString() +
                             " is already on the provider");
                return false;
            }
        }
        devices_.push_back(device);
        device->state()->core = weak_from_this();
    }
    topologyChanged();
    return true;
}

bool ServiceCore::removeDevice(const DeviceRef& device, ExtensionError* error)
{
    if (!device) {
        setError(error, kStatusBadObject, "No device");
        return false;
    }
    {
        std::lock_guard lock(devicesLock_);
        const auto it = std::find(devices_.begin(), devices_.end(), device);
        if (it == devices_.end()) {
            setError(error, kStatusBadObject, "The device is not on this provider");
            return false;
        }
        devices_.erase(it);
    }
    // Every client's streams of the device end as if the client had stopped them.
    runOnClientQueueAndWait([this, device] {
        std::vector<std::shared_ptr<ServiceConnection>> connections;
        {
            std::lock_guard lock(connectionsLock_);
            for (const auto& [id, connection] : connections_) {
                connections.push_back(connection);
            }
        }
        for (const auto& stream : device->streams()) {
            for (const auto& connection : connections) {
                if (connection->startedStreams.count(stream->state()->objectId) != 0) {
                    stopStreamFor(connection, stream->state()->objectId, false);
                }
            }
        }
    });
    {
        std::lock_guard deviceLock(device->state()->lock);
        device->state()->core.reset();
    }
    topologyChanged();
    return true;
}

std::vector<DeviceRef> ServiceCore::devices() const
{
    std::lock_guard lock(devicesLock_);
    return devices_;
}

DeviceRef ServiceCore::findDevice(std::uint32_t deviceId) const
{
    std::lock_guard lock(devicesLock_);
    for (const auto& device : devices_) {
        if (device->state()->objectId == deviceId) {
            return device;
        }
    }
    return nullptr;
}

StreamRef ServiceCore::findStream(std::uint32_t streamId, std::uint32_t deviceId) const
{
    for (const auto& device : devices()) {
        if (deviceId != 0 && device->state()->objectId != deviceId) {
            continue;
        }
        for (const auto& stream : device->streams()) {
            if (stream->state()->objectId == streamId) {
                return stream;
            }
        }
    }
    return nullptr;
}

void ServiceCore::runOnClientQueueAndWait(const dispatch::Block& block)
{
    if (clientQueue_->isCurrent()) {
        block();
        return;
    }
    std::promise<void> done;
    clientQueue_->async([&block, &done] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

// ---------------------------------------------------------------------------
// ServiceCore: serving

bool ServiceCore::start(const ServiceOptions& options)
{
    std::lock_guard lock(connectionsLock_);
    if (socketPath_) {
        return true;
    }
    std::filesystem::path directory = options.socketDirectory;
    if (directory.empty()) {
        const auto standard = providerSocketDirectory();
        if (!standard) {
            log().error("Cannot serve the camera provider: XDG_RUNTIME_DIR is not set");
            return false;
        }
        directory = *standard;
    }
    std::string extensionId = options.extensionId;
    if (extensionId.empty()) {
        extensionId = Bundle::main().infoValue("CFBundleIdentifier").value_or(std::string());
    }
    if (!isValidExtensionId(extensionId)) {
        log().error("Cannot serve the camera provider: \"%s\" is not a usable extension identifier",
                    extensionId.c_str());
        return false;
    }
    if (!ensurePrivateDirectory(directory)) {
        return false;
    }
    const std::filesystem::path path = directory / (extensionId + ".sock");
    const std::filesystem::path lockPath = directory / (extensionId + ".lock");
    sockaddr_un address{};
    if (path.string().size() >= sizeof address.sun_path) {
        log().error("Cannot serve the camera provider: the socket path %s is too long",
                    path.c_str());
        return false;
    }

    // One service per identifier: the lock is held while serving, so a second
    // process never replaces the socket of a live one.
    media::UniqueFd lockFile(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!lockFile) {
        const int error = errno;
        log().error("Cannot serve the camera provider: its lock file %s cannot be opened (%s)",
                    lockPath.c_str(),
                    error == ELOOP ? "it is a symbolic link, which is never followed"
                                   : std::strerror(error));
        return false;
    }
    struct stat lockInfo {};
    if (::fstat(lockFile.get(), &lockInfo) != 0 || !S_ISREG(lockInfo.st_mode) ||
        lockInfo.st_uid != ::geteuid()) {
        log().error("Cannot serve the camera provider: its lock file %s is not a regular file of "
                    "this user",
                    lockPath.c_str());
        return false;
    }
    if (::flock(lockFile.get(), LOCK_EX | LOCK_NB) != 0) {
        log().error("Cannot serve the camera provider: %s is already served by another process",
                    path.c_str());
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            log().error("Cannot serve the camera provider: %s exists and is not a socket",
                        path.c_str());
            return false;
        }
        if (connectToProvider(path)) {
            log().error("Cannot serve the camera provider: a live process serves %s", path.c_str());
            return false;
        }
        ::unlink(path.c_str()); // stale: its process is gone
    }

    media::UniqueFd listenSocket(
        ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    if (!listenSocket || ::bind(listenSocket.get(), reinterpret_cast<const sockaddr*>(&address),
                                sizeof address) != 0) {
        log().error("Cannot serve the camera provider on %s: %s", path.c_str(),
                    std::strerror(errno));
        return false;
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listenSocket.get(), 16) != 0) {
        log().error("Cannot serve the camera provider on %s: %s", path.c_str(),
                    std::strerror(errno));
        ::unlink(path.c_str());
        return false;
    }
    media::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    media::UniqueFd wakeEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event listenEvent{EPOLLIN, {.u64 = kListenToken}};
    epoll_event wakeEventSpec{EPOLLIN, {.u64 = kWakeToken}};
    if (!epoll || !wakeEvent ||
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listenSocket.get(), &listenEvent) != 0 ||
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wakeEvent.get(), &wakeEventSpec) != 0) {
        log().error("Cannot serve the camera provider: epoll failed: %s", std::strerror(errno));
        ::unlink(path.c_str());
        return false;
    }
    listenSocket_ = std::move(listenSocket);
    lockFile_ = std::move(lockFile);
    epoll_ = std::move(epoll);
    wakeEvent_ = std::move(wakeEvent);
    socketPath_ = path;
    isStopping_ = false;
    ioThread_ = std::thread([this] { runIoThread(); });
    log().info("Serving the camera provider on %s", path.c_str());
    return true;
}

void ServiceCore::stop()
{
    {
        std::lock_guard lock(connectionsLock_);
        if (!socketPath_) {
            return;
        }
    }
    isStopping_ = true;
    wake();
    if (ioThread_.joinable()) {
        ioThread_.join();
    }
    std::vector<std::shared_ptr<ServiceConnection>> remaining;
    {
        std::lock_guard lock(connectionsLock_);
        for (auto& [id, connection] : connections_) {
            remaining.push_back(connection);
        }
        connections_.clear();
        closing_.clear();
        ::unlink(socketPath_->c_str());
        socketPath_.reset();
        listenSocket_.reset();
        epoll_.reset();
        wakeEvent_.reset();
        lockFile_.reset();
    }
    for (const auto& connection : remaining) {
        connection->close();
    }
    runOnClientQueueAndWait([this, &remaining] {
        for (const auto& connection : remaining) {
            cleanUpOnClientQueue(connection);
        }
    });
}

bool ServiceCore::isServing() const
{
    std::lock_guard lock(connectionsLock_);
    return socketPath_.has_value();
}

std::optional<std::filesystem::path> ServiceCore::socketPath() const
{
    std::lock_guard lock(connectionsLock_);
    return socketPath_;
}

std::vector<ClientRef> ServiceCore::clients() const
{
    std::vector<ClientRef> clients;
    std::lock_guard lock(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
        clients.push_back(connection->client);
    }
    return clients;
}

void ServiceCore::wake()
{
    std::lock_guard lock(connectionsLock_);
    if (wakeEvent_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeEvent_.get(), &one, sizeof one);
    }
}

void ServiceCore::runIoThread()
{
    applyFrameThreadHints("cmio-service");
    epoll_event events[32];
    while (!isStopping_) {
        const int count = ::epoll_wait(epoll_.get(), events, 32, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            log().error("epoll_wait failed: %s", std::strerror(errno));
            break;
        }
        for (int i = 0; i < count && !isStopping_; ++i) {
            const std::uint64_t token = events[i].data.u64;
            if (token == kListenToken) {
                acceptConnections();
                continue;
            }
            if (token == kWakeToken) {
                std::uint64_t value;
                [[maybe_unused]] const auto drained =
                    ::read(wakeEvent_.get(), &value, sizeof value);
                continue;
            }
            std::shared_ptr<ServiceConnection> connection;
            {
                std::lock_guard lock(connectionsLock_);
                const auto it = connections_.find(token);
                if (it != connections_.end()) {
                    connection = it->second;
                }
            }
            if (!connection) {
                continue;
            }
            if ((events[i].events & EPOLLIN) != 0) {
                readConnection(connection);
            } else if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
                tearDown(connection);
            }
        }
        std::vector<std::shared_ptr<ServiceConnection>> closing;
        {
            std::lock_guard lock(connectionsLock_);
            closing.swap(closing_);
        }
        for (const auto& connection : closing) {
            tearDown(connection);
        }
    }
}

void ServiceCore::acceptConnections()
{
    for (;;) {
        media::UniqueFd socket(
            ::accept4(listenSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                log().error("accept failed: %s", std::strerror(errno));
            }
            return;
        }
        pid_t pid = 0;
        uid_t uid = 0;
        if (!peerCredentials(socket.get(), &pid, &uid) || uid != ::geteuid()) {
            log().error("Refusing a connection from process %d of user %u", int(pid),
                        unsigned(uid));
            continue;
        }
        std::shared_ptr<ServiceConnection> connection;
        {
            std::lock_guard lock(connectionsLock_);
            if (connections_.size() >= kMaxConnections) {
                log().error("Refusing a connection from process %d: too many connections",
                            int(pid));
                continue;
            }
            const std::uint64_t id = nextConnectionId_++;
            auto client = std::make_shared<const Client>(Uuid::random(), std::int32_t(pid),
                                                         std::uint32_t(uid), executableNameOf(pid));
            connection =
                std::make_shared<ServiceConnection>(id, std::move(socket), std::move(client));
            epoll_event event{EPOLLIN, {.u64 = id}};
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->socketDescriptor(), &event) !=
                0) {
                log().error("Cannot watch a connection: %s", std::strerror(errno));
                continue;
            }
            connections_.emplace(id, connection);
        }
    }
}

void ServiceCore::readConnection(const std::shared_ptr<ServiceConnection>& connection)
{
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
            log().error("Closing the connection of process %d: malformed message",
                        connection->client->processID());
            tearDown(connection);
            return;
        case ReceiveResult::Packet:
            handleMessage(connection, received);
            if (connection->isClosed()) {
                tearDown(connection);
                return;
            }
            break;
        }
    }
}

void ServiceCore::handleMessage(const std::shared_ptr<ServiceConnection>& connection,
                                ReceivedMessage& received)
{
    using namespace protocol;
    const Message& message = received.message;
    const MessageType type = messageType(message.payload);
    if (!connection->hasSaidHello && type != MessageType::Hello) {
        log().error("Closing the connection of process %d: it did not begin with a greeting",
                    connection->client->processID());
        connection->shutdown();
        return;
    }
    switch (type) {
    case MessageType::Hello:
        if (connection->hasSaidHello) {
            connection->shutdown();
            return;
        }
        connection->hasSaidHello = true;
        handleRequest(connection, message);
        return;
    case MessageType::GetAvailableProperties:
    case MessageType::GetProperties:
    case MessageType::StartStream:
    case MessageType::StopStream:
        handleRequest(connection, message);
        return;
    case MessageType::BufferAnnounce: {
        const auto& announce = std::get<BufferAnnounce>(message.payload);
        const Status status =
            connection->importer.announce(announce, std::move(received.fileDescriptors.front()));
        if (status != kStatusOk) {
            log().error("Refusing a buffer of process %d: status %d",
                        connection->client->processID(), status);
            if (connection->send(Message{0, BufferRejected{announce.bufferId, status}}) ==
                SendResult::WouldBlock) {
                connection->shutdown();
            }
        }
        return;
    }
    case MessageType::BufferRetire:
        connection->importer.retire(std::get<BufferRetire>(message.payload).bufferId);
        return;
    case MessageType::BufferRelease: {
        const auto& release = std::get<BufferRelease>(message.payload);
        connection->releaseExported(release.bufferId, release.count);
        return;
    }
    case MessageType::BufferRejected:
        connection->forgetExported(std::get<BufferRejected>(message.payload).bufferId);
        return;
    case MessageType::SinkFrame:
        handleSinkFrame(connection, std::get<SinkFrame>(message.payload));
        return;
    case MessageType::Topology:
    case MessageType::AvailableProperties:
    case MessageType::Properties:
    case MessageType::Result:
    case MessageType::FrameDone:
    case MessageType::OutputFrame:
    case MessageType::PropertiesChanged:
        break;
    }
    log().error("Closing the connection of process %d: message type %d is not for the service",
                connection->client->processID(), int(type));
    connection->shutdown();
}

void ServiceCore::handleRequest(const std::shared_ptr<ServiceConnection>& connection,
                                const protocol::Message& message)
{
    if (connection->outstandingRequests.load() >= kMaxOutstandingRequests) {
        const bool isHello = std::holds_alternative<protocol::Hello>(message.payload);
        const protocol::Message busy =
            isHello ? protocol::Message{message.requestId, protocol::Topology{kStatusBusy, {}}}
                    : protocol::Message{message.requestId, protocol::Result{kStatusBusy}};
        if (connection->send(busy) != SendResult::Sent) {
            connection->shutdown();
        }
        return;
    }
    ++connection->outstandingRequests;
    clientQueue_->async([weakCore = weak_from_this(), connection, message] {
        const auto core = weakCore.lock();
        if (core && !connection->isClosed()) {
            const protocol::Message reply = core->answer(connection, message);
            if (connection->send(reply) != SendResult::Sent) {
                connection->shutdown();
            }
        }
        --connection->outstandingRequests;
    });
}

protocol::Message ServiceCore::answer(const std::shared_ptr<ServiceConnection>& connection,
                                      const protocol::Message& request)
{
    using namespace protocol;
    const std::uint32_t requestId = request.requestId;
    if (std::holds_alternative<Hello>(request.payload)) {
        ExtensionError error;
        if (!connection->isAccepted) {
            if (!source_.connectClient(connection->client, &error)) {
                log().error("The provider refused process %d: %s", connection->client->processID(),
                            error.localizedDescription.c_str());
                connection->shutdown();
                return Message{requestId, Topology{kStatusNotAuthorized, {}}};
            }
            connection->isAccepted = true;
        }
        return Message{requestId, buildTopology()};
    }
    if (const auto* get = std::get_if<GetAvailableProperties>(&request.payload)) {
        PropertySet available;
        if (get->objectId == kProviderObject) {
            available = source_.availableProperties();
        } else if (const auto device = findDevice(get->objectId)) {
            available = device->source().availableProperties();
        } else if (const auto stream = findStream(get->objectId)) {
            available = stream->source().availableProperties();
        } else {
            return Message{requestId, AvailableProperties{kStatusBadObject, {}}};
        }
        AvailableProperties reply;
        for (const auto& name : available) {
            if (reply.names.size() < kMaxListLength && name.size() <= kMaxStringLength) {
                reply.names.push_back(name);
            }
        }
        return Message{requestId, reply};
    }
    if (const auto* get = std::get_if<GetProperties>(&request.payload)) {
        PropertySet requested(get->names.begin(), get->names.end());
        ExtensionError error;
        std::optional<PropertyStates> states;
        if (get->objectId == kProviderObject) {
            if (auto answer = source_.providerPropertiesForProperties(requested, &error)) {
                states = answer->propertiesDictionary();
            }
        } else if (const auto device = findDevice(get->objectId)) {
            if (auto answer = device->source().devicePropertiesForProperties(requested, &error)) {
                states = answer->propertiesDictionary();
            }
        } else if (const auto stream = findStream(get->objectId)) {
            if (auto answer = stream->source().streamPropertiesForProperties(requested, &error)) {
                states = answer->propertiesDictionary();
            }
        } else {
            return Message{requestId, Properties{kStatusBadObject, {}}};
        }
        if (!states) {
            return Message{requestId, Properties{statusOf(error), {}}};
        }
        Properties reply;
        for (const auto& name : requested) {
            const auto it = states->find(name);
            if (it == states->end() || !it->second.hasValue()) {
                continue;
            }
            const PropertyValue& value = it->second.value();
            const auto* text = std::get_if<std::string>(&value);
            const auto* data = std::get_if<std::vector<std::uint8_t>>(&value);
            if ((text && text->size() > kMaxDataLength) ||
                (data && data->size() > kMaxDataLength)) {
                continue; // too large for the wire: reported as absent
            }
            reply.values.push_back(NamedValue{name, value});
        }
        // Keep the reply within one packet.
        while (!reply.values.empty() && !encodeMessage(Message{requestId, reply})) {
            reply.values.pop_back();
        }
        return Message{requestId, reply};
    }
    if (const auto* start = std::get_if<StartStream>(&request.payload)) {
        return Message{requestId,
                       Result{startStreamFor(connection, start->deviceId, start->streamId)}};
    }
    if (const auto* stop = std::get_if<StopStream>(&request.payload)) {
        if (!findStream(stop->streamId, stop->deviceId)) {
            return Message{requestId, Result{kStatusBadObject}};
        }
        return Message{requestId, Result{stopStreamFor(connection, stop->streamId, false)}};
    }
    return Message{requestId, Result{kStatusUnsupportedOperation}};
}

protocol::Topology ServiceCore::buildTopology()
{
    protocol::Topology topology;
    for (const auto& device : devices()) {
        protocol::DeviceInfo info;
        info.objectId = device->state()->objectId;
        info.uid = device->legacyDeviceID().value_or(device->deviceID().toString());
        info.name = device->localizedName();
        info.loopbackDevicePath = device->loopbackDevicePath();
        for (const auto& stream : device->streams()) {
            protocol::StreamInfo streamInfo;
            streamInfo.objectId = stream->state()->objectId;
            streamInfo.name = stream->localizedName();
            streamInfo.direction = std::uint32_t(stream->direction());
            const auto formats = stream->source().formats();
            std::size_t index = 0;
            if (const auto properties = stream->source().streamPropertiesForProperties(
                    {kPropertyStreamActiveFormatIndex}, nullptr)) {
                const auto active = properties->activeFormatIndex().value_or(0);
                if (active > 0 && std::size_t(active) < formats.size()) {
                    index = std::size_t(active);
                }
            }
            if (index < formats.size() && formats[index] && formats[index]->formatDescription()) {
                const auto& description = formats[index]->formatDescription();
                streamInfo.format = protocol::FrameFormat{description->mediaSubType(),
                                                          description->dimensions().width,
                                                          description->dimensions().height};
                streamInfo.minFrameDuration = formats[index]->minFrameDuration();
            }
            if (streamInfo.name.size() > protocol::kMaxStringLength) {
                streamInfo.name.resize(protocol::kMaxStringLength);
            }
            info.streams.push_back(std::move(streamInfo));
        }
        if (info.name.size() > protocol::kMaxStringLength) {
            info.name.resize(protocol::kMaxStringLength);
        }
        if (info.uid.size() > protocol::kMaxStringLength) {
            continue; // cannot be named on the wire
        }
        topology.devices.push_back(std::move(info));
    }
    return topology;
}

void ServiceCore::topologyChanged()
{
    if (!isServing()) {
        return;
    }
    clientQueue_->async([weakCore = weak_from_this()] {
        const auto core = weakCore.lock();
        if (!core) {
            return;
        }
        const protocol::Message message{0, core->buildTopology()};
        std::vector<std::shared_ptr<ServiceConnection>> connections;
        {
            std::lock_guard lock(core->connectionsLock_);
            for (const auto& [id, connection] : core->connections_) {
                connections.push_back(connection);
            }
        }
        for (const auto& connection : connections) {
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
        std::lock_guard lock(connectionsLock_);
        for (const auto& [id, connection] : connections_) {
            if (connection->hasSaidHello) {
                connections.push_back(connection);
            }
        }
    }
    for (const auto& connection : connections) {
        connection->send(message); // a hint: a full socket just misses it
    }
}

// ---------------------------------------------------------------------------
// Streams

Status ServiceCore::startStreamFor(const std::shared_ptr<ServiceConnection>& connection,
                                   std::uint32_t deviceId, std::uint32_t streamId)
{
    const auto stream = findStream(streamId, deviceId);
    if (!stream) {
        return kStatusBadObject;
    }
    if (connection->startedStreams.count(streamId) != 0) {
        return kStatusOk;
    }
    const ClientRef& client = connection->client;
    if (!stream->source().authorizedToStartStreamForClient(client)) {
        return kStatusNotAuthorized;
    }
    auto& state = *stream->state();
    const bool isSink = stream->direction() == StreamDirection::Sink;
    if (isSink) {
        // Marked started before the source hears of it, so the consume its
        // start issues finds the client.
        std::lock_guard lock(state.lock);
        SinkClient& sinkClient = state.sinkClients[client->clientID()];
        sinkClient.connection = connection;
        sinkClient.isStarted = true;
    }
    ExtensionError error;
    if (!stream->source().startStream(&error)) {
        log().error("The stream \"%s\" did not start for process %d: %s",
                    stream->localizedName().c_str(), client->processID(),
                    error.localizedDescription.c_str());
        if (isSink) {
            std::deque<Stream::ConsumeCompletion> consumes;
            {
                std::lock_guard lock(state.lock);
                const auto it = state.sinkClients.find(client->clientID());
                if (it != state.sinkClients.end()) {
                    consumes.swap(it->second.consumes);
                    state.sinkClients.erase(it);
                }
            }
            for (auto& completion : consumes) {
                completionQueue_.async([completion = std::move(completion)] {
                    completion(nullptr, 0, kStreamDiscontinuityNone, false,
                               ExtensionError{kStatusNotRunning, "The stream did not start"});
                });
            }
        }
        return statusOf(error);
    }
    if (!isSink) {
        std::lock_guard lock(state.lock);
        state.remoteReaders.push_back(connection);
    }
    connection->startedStreams.insert(streamId);
    return kStatusOk;
}

Status ServiceCore::stopStreamFor(const std::shared_ptr<ServiceConnection>& connection,
                                  std::uint32_t streamId, bool isConnectionGone)
{
    if (connection->startedStreams.erase(streamId) == 0) {
        return kStatusOk;
    }
    const auto stream = findStream(streamId);
    if (!stream) {
        return kStatusOk;
    }
    auto& state = *stream->state();
    const bool isSink = stream->direction() == StreamDirection::Sink;
    if (!isSink) {
        std::lock_guard lock(state.lock);
        auto& readers = state.remoteReaders;
        readers.erase(std::remove_if(readers.begin(), readers.end(),
                                     [&connection](const std::weak_ptr<ServiceConnection>& reader) {
                                         const auto strong = reader.lock();
                                         return !strong || strong == connection;
                                     }),
                      readers.end());
    }
    ExtensionError error;
    const bool isStopped = stream->source().stopStream(&error);
    if (isSink) {
        // After the source stopped: the consume it has outstanding fails now
        // and its loop sees the stop.
        SinkClient taken;
        {
            std::lock_guard lock(state.lock);
            const auto it = state.sinkClients.find(connection->client->clientID());
            if (it != state.sinkClients.end()) {
                taken = std::move(it->second);
                state.sinkClients.erase(it);
            }
        }
        for (auto& completion : taken.consumes) {
            completionQueue_.async([completion = std::move(completion)] {
                completion(nullptr, 0, kStreamDiscontinuityNone, false,
                           ExtensionError{kStatusNotRunning, "The client stopped the stream"});
            });
        }
        if (!isConnectionGone) {
            for (const auto& frame : taken.frames) {
                connection->send(protocol::Message{
                    0, protocol::FrameDone{streamId, frame.sequenceNumber, kStatusNotRunning}});
            }
        }
    }
    if (!isStopped) {
        log().error("The stream \"%s\" reported an error stopping: %s",
                    stream->localizedName().c_str(), error.localizedDescription.c_str());
        return statusOf(error);
    }
    return kStatusOk;
}

bool ServiceCore::startForLocalReader(Stream& stream, const ClientRef& client,
                                      ExtensionError* error)
{
    bool isStarted = false;
    runOnClientQueueAndWait([&] {
        if (!stream.source().authorizedToStartStreamForClient(client)) {
            setError(error, kStatusNotAuthorized, "The stream source refused the reader");
            return;
        }
        isStarted = stream.source().startStream(error);
    });
    return isStarted;
}

void ServiceCore::stopForLocalReader(Stream& stream)
{
    runOnClientQueueAndWait([&stream] { stream.source().stopStream(nullptr); });
}

void ServiceCore::handleSinkFrame(const std::shared_ptr<ServiceConnection>& connection,
                                  const protocol::SinkFrame& frame)
{
    using namespace protocol;
    const auto refuse = [&](Status status) {
        if (connection->send(Message{0, FrameDone{frame.streamId, frame.sequenceNumber, status}}) ==
            SendResult::WouldBlock) {
            connection->shutdown();
        }
    };
    const auto buffer = connection->importer.find(frame.bufferId);
    if (!buffer || buffer->pixelFormat() != frame.format.codecType ||
        buffer->width() != frame.format.width || buffer->height() != frame.format.height) {
        refuse(kStatusBadObject);
        return;
    }
    const auto stream = findStream(frame.streamId);
    if (!stream || stream->direction() != StreamDirection::Sink) {
        refuse(kStatusBadObject);
        return;
    }
    if (!connection->lastFormat ||
        connection->lastFormat->mediaSubType() != frame.format.codecType ||
        connection->lastFormat->dimensions().width != frame.format.width ||
        connection->lastFormat->dimensions().height != frame.format.height) {
        connection->lastFormat = media::VideoFormatDescription::create(
            frame.format.codecType, frame.format.width, frame.format.height);
    }
    // The extension's reference to the buffer: when its last holder drops it,
    // the client hears that one frame of the buffer is free again.
    const std::uint64_t bufferId = frame.bufferId;
    media::PixelBufferRef held(buffer.get(), [buffer, weakConnection = std::weak_ptr(connection),
                                              bufferId](media::PixelBuffer*) {
        if (const auto strong = weakConnection.lock()) {
            strong->send(Message{0, BufferRelease{bufferId, 1}});
        }
    });
    media::SampleBufferRef sampleBuffer;
    const media::SampleTimingInfo timing{frame.timing.duration, frame.timing.presentationTimeStamp,
                                         frame.timing.decodeTimeStamp};
    if (media::SampleBuffer::createForImageBuffer(std::move(held), frame.isDataReady,
                                                  connection->lastFormat, timing,
                                                  &sampleBuffer) != media::kStatusOk) {
        refuse(kStatusBadObject);
        return;
    }
    auto& state = *stream->state();
    Status status = kStatusOk;
    Stream::ConsumeCompletion completion;
    {
        std::lock_guard lock(state.lock);
        const auto it = state.sinkClients.find(connection->client->clientID());
        if (it == state.sinkClients.end() || !it->second.isStarted) {
            status = kStatusNotRunning;
        } else if (!it->second.consumes.empty()) {
            completion = std::move(it->second.consumes.front());
            it->second.consumes.pop_front();
        } else if (it->second.frames.size() >= std::size_t(kSinkQueueCapacity)) {
            status = kStatusQueueFull;
        } else {
            it->second.frames.push_back(PendingSinkFrame{sampleBuffer, frame.sequenceNumber});
        }
    }
    if (status != kStatusOk) {
        sampleBuffer.reset();
        refuse(status);
        return;
    }
    if (completion) {
        deliverConsumed(connection, frame.streamId,
                        PendingSinkFrame{std::move(sampleBuffer), frame.sequenceNumber}, false,
                        std::move(completion));
    }
}

void ServiceCore::deliverConsumed(const std::shared_ptr<ServiceConnection>& connection,
                                  std::uint32_t streamId, PendingSinkFrame frame, bool hasMore,
                                  Stream::ConsumeCompletion completion)
{
    if (connection) {
        connection->send(
            protocol::Message{0, protocol::FrameDone{streamId, frame.sequenceNumber, kStatusOk}});
    }
    completionQueue_.async(
        [completion = std::move(completion), frame = std::move(frame), hasMore]() mutable {
            completion(std::move(frame.sampleBuffer), frame.sequenceNumber,
                       kStreamDiscontinuityNone, hasMore, std::nullopt);
        });
}

// ---------------------------------------------------------------------------
// Ending connections

void ServiceCore::tearDown(const std::shared_ptr<ServiceConnection>& connection)
{
    {
        std::lock_guard lock(connectionsLock_);
        if (connections_.erase(connection->id) == 0) {
            return; // already torn down
        }
        if (epoll_) {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->socketDescriptor(), nullptr);
        }
    }
    connection->close();
    clientQueue_->async([weakCore = weak_from_this(), connection] {
        if (const auto core = weakCore.lock()) {
            core->cleanUpOnClientQueue(connection);
        }
    });
}

void ServiceCore::cleanUpOnClientQueue(const std::shared_ptr<ServiceConnection>& connection)
{
    const std::set<std::uint32_t> started = connection->startedStreams;
    for (const std::uint32_t streamId : started) {
        stopStreamFor(connection, streamId, true);
    }
    if (connection->isAccepted) {
        connection->isAccepted = false;
        source_.disconnectClient(connection->client);
    }
}

} // namespace orvello::cmio::detail
