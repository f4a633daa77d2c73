#include "cmio/detail/ClientRegistry.h"

#include "cmio/ProviderDirectory.h"
#include "cmio/detail/MessageSocket.h"
#include "cmio/detail/ThreadHints.h"
#include "foundation/Log.h"
#include "media/HostClock.h"
#include "media/SampleBuffer.h"
#include "media/VideoFormatDescription.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvello::cmio::detail {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.cmio", "Client");
    return logger;
}

constexpr std::uint64_t kWakeToken = 0;

// An output frame sent longer ago than this is not handed to the reader: a
// reader that could not read for a while (stopped, swapped out) goes on with
// the live picture instead of the frames that waited in its socket.
constexpr std::uint64_t kLateOutputFrameNanoseconds = 1'000'000'000;

} // namespace

// ---------------------------------------------------------------------------
// ClientConnection

ClientConnection::ClientConnection(ClientRegistry& registry, std::filesystem::path socketPath,
                                   media::UniqueFd socket)
    : path(std::move(socketPath)), registry_(registry), socketDescriptor_(socket.get()),
      socket_(std::move(socket))
{
}

bool ClientConnection::isReady() const
{
    std::lock_guard lock(stateLock_);
    return isReady_ && !isClosed_;
}

bool ClientConnection::isClosed() const
{
    std::lock_guard lock(stateLock_);
    return isClosed_;
}

bool ClientConnection::hasPeerHungUp() const
{
    std::lock_guard lock(sendLock_);
    if (!socket_) {
        return true;
    }
    pollfd state{socket_.get(), POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

bool ClientConnection::waitUntilClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(stateLock_);
    return replied_.wait_for(lock, timeout, [this] { return isClosed_; });
}

bool ClientConnection::beginGreeting()
{
    std::lock_guard lock(stateLock_);
    if (hasGreeted_) {
        return false;
    }
    hasGreeted_ = true;
    greetingDeadline_ = std::chrono::steady_clock::now() + kPropertyTimeout;
    return true;
}

bool ClientConnection::waitUntilReady()
{
    std::unique_lock lock(stateLock_);
    replied_.wait_until(lock, greetingDeadline_, [this] { return isReady_ || isClosed_; });
    return isReady_ && !isClosed_;
}

std::optional<protocol::Message> ClientConnection::request(protocol::Payload payload,
                                                           std::chrono::milliseconds timeout)
{
    auto pending = std::make_shared<Pending>();
    std::uint32_t requestId;
    {
        std::lock_guard lock(stateLock_);
        if (isClosed_) {
            return std::nullopt;
        }
        requestId = nextRequestId_++;
        if (nextRequestId_ == 0) {
            nextRequestId_ = 1;
        }
        pending_[requestId] = pending;
    }
    SendResult sent;
    {
        std::lock_guard lock(sendLock_);
        sent = socket_
                   ? sendMessage(socket_.get(), protocol::Message{requestId, std::move(payload)})
                   : SendResult::Closed;
    }
    std::unique_lock lock(stateLock_);
    if (sent == SendResult::Sent) {
        replied_.wait_for(lock, timeout, [&pending] { return pending->isDone; });
    }
    pending_.erase(requestId);
    if (!pending->isDone) {
        return std::nullopt;
    }
    return std::move(pending->reply);
}

std::vector<ObjectID> ClientConnection::devices() const
{
    std::lock_guard lock(stateLock_);
    // In the provider's order, not by id.
    std::vector<ObjectID> ordered;
    if (isClosed_) {
        return ordered;
    }
    for (const auto& device : devices_) {
        const auto it = localIds_.find(device.info.objectId);
        if (it != localIds_.end()) {
            ordered.push_back(it->second);
        }
    }
    return ordered;
}

std::optional<ClientConnection::DeviceEntry> ClientConnection::device(ObjectID id) const
{
    std::lock_guard lock(stateLock_);
    const auto it = devicesById_.find(id);
    if (isClosed_ || it == devicesById_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<ClientConnection::StreamEntry> ClientConnection::stream(ObjectID id) const
{
    std::lock_guard lock(stateLock_);
    const auto it = streamsById_.find(id);
    if (isClosed_ || it == streamsById_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::uint32_t> ClientConnection::remoteId(ObjectID id) const
{
    std::lock_guard lock(stateLock_);
    if (const auto it = devicesById_.find(id); it != devicesById_.end()) {
        return it->second.info.objectId;
    }
    if (const auto it = streamsById_.find(id); it != streamsById_.end()) {
        return it->second.info.objectId;
    }
    return std::nullopt;
}

void ClientConnection::applyTopology(const protocol::Topology& topology)
{
    // New remote objects get local ids first (registry lock, then state lock).
    std::vector<std::uint32_t> unknown;
    {
        std::lock_guard lock(stateLock_);
        for (const auto& device : topology.devices) {
            if (localIds_.count(device.objectId) == 0) {
                unknown.push_back(device.objectId);
            }
            for (const auto& stream : device.streams) {
                if (localIds_.count(stream.objectId) == 0) {
                    unknown.push_back(stream.objectId);
                }
            }
        }
    }
    std::map<std::uint32_t, ObjectID> assigned;
    for (const std::uint32_t remote : unknown) {
        if (assigned.count(remote) == 0) {
            assigned[remote] = registry_.assignId(shared_from_this());
        }
    }
    std::lock_guard lock(stateLock_);
    for (const auto& [remote, local] : assigned) {
        localIds_.emplace(remote, local);
    }
    devices_.clear();
    devicesById_.clear();
    streamsById_.clear();
    for (const auto& device : topology.devices) {
        DeviceEntry entry{device, {}};
        const ObjectID deviceId = localIds_[device.objectId];
        if (devicesById_.count(deviceId) != 0) {
            continue; // a provider listing one object twice gets it once
        }
        for (const auto& stream : device.streams) {
            const ObjectID streamId = localIds_[stream.objectId];
            if (streamsById_.count(streamId) != 0 || devicesById_.count(streamId) != 0 ||
                streamId == deviceId) {
                continue;
            }
            entry.streams.push_back(streamId);
            streamsById_[streamId] = StreamEntry{deviceId, stream};
        }
        devices_.push_back(entry);
        devicesById_[deviceId] = entry;
    }
    isReady_ = true;
    replied_.notify_all();
}

void ClientConnection::sendOrClose(const protocol::Message& message)
{
    std::lock_guard lock(sendLock_);
    if (socket_ && sendMessage(socket_.get(), message) == SendResult::WouldBlock) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

void ClientConnection::releaseImported(std::uint64_t bufferId)
{
    std::lock_guard lock(sendLock_);
    if (socket_) {
        sendMessage(socket_.get(), protocol::Message{0, protocol::BufferRelease{bufferId, 1}});
    }
}

void ClientConnection::handle(protocol::Message& message,
                              std::vector<media::UniqueFd>& fileDescriptors)
{
    using namespace protocol;
    switch (messageType(message.payload)) {
    case MessageType::Topology:
        applyTopology(std::get<Topology>(message.payload));
        break;
    case MessageType::AvailableProperties:
    case MessageType::Properties:
    case MessageType::Result:
        break;
    case MessageType::BufferAnnounce: {
        const auto& announce = std::get<BufferAnnounce>(message.payload);
        const Status status = importer_.announce(announce, std::move(fileDescriptors.front()));
        if (status != kStatusOk) {
            log().error("Refusing a buffer from %s: status %d", path.c_str(), status);
            sendOrClose(Message{0, BufferRejected{announce.bufferId, status}});
        }
        return;
    }
    case MessageType::BufferRetire:
        importer_.retire(std::get<BufferRetire>(message.payload).bufferId);
        return;
    case MessageType::BufferRelease: {
        const auto& release = std::get<BufferRelease>(message.payload);
        std::vector<media::PixelBufferRef> dropped;
        std::lock_guard lock(sendLock_);
        dropped = exporter_.release(release.bufferId, release.count);
        return;
    }
    case MessageType::BufferRejected: {
        std::vector<media::PixelBufferRef> dropped;
        std::lock_guard lock(sendLock_);
        dropped = exporter_.forget(std::get<BufferRejected>(message.payload).bufferId);
        return;
    }
    case MessageType::FrameDone:
        handleFrameDone(std::get<FrameDone>(message.payload));
        return;
    case MessageType::OutputFrame:
        handleOutputFrame(std::get<OutputFrame>(message.payload));
        return;
    case MessageType::PropertiesChanged:
        return; // properties are read when asked for
    default:
        log().error("Closing the connection to %s: unexpected message type %d", path.c_str(),
                    int(messageType(message.payload)));
        std::lock_guard lock(sendLock_);
        if (socket_) {
            ::shutdown(socket_.get(), SHUT_RDWR);
        }
        return;
    }
    if (message.requestId != 0) {
        std::lock_guard lock(stateLock_);
        const auto it = pending_.find(message.requestId);
        if (it != pending_.end()) {
            it->second->reply = std::move(message);
            it->second->isDone = true;
            replied_.notify_all();
        }
    }
}

void ClientConnection::close()
{
    std::vector<media::PixelBufferRef> dropped;
    std::vector<media::SimpleQueueRef> sinkQueues;
    std::deque<std::pair<std::uint64_t, media::SampleBufferRef>> inFlight;
    {
        std::lock_guard lock(sendLock_);
        socket_.reset();
        dropped = exporter_.clear();
    }
    {
        std::lock_guard lock(stateLock_);
        isClosed_ = true;
        for (auto& [id, pending] : pending_) {
            (void)id;
            pending->isDone = true; // with no reply: the caller sees the connection gone
        }
        replied_.notify_all();
        for (auto& [id, sink] : sinks_) {
            (void)id;
            sinkQueues.push_back(sink.queue);
            for (auto& entry : sink.inFlight) {
                inFlight.push_back(std::move(entry));
            }
            sink.inFlight.clear();
            sink.isStarted = false;
        }
        for (auto& [id, output] : outputs_) {
            (void)id;
            output.isStarted = false;
        }
    }
    for (const auto& queue : sinkQueues) {
        if (queue) {
            queue->reset();
        }
    }
    importer_.clear();
}

Status ClientConnection::copyBufferQueue(ObjectID streamObject, QueueAlteredHandler handler,
                                         media::SimpleQueueRef* queueOut)
{
    const auto entry = stream(streamObject);
    if (!entry) {
        return kStatusBadObject;
    }
    const std::uint32_t remote = entry->info.objectId;
    std::lock_guard lock(stateLock_);
    if (entry->info.direction == std::uint32_t(1) /* sink */) {
        SinkState& sink = sinks_[remote];
        if (!sink.queue) {
            sink.queue = media::SimpleQueue::create(kSinkQueueCapacity);
            sink.queue->setEnqueueObserver([weak = weak_from_this(), streamObject, remote](
                                               const media::SampleBufferRef& sample) -> Status {
                const auto connection = weak.lock();
                if (!connection) {
                    return kStatusDisconnected;
                }
                return connection->sendSinkFrame(streamObject, remote, sample);
            });
        }
        sink.handler = std::move(handler);
        *queueOut = sink.queue;
    } else {
        OutputState& output = outputs_[remote];
        if (!output.queue) {
            output.queue = media::SimpleQueue::create(kOutputQueueCapacity);
        }
        output.handler = std::move(handler);
        *queueOut = output.queue;
    }
    return kStatusOk;
}

Status ClientConnection::sendSinkFrame(ObjectID, std::uint32_t remoteStream,
                                       const media::SampleBufferRef& sample)
{
    const auto& buffer = sample->imageBuffer();
    const auto& format = sample->formatDescription();
    if (!buffer || !format) {
        return kStatusIllegalOperation;
    }
    std::uint64_t sequenceNumber;
    {
        std::lock_guard lock(stateLock_);
        if (isClosed_) {
            return kStatusDisconnected;
        }
        const auto it = sinks_.find(remoteStream);
        if (it == sinks_.end() || !it->second.isStarted) {
            return kStatusNotRunning;
        }
        sequenceNumber = ++it->second.nextSequenceNumber;
        it->second.inFlight.emplace_back(sequenceNumber, sample);
    }
    const auto forget = [&] {
        std::lock_guard lock(stateLock_);
        const auto it = sinks_.find(remoteStream);
        if (it == sinks_.end()) {
            return;
        }
        auto& inFlight = it->second.inFlight;
        for (auto entry = inFlight.begin(); entry != inFlight.end(); ++entry) {
            if (entry->first == sequenceNumber) {
                inFlight.erase(entry);
                return;
            }
        }
    };
    protocol::SinkFrame frame;
    frame.streamId = remoteStream;
    frame.sequenceNumber = sequenceNumber;
    frame.bufferId = buffer->id();
    frame.format = protocol::FrameFormat{format->mediaSubType(), format->dimensions().width,
                                         format->dimensions().height};
    const auto& timing = sample->timingInfo();
    frame.timing = protocol::SampleTiming{timing.duration, timing.presentationTimeStamp,
                                          timing.decodeTimeStamp};
    frame.isDataReady = sample->isDataReady();

    Status status = kStatusOk;
    {
        std::lock_guard lock(sendLock_);
        if (!socket_) {
            status = kStatusDisconnected;
        } else {
            const auto plan = exporter_.prepareSend(buffer);
            if (!plan.isAccepted) {
                status = kStatusBusy;
            } else {
                bool isSent = true;
                for (const std::uint64_t retired : plan.retire) {
                    isSent = isSent &&
                             sendMessage(socket_.get(),
                                         protocol::Message{0, protocol::BufferRetire{retired}}) ==
                                 SendResult::Sent;
                }
                bool isAnnounced = !plan.needsAnnounce;
                if (isSent && plan.needsAnnounce) {
                    const media::UniqueFd memfd = readOnlyDuplicate(buffer->fileDescriptor());
                    const protocol::BufferAnnounce announce{
                        buffer->id(),
                        protocol::FrameFormat{buffer->pixelFormat(), buffer->width(),
                                              buffer->height()},
                        std::uint32_t(buffer->bytesPerRow())};
                    isAnnounced =
                        memfd && sendMessage(socket_.get(), protocol::Message{0, announce},
                                             memfd.get()) == SendResult::Sent;
                    isSent = isAnnounced;
                }
                if (isSent) {
                    isSent =
                        sendMessage(socket_.get(), protocol::Message{0, frame}) == SendResult::Sent;
                }
                if (!isSent) {
                    exporter_.cancelSend(buffer->id(), isAnnounced);
                    status = kStatusBusy;
                }
            }
        }
    }
    if (status != kStatusOk) {
        forget();
    }
    return status;
}

void ClientConnection::handleFrameDone(const protocol::FrameDone& done)
{
    media::SampleBufferRef sample;
    media::SimpleQueueRef queue;
    QueueAlteredHandler handler;
    ObjectID streamObject = kObjectUnknown;
    {
        std::lock_guard lock(stateLock_);
        const auto it = sinks_.find(done.streamId);
        if (it == sinks_.end()) {
            return;
        }
        auto& inFlight = it->second.inFlight;
        for (auto entry = inFlight.begin(); entry != inFlight.end(); ++entry) {
            if (entry->first == done.sequenceNumber) {
                sample = std::move(entry->second);
                inFlight.erase(entry);
                break;
            }
        }
        queue = it->second.queue;
        handler = it->second.handler;
        if (const auto local = localIds_.find(done.streamId); local != localIds_.end()) {
            streamObject = local->second;
        }
    }
    if (!sample || !queue) {
        return;
    }
    queue->remove(sample);
    sample.reset();
    if (handler) {
        handler(streamObject, nullptr);
    }
}

void ClientConnection::handleOutputFrame(const protocol::OutputFrame& frame)
{
    const auto buffer = importer_.find(frame.bufferId);
    const std::uint64_t bufferId = frame.bufferId;
    if (!buffer) {
        return; // never announced, or refused: nothing is held for it
    }
    // From here on the provider counts this frame as held until released.
    media::PixelBufferRef held(buffer.get(),
                               [buffer, weak = weak_from_this(), bufferId](media::PixelBuffer*) {
                                   if (const auto connection = weak.lock()) {
                                       connection->releaseImported(bufferId);
                                   }
                               });
    media::SimpleQueueRef queue;
    QueueAlteredHandler handler;
    ObjectID streamObject = kObjectUnknown;
    {
        std::lock_guard lock(stateLock_);
        const auto it = outputs_.find(frame.streamId);
        if (it == outputs_.end() || !it->second.isStarted || !it->second.queue) {
            return; // released as `held` goes
        }
        queue = it->second.queue;
        handler = it->second.handler;
        if (const auto local = localIds_.find(frame.streamId); local != localIds_.end()) {
            streamObject = local->second;
        }
    }
    if (buffer->pixelFormat() != frame.format.codecType || buffer->width() != frame.format.width ||
        buffer->height() != frame.format.height) {
        return;
    }
    // A host time of 0 means the provider gave none.
    if (frame.hostTimeInNanoseconds != 0 &&
        media::HostClock::nowNanoseconds() > frame.hostTimeInNanoseconds &&
        media::HostClock::nowNanoseconds() - frame.hostTimeInNanoseconds >
            kLateOutputFrameNanoseconds) {
        return; // released as `held` goes
    }
    const auto format = media::VideoFormatDescription::create(
        frame.format.codecType, frame.format.width, frame.format.height);
    media::SampleBufferRef sample;
    const media::SampleTimingInfo timing{frame.timing.duration, frame.timing.presentationTimeStamp,
                                         frame.timing.decodeTimeStamp};
    if (media::SampleBuffer::createForImageBuffer(std::move(held), true, format, timing, &sample) !=
        media::kStatusOk) {
        return;
    }
    void* const token = const_cast<media::SampleBuffer*>(sample.get());
    if (queue->enqueue(std::move(sample)) != media::kStatusOk) {
        return; // a slow reader loses this frame
    }
    if (handler) {
        handler(streamObject, token);
    }
}

Status ClientConnection::startStream(ObjectID deviceObject, ObjectID streamObject)
{
    const auto deviceEntry = device(deviceObject);
    const auto streamEntry = stream(streamObject);
    if (!deviceEntry || !streamEntry || streamEntry->device != deviceObject) {
        return kStatusBadObject;
    }
    const std::uint32_t remoteStream = streamEntry->info.objectId;
    const bool isSink = streamEntry->info.direction == 1;
    bool wasStarted = false;
    {
        // Marked before asking, so frames sent right after the start are kept.
        std::lock_guard lock(stateLock_);
        if (isSink) {
            wasStarted = std::exchange(sinks_[remoteStream].isStarted, true);
        } else {
            wasStarted = std::exchange(outputs_[remoteStream].isStarted, true);
        }
    }
    if (wasStarted) {
        return kStatusOk;
    }
    const auto reply =
        request(protocol::StartStream{deviceEntry->info.objectId, remoteStream}, kStreamTimeout);
    Status status = kStatusTimeout;
    if (reply) {
        const auto* result = std::get_if<protocol::Result>(&reply->payload);
        status = result ? result->status : kStatusUnspecifiedError;
    } else if (isClosed()) {
        status = kStatusDisconnected;
    }
    if (status != kStatusOk) {
        std::lock_guard lock(stateLock_);
        if (isSink) {
            sinks_[remoteStream].isStarted = false;
        } else {
            outputs_[remoteStream].isStarted = false;
        }
    }
    return status;
}

Status ClientConnection::stopStream(ObjectID deviceObject, ObjectID streamObject)
{
    const auto deviceEntry = device(deviceObject);
    const auto streamEntry = stream(streamObject);
    if (!deviceEntry || !streamEntry || streamEntry->device != deviceObject) {
        return isClosed() ? kStatusOk : kStatusBadObject;
    }
    const std::uint32_t remoteStream = streamEntry->info.objectId;
    const bool isSink = streamEntry->info.direction == 1;
    {
        std::lock_guard lock(stateLock_);
        bool& isStarted =
            isSink ? sinks_[remoteStream].isStarted : outputs_[remoteStream].isStarted;
        if (!isStarted) {
            return kStatusOk;
        }
        isStarted = false;
    }
    const auto reply =
        request(protocol::StopStream{deviceEntry->info.objectId, remoteStream}, kStreamTimeout);
    if (!reply) {
        return isClosed() ? kStatusOk : kStatusTimeout;
    }
    const auto* result = std::get_if<protocol::Result>(&reply->payload);
    return result ? result->status : kStatusUnspecifiedError;
}

// ---------------------------------------------------------------------------
// ClientRegistry

ClientRegistry& ClientRegistry::shared()
{
    // A forked child must not use its parent's connections (their delivery
    // thread did not come along): it gets a registry of its own, and the
    // parent's copy is left alone.
    static std::atomic<ClientRegistry*> instance{nullptr};
    ClientRegistry* current = instance.load();
    if (current != nullptr && current->processId == ::getpid()) {
        return *current;
    }
    auto* fresh = new ClientRegistry();
    if (instance.compare_exchange_strong(current, fresh)) {
        return *fresh;
    }
    delete fresh;
    return *instance.load();
}

ClientRegistry::ClientRegistry() : processId(::getpid())
{
}

ClientRegistry::~ClientRegistry()
{
    {
        std::lock_guard lock(registryLock_);
        isStopping_ = true;
    }
    if (wakeEvent_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeEvent_.get(), &one, sizeof one);
    }
    if (deliveryThread_.joinable()) {
        deliveryThread_.join();
    }
}

bool ClientRegistry::isDeliveryThread() const
{
    return deliveryThreadId_.load() == std::this_thread::get_id();
}

bool ClientRegistry::ensureDeliveryThread()
{
    // Called with registryLock_ held.
    if (deliveryThread_.joinable()) {
        return true;
    }
    epoll_ = media::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    wakeEvent_ = media::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event event{EPOLLIN, {.u64 = kWakeToken}};
    if (!epoll_ || !wakeEvent_ ||
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeEvent_.get(), &event) != 0) {
        log().error("Cannot start the camera service's delivery thread: %s", std::strerror(errno));
        return false;
    }
    deliveryThread_ = std::thread([this] { runDeliveryThread(); });
    deliveryThreadId_ = deliveryThread_.get_id();
    return true;
}

std::shared_ptr<ClientConnection> ClientRegistry::connect(const std::filesystem::path& path)
{
    media::UniqueFd socket = connectToProvider(path);
    if (!socket) {
        return nullptr; // nobody listens: a stale socket
    }
    if (!isPeerSameUser(socket.get())) {
        log().error("Ignoring the provider socket %s: its process runs as another user",
                    path.c_str());
        return nullptr;
    }
    std::lock_guard lock(registryLock_);
    if (isStopping_ || !ensureDeliveryThread()) {
        return nullptr;
    }
    // Another thread may have connected meanwhile: one connection per socket.
    if (const auto it = connections_.find(path);
        it != connections_.end() && !it->second->isClosed()) {
        return it->second;
    }
    auto connection = std::make_shared<ClientConnection>(*this, path, std::move(socket));
    epoll_event event{EPOLLIN, {.ptr = connection.get()}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->socketDescriptor(), &event) != 0) {
        return nullptr;
    }
    connections_[path] = connection;
    return connection;
}

std::vector<ObjectID> ClientRegistry::refreshDevices()
{
    std::vector<ObjectID> devices;
    const auto directory = providerSocketDirectory();
    if (!directory) {
        return devices;
    }
    // Each provider once, by the socket's identity rather than its name: an
    // entry linked to another entry's socket is the same provider. Of the
    // names of one socket the socket itself wins over a link to it.
    struct Entry {
        std::filesystem::path path;
        bool isLink;
    };
    std::map<std::pair<dev_t, ino_t>, Entry> byIdentity;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*directory, error)) {
        if (entry.path().extension() != ".sock") {
            continue;
        }
        struct stat target {};
        struct stat name {};
        if (::stat(entry.path().c_str(), &target) != 0 || !S_ISSOCK(target.st_mode) ||
            ::lstat(entry.path().c_str(), &name) != 0) {
            continue;
        }
        const Entry candidate{entry.path(), S_ISLNK(name.st_mode)};
        const auto [it, isNew] = byIdentity.try_emplace({target.st_dev, target.st_ino}, candidate);
        const bool isBetter =
            (it->second.isLink && !candidate.isLink) ||
            (it->second.isLink == candidate.isLink && candidate.path < it->second.path);
        if (!isNew && isBetter) {
            it->second = candidate;
        }
    }
    std::vector<std::filesystem::path> sockets;
    for (const auto& [identity, entry] : byIdentity) {
        sockets.push_back(entry.path);
    }
    std::sort(sockets.begin(), sockets.end());
    for (const auto& path : sockets) {
        std::shared_ptr<ClientConnection> connection;
        {
            std::lock_guard lock(registryLock_);
            const auto it = connections_.find(path);
            if (it != connections_.end() && !it->second->isClosed()) {
                connection = it->second;
            }
        }
        // A provider that went away may already serve again on the same
        // socket. Its old connection ends on the delivery thread, which may
        // not have seen the hang-up yet: wait for that rather than answer
        // with the devices of a process that is gone.
        if (connection && connection->hasPeerHungUp()) {
            if (!connection->waitUntilClosed(kPropertyTimeout)) {
                continue;
            }
            connection = nullptr;
        }
        if (!connection) {
            connection = connect(path);
            if (!connection) {
                continue;
            }
        }
        if (connection->beginGreeting()) {
            connection->request(protocol::Hello{}, kPropertyTimeout);
        }
        // Every caller waits for the greeting's answer, at most until its
        // deadline, once per connection; a provider that answers later
        // shows up when its answer arrives.
        if (connection->waitUntilReady()) {
            const auto ids = connection->devices();
            devices.insert(devices.end(), ids.begin(), ids.end());
        }
    }
    return devices;
}

std::shared_ptr<ClientConnection> ClientRegistry::connectionOf(ObjectID id) const
{
    std::lock_guard lock(registryLock_);
    const auto it = objects_.find(id);
    if (it == objects_.end()) {
        return nullptr;
    }
    auto connection = it->second.lock();
    if (!connection || connection->isClosed()) {
        return nullptr;
    }
    return connection;
}

ObjectID ClientRegistry::assignId(const std::shared_ptr<ClientConnection>& connection)
{
    std::lock_guard lock(registryLock_);
    const ObjectID id = nextObjectId_++;
    objects_[id] = connection;
    return id;
}

std::uint64_t ClientRegistry::addConnectionLostHandler(ProviderConnectionLostHandler handler)
{
    std::lock_guard lock(registryLock_);
    const std::uint64_t token = nextHandlerToken_++;
    lostHandlers_[token] = std::move(handler);
    return token;
}

void ClientRegistry::removeConnectionLostHandler(std::uint64_t token)
{
    std::lock_guard lock(registryLock_);
    lostHandlers_.erase(token);
}

void ClientRegistry::lose(const std::shared_ptr<ClientConnection>& connection)
{
    std::vector<ProviderConnectionLostHandler> handlers;
    {
        std::lock_guard lock(registryLock_);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->socketDescriptor(), nullptr);
        const auto it = connections_.find(connection->path);
        if (it != connections_.end() && it->second == connection) {
            connections_.erase(it);
        }
        for (auto object = objects_.begin(); object != objects_.end();) {
            const auto owner = object->second.lock();
            object = (!owner || owner == connection) ? objects_.erase(object) : std::next(object);
        }
        for (const auto& [token, handler] : lostHandlers_) {
            (void)token;
            handlers.push_back(handler);
        }
    }
    connection->close();
    for (const auto& handler : handlers) {
        handler();
    }
}

void ClientRegistry::runDeliveryThread()
{
    applyFrameThreadHints("cmio-delivery");
    epoll_event events[16];
    for (;;) {
        {
            std::lock_guard lock(registryLock_);
            if (isStopping_) {
                return;
            }
        }
        const int count = ::epoll_wait(epoll_.get(), events, 16, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            log().error("epoll_wait failed: %s", std::strerror(errno));
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeToken) {
                std::uint64_t value;
                [[maybe_unused]] const auto drained =
                    ::read(wakeEvent_.get(), &value, sizeof value);
                continue;
            }
            std::shared_ptr<ClientConnection> connection;
            {
                std::lock_guard lock(registryLock_);
                for (const auto& [path, candidate] : connections_) {
                    (void)path;
                    if (candidate.get() == events[i].data.ptr) {
                        connection = candidate;
                        break;
                    }
                }
            }
            if (!connection) {
                continue;
            }
            bool isLost = false;
            for (int n = 0; n < 64 && !isLost; ++n) {
                ReceivedMessage received;
                const auto result = receiveMessage(connection->socketDescriptor(),
                                                   connection->receiveBuffer, received);
                if (result == ReceiveResult::WouldBlock) {
                    break;
                }
                if (result == ReceiveResult::Packet) {
                    connection->handle(received.message, received.fileDescriptors);
                    continue;
                }
                if (result == ReceiveResult::Malformed) {
                    log().error("Closing the connection to %s: malformed message",
                                connection->path.c_str());
                }
                isLost = true;
            }
            if (isLost) {
                lose(connection);
            }
        }
    }
}

} // namespace orvello::cmio::detail
