/*
 * Runs the application's end of one provider connection: it sends requests and waits for replies,
 * mirrors the provider's devices and streams under local ids, and carries frames both ways.
 * Received messages go through handle(), which wakes callers waiting on replied_. Sink frames
 * leave from the queue's enqueue observer through sendSinkFrame() and stay in flight until
 * handleFrameDone(). Output frames arrive in handleOutputFrame() and are released to the provider
 * once the reader drops them. stateLock_ guards the tables and flags; the sender has its own lock.
 * Streams pass frames only while marked started.
 */
#include "cmio/detail/ClientConnection.h"

#include "cmio/detail/ClientRegistry.h"
#include "cmio/detail/ServiceLogs.h"
#include "foundation/Mutex.h"
#include "foundation/ThreadChecks.h"
#include "media/HostClock.h"
#include "media/SampleBuffer.h"
#include "media/VideoFormatDescription.h"

#include <utility>

namespace orvello::cmio::detail {

namespace {

// An output frame sent longer ago than this is not handed to the reader: a
// reader that could not read for a while (stopped, swapped out) goes on with
// the live picture instead of the frames that waited in its socket.
constexpr std::uint64_t kLateOutputFrameNanoseconds = 1'000'000'000;

// Returns a copy, so the caller can go on using the entry after stateLock_ is let go, even if
// applyTopology() replaces the maps meanwhile.
template <typename Entry>
std::optional<Entry> entryOf(const std::map<ObjectID, Entry>& entries, ObjectID id)
{
    const auto it = entries.find(id);
    if (it == entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace

// The object must be owned by a shared_ptr before use: applyTopology() calls shared_from_this(),
// and queue observers and imported frames reach the connection through weak_from_this().
ClientConnection::ClientConnection(ClientRegistry& registry, std::filesystem::path socketPath,
                                   media::UniqueFd socket)
    : path(std::move(socketPath)), registry_(registry),
      sender_(std::move(socket), kClientMaxBuffers, kClientMaxHeldFrames)
{
}

bool ClientConnection::isReady() const
{
    MutexLock lock(stateLock_);
    return isReady_ && !isClosed_;
}

bool ClientConnection::isClosed() const
{
    MutexLock lock(stateLock_);
    return isClosed_;
}

// Asks the socket, not isClosed_, so it can be true before close() has run.
bool ClientConnection::hasPeerHungUp() const
{
    return sender_.hasPeerHungUp();
}

bool ClientConnection::waitUntilClosed(std::chrono::milliseconds timeout)
{
    MutexLock lock(stateLock_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // replied_ is also signalled for replies and topologies, so each wake-up tests isClosed_
    // again. The deadline is fixed once, so such wake-ups do not lengthen the wait.
    while (!isClosed_ && replied_.waitUntil(lock, deadline) == std::cv_status::no_timeout) {
    }
    return isClosed_;
}

// Gives true to the first caller only, however many threads race here. That call also fixes the
// deadline which waitUntilReady() uses, so all waiters share one time limit, counted from the
// greeting and not from their own arrival.
bool ClientConnection::beginGreeting()
{
    MutexLock lock(stateLock_);
    if (hasGreeted_) {
        return false;
    }
    hasGreeted_ = true;
    greetingDeadline_ = std::chrono::steady_clock::now() + kPropertyTimeout;
    return true;
}

// Ends when applyTopology() sets isReady_, when close() sets isClosed_, or at the greeting's
// deadline. A connection that became ready and then closed counts as not ready.
bool ClientConnection::waitUntilReady()
{
    MutexLock lock(stateLock_);
    while (!isReady_ && !isClosed_ &&
           replied_.waitUntil(lock, greetingDeadline_) == std::cv_status::no_timeout) {
    }
    return isReady_ && !isClosed_;
}

// Blocks until handle() stores the reply, close() ends the wait, or the timeout passes. Since
// handle() belongs on the delivery thread, a call from that thread would hold up its own reply.
Result<protocol::Message> ClientConnection::request(protocol::Payload payload,
                                                    std::chrono::milliseconds timeout)
{
    auto pending = std::make_shared<Pending>();
    std::uint32_t requestId;
    {
        MutexLock lock(stateLock_);
        if (isClosed_) {
            return Error{kStatusDisconnected, "the connection to " + path.string() + " has ended"};
        }
        requestId = nextRequestId_++;
        // Id 0 marks messages that answer no request, so the counter skips it when it wraps: after
        // 4294967295 comes 1.
        if (nextRequestId_ == 0) {
            nextRequestId_ = 1;
        }
        // Registered before sending, because the reply can arrive before sendMessage() has even
        // returned here. The send itself runs without stateLock_.
        pending_[requestId] = pending;
    }
    const SendResult sent = sender_.send(protocol::Message{requestId, std::move(payload)});
    MutexLock lock(stateLock_);
    // If the message did not go out there is nothing to wait for; the call falls through and
    // reports a timeout, or a disconnection if close() has run.
    if (sent == SendResult::Sent) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pending->isDone &&
               replied_.waitUntil(lock, deadline) == std::cv_status::no_timeout) {
        }
    }
    // Taken out on every outcome, so a reply that comes after the timeout finds no entry in
    // handle() and is dropped.
    pending_.erase(requestId);
    // close() sets isDone without a reply, which is why both are tested.
    if (!pending->isDone || !pending->reply) {
        if (isClosed_) {
            return Error{kStatusDisconnected,
                         "the connection to " + path.string() + " ended before the reply"};
        }
        return Error{kStatusTimeout, "no reply from " + path.string() + " in time"};
    }
    return std::move(*pending->reply);
}

std::vector<ObjectID> ClientConnection::devices() const
{
    MutexLock lock(stateLock_);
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
    MutexLock lock(stateLock_);
    return isClosed_ ? std::nullopt : entryOf(devicesById_, id);
}

std::optional<ClientConnection::StreamEntry> ClientConnection::stream(ObjectID id) const
{
    MutexLock lock(stateLock_);
    return isClosed_ ? std::nullopt : entryOf(streamsById_, id);
}

// Unlike device() and stream(), this does not look at isClosed_, so ids can still be translated
// after close().
std::optional<std::uint32_t> ClientConnection::remoteId(ObjectID id) const
{
    MutexLock lock(stateLock_);
    if (const auto it = devicesById_.find(id); it != devicesById_.end()) {
        return it->second.info.objectId;
    }
    if (const auto it = streamsById_.find(id); it != streamsById_.end()) {
        return it->second.info.objectId;
    }
    return std::nullopt;
}

// Replaces the mirrored tables with the provider's latest list. Local ids are kept across updates:
// a remote id already in localIds_ is not assigned again, so an object that disappears and comes
// back has the same local id as before.
void ClientConnection::applyTopology(const protocol::Topology& topology)
{
    // New remote objects get local ids first (registry lock, then state lock).
    std::vector<std::uint32_t> unknown;
    {
        MutexLock lock(stateLock_);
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
    // stateLock_ is not held while the registry assigns ids, as taking the registry's lock under
    // it would reverse the lock order. The map also makes a remote id that is listed twice get one
    // local id.
    std::map<std::uint32_t, ObjectID> assigned;
    for (const std::uint32_t remote : unknown) {
        if (assigned.count(remote) == 0) {
            assigned[remote] = registry_.assignId(shared_from_this());
        }
    }
    MutexLock lock(stateLock_);
    for (const auto& [remote, local] : assigned) {
        localIds_.emplace(remote, local);
    }
    devices_.clear();
    devicesById_.clear();
    streamsById_.clear();
    for (const auto& device : topology.devices) {
        DeviceEntry entry{device, {}};
        // Every id in the topology was either known or has just been assigned, so the lookup does
        // not create an empty entry.
        const ObjectID deviceId = localIds_[device.objectId];
        if (devicesById_.count(deviceId) != 0) {
            continue; // a provider listing one object twice gets it once
        }
        for (const auto& stream : device.streams) {
            const ObjectID streamId = localIds_[stream.objectId];
            // Skips a stream already listed, or one whose id is taken by a device entered so far
            // or by its own device. Device 7 with streams 8, 8 and 7 ends up with stream 8 alone.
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
    // Set only after the tables are filled, under the same lock, so a caller woken from
    // waitUntilReady() finds the devices there.
    isReady_ = true;
    replied_.notifyAll();
}

// Gives back one hold. It runs on whichever thread drops the frame's last reference, and takes
// only the sender's lock. After close() the send does nothing.
void ClientConnection::releaseImported(std::uint64_t bufferId)
{
    sender_.send(protocol::Message{0, protocol::BufferRelease{bufferId, 1}});
}

void ClientConnection::handle(protocol::Message& message,
                              std::vector<media::UniqueFd>& fileDescriptors)
{
    // importer_ has no lock, so messages have to be handled on one thread.
    if constexpr (kThreadChecksEnabled) {
        if (!registry_.isDeliveryThread()) {
            failThreadCheck("bound to the camera service's delivery thread", CallSite::current());
        }
    }
    using namespace protocol;
    // Cases that break go on to the reply matching below; those that return are complete in
    // themselves and never answer a request.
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
        // Takes over the first descriptor, so the caller must pass at least one with this message.
        // If announce() refuses, the descriptor is not kept.
        const Status status = importer_.announce(announce, std::move(fileDescriptors.front()));
        if (status != kStatusOk) {
            clientLog().error("Refusing a buffer from %s: status %d", path.c_str(), status);
            // The provider has to learn of the refusal, or it would go on sending frames that name
            // a buffer this side lacks. If the message does not fit in the socket, the connection
            // is ended instead.
            sender_.sendOrShutDown(Message{0, BufferRejected{announce.bufferId, status}});
        }
        return;
    }
    case MessageType::BufferRetire:
        importer_.retire(std::get<BufferRetire>(message.payload).bufferId);
        return;
    case MessageType::BufferRelease: {
        const auto& release = std::get<BufferRelease>(message.payload);
        sender_.release(release.bufferId, release.count);
        return;
    }
    case MessageType::BufferRejected:
        sender_.forget(std::get<BufferRejected>(message.payload).bufferId);
        return;
    case MessageType::FrameDone:
        handleFrameDone(std::get<FrameDone>(message.payload));
        return;
    case MessageType::OutputFrame:
        handleOutputFrame(std::get<OutputFrame>(message.payload));
        return;
    case MessageType::PropertiesChanged:
        return; // properties are read when asked for
    default:
        clientLog().error("Closing the connection to %s: unexpected message type %d", path.c_str(),
                          int(messageType(message.payload)));
        // Only shuts the socket down. Callers waiting in request() are woken when close() runs.
        sender_.shutDown();
        return;
    }
    if (message.requestId != 0) {
        MutexLock lock(stateLock_);
        const auto it = pending_.find(message.requestId);
        if (it != pending_.end()) {
            // The whole message is moved to the waiting caller, so this comes after the cases
            // above have read it. A Topology that answers a request has thus been applied by the
            // time request() returns.
            it->second->reply = std::move(message);
            it->second->isDone = true;
            replied_.notifyAll();
        }
    }
}

// Ends sending first, then wakes waiters and stops the streams under stateLock_. The two
// containers are declared before the lock so that the queue and sample references they collect are
// dropped after it is released.
void ClientConnection::close()
{
    std::vector<media::SimpleQueueRef> sinkQueues;
    std::deque<std::pair<std::uint64_t, media::SampleBufferRef>> inFlight;
    sender_.close();
    {
        MutexLock lock(stateLock_);
        isClosed_ = true;
        for (auto& [id, pending] : pending_) {
            (void)id;
            pending->isDone = true; // with no reply: the caller sees the connection gone
        }
        replied_.notifyAll();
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
        // startStream() can create a sink entry before copyBufferQueue() has given it a queue, so
        // the queue may be null.
        if (queue) {
            queue->reset();
        }
    }
    importer_.clear();
}

// Creates the stream's queue on the first call; later calls return the same queue and replace the
// handler. State is keyed by the remote id because frame messages carry that id.
Result<media::SimpleQueueRef> ClientConnection::copyBufferQueue(ObjectID streamObject,
                                                                QueueAlteredHandler handler)
{
    const auto entry = stream(streamObject);
    if (!entry) {
        return Error{kStatusBadObject, "no such stream on " + path.string()};
    }
    const std::uint32_t remote = entry->info.objectId;
    MutexLock lock(stateLock_);
    if (entry->info.direction == std::uint32_t(1) /* sink */) {
        SinkState& sink = sinks_[remote];
        if (!sink.queue) {
            sink.queue = media::SimpleQueue::create(kSinkQueueCapacity);
            // The observer holds a weak reference: the connection owns the queue, so a strong one
            // would form a cycle and neither would be freed. Once the connection is gone, the
            // observer answers kStatusDisconnected.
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
        return sink.queue;
    }
    OutputState& output = outputs_[remote];
    if (!output.queue) {
        output.queue = media::SimpleQueue::create(kOutputQueueCapacity);
    }
    output.handler = std::move(handler);
    return output.queue;
}

// Called by the queue's enqueue observer. It takes stateLock_ itself, so nothing may be enqueued
// on a sink queue while that lock is held.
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
        MutexLock lock(stateLock_);
        if (isClosed_) {
            return kStatusDisconnected;
        }
        const auto it = sinks_.find(remoteStream);
        if (it == sinks_.end() || !it->second.isStarted) {
            return kStatusNotRunning;
        }
        // Recorded as in flight before it is sent, since FrameDone may arrive on the delivery
        // thread before sendFrame() returns. Numbers are not reused: if frame 5 fails to go out,
        // the next one is 6.
        sequenceNumber = ++it->second.nextSequenceNumber;
        it->second.inFlight.emplace_back(sequenceNumber, sample);
    }
    // Takes back the in-flight entry of a frame that was not sent. It searches by number, as other
    // threads may have added entries since, and finds nothing if close() has already emptied the
    // list.
    const auto forget = [&] {
        MutexLock lock(stateLock_);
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
    switch (sender_.sendFrame(buffer, protocol::Message{0, frame})) {
    case BufferSender::FrameResult::Sent:
        break;
    case BufferSender::FrameResult::Closed:
        status = kStatusDisconnected;
        break;
    // These leave the connection's state open, so the caller is told busy and not disconnected.
    // NoRoom cannot occur here, because no send room margin is passed.
    case BufferSender::FrameResult::NoRoom:
    case BufferSender::FrameResult::Refused:
    case BufferSender::FrameResult::Failed:
    case BufferSender::FrameResult::RetireFailed:
        status = kStatusBusy;
        break;
    }
    if (status != kStatusOk) {
        forget();
    }
    return status;
}

// Finishes a sink frame the provider is done with. Frames may finish in any order, so the list is
// searched by number; an unknown or repeated number ends the call without reaching the handler.
void ClientConnection::handleFrameDone(const protocol::FrameDone& done)
{
    media::SampleBufferRef sample;
    media::SimpleQueueRef queue;
    QueueAlteredHandler handler;
    ObjectID streamObject = kObjectUnknown;
    {
        MutexLock lock(stateLock_);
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
        // Queue and handler are copied out and used after the lock is released, so the handler may
        // call back into this connection.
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
    // Dropped before the handler runs, so this call no longer keeps the sample's buffer in use
    // when the handler goes to supply the next frame.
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
        MutexLock lock(stateLock_);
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
        MutexLock lock(stateLock_);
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
    Status status = kStatusOk;
    if (reply) {
        const auto* result = std::get_if<protocol::Result>(&reply->payload);
        status = result ? result->status : kStatusUnspecifiedError;
    } else {
        status = reply.error().code;
    }
    if (status != kStatusOk) {
        MutexLock lock(stateLock_);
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
        MutexLock lock(stateLock_);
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
        // A stream of a connection that ended is stopped already.
        return reply.error().code == kStatusDisconnected ? kStatusOk : kStatusTimeout;
    }
    const auto* result = std::get_if<protocol::Result>(&reply->payload);
    return result ? result->status : kStatusUnspecifiedError;
}

} // namespace orvello::cmio::detail
