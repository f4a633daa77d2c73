/*
 * Turns clients' starts and stops into calls on the stream sources, and moves sink frames from the
 * I/O thread to the extension's consume calls. Each sink client has an entry in the stream's
 * state, guarded by that state's lock, with the frames that wait for a consume and the consumes
 * that wait for a frame. start() makes the entry, route() matches a frame with a consume or queues
 * it, and stop() removes the entry and fails the consumes left in it. Sources, completions and
 * sends are called with the lock released.
 */
#include "cmio/detail/StreamRouter.h"

#include "cmio/client/Hardware.h" // kSinkQueueCapacity: the same limit on both sides
#include "cmio/detail/ServiceLogs.h"
#include "foundation/Mutex.h"
#include "media/SampleBuffer.h"
#include "media/VideoFormatDescription.h"

#include <algorithm>

namespace orvello::cmio::detail {

// The completions share one serial queue, so they run one at a time in the order they were queued.
StreamRouter::StreamRouter(StreamLookup findStream)
    : findStream_(std::move(findStream)),
      completionQueue_("io.orvello.cmio.consume", dispatch::QualityOfService::UserInteractive)
{
}

// Moves each completion into its own block and leaves emptied elements behind, so callers pass a
// deque already taken out of the shared state. Only the pointer of why is captured: it must
// outlive the queued blocks, as a string literal does.
void StreamRouter::failConsumes(std::deque<Stream::ConsumeCompletion>& consumes, const char* why)
{
    for (auto& completion : consumes) {
        completionQueue_.async([completion = std::move(completion), why] {
            completion(nullptr, 0, kStreamDiscontinuityNone, false,
                       ExtensionError{kStatusNotRunning, why});
        });
    }
}

Status StreamRouter::start(const std::shared_ptr<ServiceConnection>& connection,
                           std::uint32_t deviceId, std::uint32_t streamId)
{
    const auto stream = findStream_(streamId, deviceId);
    if (!stream) {
        return kStatusBadObject;
    }
    // A repeated start succeeds without reaching the source, so one connection does not start the
    // same stream twice.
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
        MutexLock lock(state.lock);
        // Keeps an entry that already exists, along with whatever is queued in it, and makes a new
        // one otherwise.
        SinkClient& sinkClient = state.sinkClients[client->clientID()];
        sinkClient.connection = connection;
        sinkClient.isStarted = true;
    }
    ExtensionError error;
    if (!stream->source().startStream(&error)) {
        serviceLog().error("The stream \"%s\" did not start for process %d: %s",
                           stream->localizedName().c_str(), client->processID(),
                           error.localizedDescription.c_str());
        // Takes back the entry made above. It is looked up again because the lock was free while
        // the source ran, and the consumes are swapped out so that they can be failed after the
        // lock is released.
        if (isSink) {
            std::deque<Stream::ConsumeCompletion> consumes;
            {
                MutexLock lock(state.lock);
                const auto it = state.sinkClients.find(client->clientID());
                if (it != state.sinkClients.end()) {
                    consumes.swap(it->second.consumes);
                    state.sinkClients.erase(it);
                }
            }
            failConsumes(consumes, "The stream did not start");
        }
        return statusOf(error);
    }
    // Unlike a sink client, a reader is added only once the source has started, so a failed start
    // has no reader to remove.
    if (!isSink) {
        MutexLock lock(state.lock);
        state.remoteReaders.push_back(connection);
    }
    // Comes last because stop() acts only on ids in this set: a start that failed is not followed
    // by a stop of the source.
    connection->startedStreams.insert(streamId);
    return kStatusOk;
}

Status StreamRouter::stop(const std::shared_ptr<ServiceConnection>& connection,
                          std::uint32_t streamId, bool isConnectionGone)
{
    // Doubles as the check that this connection started the stream, so a second stop returns OK
    // without reaching the source.
    if (connection->startedStreams.erase(streamId) == 0) {
        return kStatusOk;
    }
    const auto stream = findStream_(streamId, 0);
    if (!stream) {
        return kStatusOk;
    }
    auto& state = *stream->state();
    const bool isSink = stream->direction() == StreamDirection::Sink;
    if (!isSink) {
        MutexLock lock(state.lock);
        auto& readers = state.remoteReaders;
        // Also drops readers whose connection no longer exists: with A, an expired one and B in
        // the list, stopping A leaves only B.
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
            // The entry is moved out and erased in one locked step. From then on route() finds no
            // entry and refuses further frames with kStatusNotRunning.
            MutexLock lock(state.lock);
            const auto it = state.sinkClients.find(connection->client->clientID());
            if (it != state.sinkClients.end()) {
                taken = std::move(it->second);
                state.sinkClients.erase(it);
            }
        }
        failConsumes(taken.consumes, "The client stopped the stream");
        // Each frame that no consume took is reported as not running. The frames themselves are
        // let go when taken leaves its scope, after these messages.
        if (!isConnectionGone) {
            for (const auto& frame : taken.frames) {
                connection->send(protocol::Message{
                    0, protocol::FrameDone{streamId, frame.sequenceNumber, kStatusNotRunning}});
            }
        }
    }
    // Reported only now, so an error from the source still leaves the client removed and its
    // consumes failed.
    if (!isStopped) {
        serviceLog().error("The stream \"%s\" reported an error stopping: %s",
                           stream->localizedName().c_str(), error.localizedDescription.c_str());
        return statusOf(error);
    }
    return kStatusOk;
}

// Checks a frame against its buffer and stream, wraps it in a sample buffer, then hands it to a
// waiting consume or queues it. Each refusal is sent as a FrameDone with the reason.
void StreamRouter::route(const std::shared_ptr<ServiceConnection>& connection,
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
    // The frame's stated format must match the buffer it names: a frame given as 1280x720 in a
    // 1920x1080 buffer is refused, as the sample buffer would describe pixels wrongly.
    if (!buffer || buffer->pixelFormat() != frame.format.codecType ||
        buffer->width() != frame.format.width || buffer->height() != frame.format.height) {
        refuse(kStatusBadObject);
        return;
    }
    const auto stream = findStream_(frame.streamId, 0);
    if (!stream || stream->direction() != StreamDirection::Sink) {
        refuse(kStatusBadObject);
        return;
    }
    // The description is kept for the connection and rebuilt only when type or size changes, so a
    // run of equal frames shares one object.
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
    // The deleter frees nothing itself: its captured buffer keeps the pixels alive until the
    // deleter is destroyed. It can run on whichever thread drops the last reference, and it holds
    // the connection weakly so that a frame kept by the extension does not keep the connection
    // alive.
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
        // The consume that has waited longest gets the frame first. Without one the frame is
        // queued, until kSinkQueueCapacity frames are waiting and the next is refused as queue
        // full.
        MutexLock lock(state.lock);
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
        // A refused frame was not stored, so this drops its reference before the answer goes out:
        // the client hears that the buffer is free, then why the frame was refused.
        sampleBuffer.reset();
        refuse(status);
        return;
    }
    if (completion) {
        deliver(connection, frame.streamId,
                PendingSinkFrame{std::move(sampleBuffer), frame.sequenceNumber}, false,
                std::move(completion));
    }
}

void StreamRouter::deliver(const std::shared_ptr<ServiceConnection>& connection,
                           std::uint32_t streamId, PendingSinkFrame frame, bool hasMore,
                           Stream::ConsumeCompletion completion)
{
    // Sent at the handover, before the completion has run. It does not mean the buffer is free;
    // that is told by the BufferRelease sent when the last reference goes. Without a connection
    // nobody is told.
    if (connection) {
        connection->send(
            protocol::Message{0, protocol::FrameDone{streamId, frame.sequenceNumber, kStatusOk}});
    }
    // Mutable so that the sample buffer can be moved into the completion; a constant capture would
    // be copied, and the block would hold a second reference to the frame.
    completionQueue_.async(
        [completion = std::move(completion), frame = std::move(frame), hasMore]() mutable {
            completion(std::move(frame.sampleBuffer), frame.sequenceNumber,
                       kStreamDiscontinuityNone, hasMore, std::nullopt);
        });
}

} // namespace orvello::cmio::detail
