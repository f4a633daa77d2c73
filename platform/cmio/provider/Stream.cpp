/*
 * Moves sample buffers between an extension and the readers or clients of one stream. A source
 * stream pushes: each buffer sent goes to the remote connections and in-process readers attached
 * at that moment. A sink stream pulls: a consume call takes a client's oldest queued frame, or
 * waits in line for one. Both directions share the state block and its lock, which is released
 * before connections, readers or the service are called. The service is looked up for each
 * operation, because a stream may be on no served device.
 */
#include "cmio/provider/Stream.h"

#include "cmio/CmioStatus.h"
#include "cmio/detail/ObjectStates.h"
#include "cmio/detail/ServiceCore.h"
#include "cmio/provider/Device.h"
#include "dispatch/SerialQueue.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"

#include <unistd.h>

namespace orvello::cmio {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.cmio", "Stream");
    return logger;
}

// Completions of consume calls on a stream no provider serves still run
// once, on a queue of their own.
dispatch::SerialQueue& unservedCompletionQueue()
{
    // Made on first use and shared by all unserved streams, so their completions run one after
    // another.
    static dispatch::SerialQueue queue("io.orvello.cmio.unserved");
    return queue;
}

// Reports the failure from a queue, never on the caller's stack, so a completion that immediately
// consumes again does not recurse. It receives no buffer, sequence number 0 and no promise of
// more.
void failConsume(const std::shared_ptr<detail::ServiceCore>& core,
                 Stream::ConsumeCompletion completion, ExtensionError error)
{
    auto block = [completion = std::move(completion), error = std::move(error)] {
        completion(nullptr, 0, kStreamDiscontinuityNone, false, error);
    };
    if (core) {
        core->completionQueue().async(std::move(block));
    } else {
        unservedCompletionQueue().async(std::move(block));
    }
}

} // namespace

StreamRef Stream::create(std::string localizedName, const Uuid& streamID, StreamDirection direction,
                         StreamClockType clockType, StreamSource& source)
{
    if (localizedName.empty() || streamID.isNil()) {
        log().error("Refusing a stream without a name or id");
        return nullptr;
    }
    return StreamRef(new Stream(std::move(localizedName), streamID, direction, clockType, source));
}

Stream::Stream(std::string localizedName, const Uuid& streamID, StreamDirection direction,
               StreamClockType clockType, StreamSource& source)
    : localizedName_(std::move(localizedName)), streamID_(streamID), direction_(direction),
      clockType_(clockType), source_(source), state_(std::make_shared<detail::StreamState>())
{
}

Stream::~Stream() = default;

// Null when the stream was never added, was removed, or its device has been destroyed.
std::shared_ptr<Device> Stream::device() const
{
    MutexLock lock(state_->lock);
    return state_->device.lock();
}

void Stream::consumeSampleBufferFromClient(const ClientRef& client, ConsumeCompletion completion)
{
    // Leaves before a frame is taken, so a call that could not report its result does not use one
    // up.
    if (!completion) {
        return;
    }
    const auto core = detail::serviceOf(*state_);
    if (direction_ != StreamDirection::Sink || !client) {
        failConsume(core, std::move(completion),
                    ExtensionError{kStatusUnsupportedOperation,
                                   "Only a sink stream has buffers to consume"});
        return;
    }
    std::shared_ptr<detail::ServiceConnection> connection;
    std::optional<detail::PendingSinkFrame> frame;
    bool hasMore = false;
    {
        MutexLock lock(state_->lock);
        const auto it = state_->sinkClients.find(client->clientID());
        // Three outcomes follow: a started client with a queued frame gets it, a started client
        // without one has its completion parked, and an unknown or stopped client falls through to
        // the failure below.
        if (it != state_->sinkClients.end() && it->second.isStarted) {
            if (!it->second.frames.empty()) {
                frame = std::move(it->second.frames.front());
                it->second.frames.pop_front();
                // Tells the completion whether another call would find a frame at once: with two
                // frames queued, the first call reports true and the second false.
                hasMore = !it->second.frames.empty();
                connection = it->second.connection.lock();
            } else {
                // Waiting completions are kept in call order. This one has been moved away, so the
                // function must return here and not reach the code below, which uses it.
                it->second.consumes.push_back(std::move(completion));
                return;
            }
        }
    }
    if (!frame || !core) {
        failConsume(core, std::move(completion),
                    ExtensionError{kStatusNotRunning, "The client has not started the stream"});
        return;
    }
    // The frame already left the queue under the lock, so no other consume call can deliver it
    // too.
    core->deliverConsumed(connection, state_->objectId, std::move(*frame), hasMore,
                          std::move(completion));
}

void Stream::sendSampleBuffer(const media::SampleBufferRef& sampleBuffer,
                              StreamDiscontinuityFlags discontinuity,
                              std::uint64_t hostTimeInNanoseconds)
{
    // Rejected buffers are dropped silently and use up no sequence number.
    if (direction_ != StreamDirection::Source || !sampleBuffer || !sampleBuffer->imageBuffer()) {
        return;
    }
    std::vector<std::shared_ptr<detail::ServiceConnection>> remoteReaders;
    std::vector<std::shared_ptr<OutputStreamReader>> localReaders;
    std::uint64_t sequenceNumber;
    {
        MutexLock lock(state_->lock);
        // Incremented under the lock so that concurrent senders get different numbers. It advances
        // even when nobody is reading: a reader that joins after ten buffers sees the count
        // continue, not restart.
        sequenceNumber = ++state_->outputSequenceNumber;
        for (const auto& reader : state_->remoteReaders) {
            // Holding strong references keeps these readers alive after the lock is released;
            // those already gone are skipped.
            if (auto strong = reader.lock()) {
                remoteReaders.push_back(std::move(strong));
            }
        }
        for (const auto& reader : state_->localReaders) {
            if (auto strong = reader.reader.lock()) {
                localReaders.push_back(std::move(strong));
            }
        }
    }
    if (!remoteReaders.empty()) {
        const auto& timing = sampleBuffer->timingInfo();
        const auto& format = sampleBuffer->formatDescription();
        // The description is filled in once and reused for each remote reader; only the connection
        // differs. In-process readers get the original sample buffer instead, without the sequence
        // number.
        protocol::OutputFrame frame;
        frame.streamId = state_->objectId;
        frame.sequenceNumber = sequenceNumber;
        frame.format = protocol::FrameFormat{format->mediaSubType(), format->dimensions().width,
                                             format->dimensions().height};
        frame.timing = protocol::SampleTiming{timing.duration, timing.presentationTimeStamp,
                                              timing.decodeTimeStamp};
        frame.discontinuity = discontinuity;
        frame.hostTimeInNanoseconds = hostTimeInNanoseconds;
        for (const auto& reader : remoteReaders) {
            reader->sendOutputFrame(frame, sampleBuffer->imageBuffer());
        }
    }
    // Runs on the sender's thread without the stream's lock, so a reader may call back into the
    // stream, even to detach itself. The list is a snapshot: a reader detached meanwhile can still
    // receive this buffer.
    for (const auto& reader : localReaders) {
        reader->streamDidSendSampleBuffer(sampleBuffer, discontinuity, hostTimeInNanoseconds);
    }
}

void Stream::notifyScheduledOutputChanged(const ScheduledOutput& scheduledOutput)
{
    MutexLock lock(state_->lock);
    // Only the latest report is kept; each call overwrites the one before.
    state_->lastScheduledOutput = scheduledOutput;
}

std::optional<ScheduledOutput> Stream::lastScheduledOutput() const
{
    MutexLock lock(state_->lock);
    return state_->lastScheduledOutput;
}

void Stream::notifyPropertiesChanged(const PropertyStates& propertyStates)
{
    const auto core = detail::serviceOf(*state_);
    if (!core) {
        return;
    }
    core->broadcastPropertiesChanged(state_->objectId, propertyStates);
}

// Starts the stream on behalf of an in-process reader, then registers the reader for
// sendSampleBuffer. The stream must already be served, because the start goes through the service.
bool Stream::attachReader(const std::shared_ptr<OutputStreamReader>& reader, ExtensionError* error)
{
    const auto core = detail::serviceOf(*state_);
    if (!reader || direction_ != StreamDirection::Source || !core) {
        if (error != nullptr) {
            *error = ExtensionError{kStatusUnsupportedOperation,
                                    "Readers attach to served source streams only"};
        }
        return false;
    }
    {
        MutexLock lock(state_->lock);
        for (const auto& attached : state_->localReaders) {
            // Attaching the same reader again succeeds without a second start, so a single
            // detachReader balances any number of attachReader calls.
            if (attached.identity == reader.get()) {
                return true;
            }
        }
    }
    // The reader is presented as a client of this very process, with its own process and user ids.
    // The random id keeps each attachment distinct from other clients.
    auto client = std::make_shared<const Client>(Uuid::random(), std::int32_t(::getpid()),
                                                 std::uint32_t(::geteuid()), "in-process reader");
    // Started before the reader is listed, so a refused start leaves nothing to take back. The
    // stream's lock is not held during the call.
    if (const auto started = core->startForLocalReader(*this, client); !started) {
        if (error != nullptr) {
            *error = ExtensionError{started.error().code, started.error().message};
        }
        return false;
    }
    MutexLock lock(state_->lock);
    // The reader itself is held weakly: the caller must keep it alive, or it silently stops
    // receiving buffers. The raw pointer is kept only for comparison.
    state_->localReaders.push_back(detail::LocalReader{reader, reader.get(), std::move(client)});
    return true;
}

void Stream::detachReader(const std::shared_ptr<OutputStreamReader>& reader)
{
    bool wasAttached = false;
    {
        MutexLock lock(state_->lock);
        auto& readers = state_->localReaders;
        for (auto it = readers.begin(); it != readers.end(); ++it) {
            // Null never matches, because attachReader refuses it, so detaching null does nothing.
            if (it->identity == reader.get()) {
                readers.erase(it);
                wasAttached = true;
                break;
            }
        }
    }
    // An unknown or already detached reader must not reach the stop below, which would end a start
    // it does not own.
    if (!wasAttached) {
        return;
    }
    // Stops only after the entry is gone and the lock released. If the service has disappeared
    // since the attach, the source is told directly, on the calling thread and with no client, so
    // the earlier start is still matched by a stop.
    if (const auto core = detail::serviceOf(*state_)) {
        core->stopForLocalReader(*this);
    } else {
        source_.stopStream(nullptr);
    }
}

} // namespace orvello::cmio
