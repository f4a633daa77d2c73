#include "MiranoExtension/CameraExtensionDeviceSource.h"

#include "MiranoExtension/CameraExtensionStreamSink.h"
#include "MiranoExtension/CameraExtensionStreamSource.h"
#include "MiranoExtension/ExtensionFailure.h"
#include "cmio/PropertyAddress.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "media/HostClock.h"
#include "shared/CommonConfig.h"

#include <cassert>
#include <string>
#include <utility>

namespace orvello {

namespace {

const Logger& logger()
{
    // Allocated once and never freed, so the logger stays usable while other static objects are
    // destroyed at exit.
    static const Logger& instance =
        *new Logger(std::string(CommonConfig::extensionBundleId), "Device");
    return instance;
}

const char* stateName(CameraExtensionDeviceSource::SinkLoopState state)
{
    using State = CameraExtensionDeviceSource::SinkLoopState;
    switch (state) {
    case State::stopped:
        return "stopped";
    case State::running:
        return "running";
    case State::stopping:
        return "stopping";
    }
    return "?";
}

} // namespace

// The loop's calls on the device's own platform objects.
class CameraExtensionDeviceSource::StreamPlatformCalls final : public DevicePlatformCalls {
public:
    // The three references are used without a null check, so the device source makes this object
    // only after it has checked the device and both streams.
    StreamPlatformCalls(cmio::DeviceRef device, cmio::StreamRef output, cmio::StreamRef sink)
        : _device(std::move(device)), _output(std::move(output)), _sink(std::move(sink))
    {
    }

    void consumeSampleBuffer(const cmio::ClientRef& client,
                             cmio::Stream::ConsumeCompletion completion) override
    {
        _sink->consumeSampleBufferFromClient(client, std::move(completion));
    }

    void sendSampleBuffer(const media::SampleBufferRef& sampleBuffer,
                          cmio::StreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds) override
    {
        _output->sendSampleBuffer(sampleBuffer, discontinuity, hostTimeInNanoseconds);
    }

    void notifyScheduledOutputChanged(const cmio::ScheduledOutput& scheduledOutput) override
    {
        _sink->notifyScheduledOutputChanged(scheduledOutput);
    }

    void notifyDevicePropertiesChanged(const cmio::PropertyStates& propertyStates) override
    {
        _device->notifyPropertiesChanged(propertyStates);
    }

private:
    const cmio::DeviceRef _device;
    const cmio::StreamRef _output;
    const cmio::StreamRef _sink;
};

CameraExtensionDeviceSource::CameraExtensionDeviceSource(
    const std::string& localizedDeviceName, std::shared_ptr<DevicePlatformCalls> platformCalls)
{
    // The legacy id is what applications see as the device UID; the
    // application recognises the virtual camera by it.
    const Uuid& deviceUUID = CommonConfig::deviceUUID();
    // The device comes first because both streams are constructed with it. Passing *this makes
    // this object the device's source, which is how the streams find their way back here through
    // device->source().
    _device = cmio::Device::create(localizedDeviceName, deviceUUID, deviceUUID.toString(), *this);
    if (!_device) {
        stopExtension("Failed to create device: " + localizedDeviceName);
    }

    const media::Status status =
        media::VideoFormatDescription::create(media::kPixelFormat32BGRA, CommonConfig::defaultWidth,
                                              CommonConfig::defaultHeight, &_videoDescription);
    if (status != media::kStatusOk || !_videoDescription) {
        stopExtension("Failed to create CMVideoFormatDescription: " + std::to_string(status));
    }

    // Frames of the device's own format. The forwarding loop passes the
    // application's buffers through and never draws from it; a failure to
    // make it is not one of the extension's.
    media::PixelBufferAttributes attributes;
    attributes.width = CommonConfig::defaultWidth;
    attributes.height = CommonConfig::defaultHeight;
    attributes.pixelFormat = _videoDescription->mediaSubType();
    attributes.isShareable = true;
    _bufferPool = media::PixelBufferPool::create(attributes);

    // One frame at the default rate as a fraction of a second, for example 1/30 s if defaultFps
    // were 30. Both duration arguments get the same value, so the format describes a single fixed
    // rate.
    const media::MediaTime frameDuration = media::MediaTime::make(1, CommonConfig::defaultFps);
    const cmio::StreamFormatRef streamFormat =
        cmio::StreamFormat::create(_videoDescription, frameDuration, frameDuration);

    _streamSource = std::make_unique<CameraExtensionStreamSource>(
        localizedDeviceName + " Stream", CommonConfig::streamUUID(), streamFormat, _device);
    _streamSink = std::make_unique<CameraExtensionStreamSink>(
        localizedDeviceName + " Sink", CommonConfig::sinkStreamUUID(), streamFormat, _device);

    cmio::ExtensionError error;
    // A failure on either stream ends the process, so the device never goes on with only one of
    // the two.
    for (const cmio::StreamRef& stream : {_streamSource->stream(), _streamSink->stream()}) {
        if (!stream) {
            stopExtension("Failed to add streams: the stream could not be created");
        }
        if (!_device->addStream(stream, &error)) {
            stopExtension("Failed to add streams: " + error.localizedDescription);
        }
    }

    // Set last because the default needs both finished streams. Later calls use _platformCalls
    // without a null check, so it must be in place before a stream is started.
    _platformCalls = platformCalls ? std::move(platformCalls)
                                   : std::make_shared<StreamPlatformCalls>(
                                         _device, _streamSource->stream(), _streamSink->stream());
}

// Defined here, where both stream classes are complete: the header only forward-declares them, and
// std::unique_ptr needs the full type to delete its object.
CameraExtensionDeviceSource::~CameraExtensionDeviceSource() = default;

cmio::PropertySet CameraExtensionDeviceSource::availableProperties()
{
    return {cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel,
            CommonConfig::consumerActiveProperty()};
}

// Fills in only the properties asked for; an unknown one is left out of the answer without an
// error. The consumer state is computed from the current count at each query, not cached.
std::optional<cmio::DeviceProperties>
CameraExtensionDeviceSource::devicePropertiesForProperties(const cmio::PropertySet& properties,
                                                           cmio::ExtensionError*)
{
    cmio::DeviceProperties answer{cmio::PropertyStates{}};
    if (properties.contains(cmio::kPropertyDeviceTransportType)) {
        answer.setTransportType(cmio::kDeviceTransportTypeVirtual);
    }
    if (properties.contains(cmio::kPropertyDeviceModel)) {
        answer.setModel(std::string(kDeviceModel));
    }
    if (properties.contains(CommonConfig::consumerActiveProperty())) {
        answer.setPropertyState(consumerActiveState(), CommonConfig::consumerActiveProperty());
    }
    return answer;
}

// Reports success but stores nothing: the answers above are constants or come from the consumer
// count, so a client cannot change them.
bool CameraExtensionDeviceSource::setDeviceProperties(const cmio::DeviceProperties&,
                                                      cmio::ExtensionError*)
{
    return true;
}

// Reduces the count to a flag in string form: 0 readers give "0", while 1 or 3 readers both give
// "1". It takes _consumerLock through streamingCounter(), so callers release that lock first.
cmio::PropertyState CameraExtensionDeviceSource::consumerActiveState() const
{
    const bool isActive = streamingCounter() != 0;
    return cmio::PropertyState(std::string(isActive ? "1" : "0"));
}

std::uint32_t CameraExtensionDeviceSource::streamingCounter() const
{
    MutexLock lock(_consumerLock);
    return _streamingCounter;
}

void CameraExtensionDeviceSource::startStreaming()
{
    {
        // The inner scope ends the lock before the announcement, which reads the count again under
        // the same lock.
        MutexLock lock(_consumerLock);
        ++_streamingCounter;
    }
    notifyConsumerActiveChanged();
}

void CameraExtensionDeviceSource::stopStreaming()
{
    {
        MutexLock lock(_consumerLock);
        // The count is unsigned, so an unmatched stop at 0 would wrap to 4294967295 and the device
        // would claim a consumer until the count came back to 0.
        if (_streamingCounter > 0) {
            --_streamingCounter;
        }
    }
    notifyConsumerActiveChanged();
}

void CameraExtensionDeviceSource::notifyConsumerActiveChanged()
{
    // Announced on every start and stop, also when the value stays the same.
    const cmio::PropertyState state = consumerActiveState();
    _platformCalls->notifyDevicePropertiesChanged(
        cmio::PropertyStates{{CommonConfig::consumerActiveProperty(), state}});
}

void CameraExtensionDeviceSource::startSinkStreaming(const cmio::ClientRef& client)
{
    if (!client) {
        return;
    }
    std::uint64_t generation = 0;
    {
        MutexLock lock(_sinkLock);
        ++_streamingSinkCounter;
        // A consume for this client is still outstanding (a quick stop and
        // start): that loop goes on, its next completion sees the sink
        // started again.
        const bool isConsumeOutstanding = _sinkLoopState != SinkLoopState::stopped;
        setSinkLoopState(SinkLoopState::running);
        // Frames keep their order within one run of the loop. A start may
        // bring a writer whose clock begins anew (another writer, or the
        // same one started over), whose first frames would otherwise all be
        // older than the last one of the run before.
        _lastForwardedTime.reset();
        if (isConsumeOutstanding && _loopClient && _loopClient->clientID() == client->clientID()) {
            return;
        }
        generation = ++_loopGeneration;
        _loopClient = client;
    }
    consumeNext(generation, client);
}

// Only asks the loop to end. The outstanding consume is not cancelled; its completion makes the
// last step to stopped. A stop while already stopping or stopped leaves the state alone.
void CameraExtensionDeviceSource::stopSinkStreaming()
{
    MutexLock lock(_sinkLock);
    if (_sinkLoopState == SinkLoopState::running) {
        setSinkLoopState(SinkLoopState::stopping);
    }
    if (_streamingSinkCounter > 0) {
        --_streamingSinkCounter;
    }
}

std::uint32_t CameraExtensionDeviceSource::streamingSinkCounter() const
{
    MutexLock lock(_sinkLock);
    return _streamingSinkCounter;
}

// A loop in the stopping state counts as not started, so the sink stream may authorise another
// client while the last consume is still pending.
bool CameraExtensionDeviceSource::isSinkStarted() const
{
    MutexLock lock(_sinkLock);
    return _sinkLoopState == SinkLoopState::running;
}

CameraExtensionDeviceSource::SinkLoopState
CameraExtensionDeviceSource::sinkLoopStateForTesting() const
{
    MutexLock lock(_sinkLock);
    return _sinkLoopState;
}

// Running may be entered from every state, but stopped only by way of stopping. A direct step from
// running to stopped is refused, since it would hide a consume that is still outstanding.
void CameraExtensionDeviceSource::setSinkLoopState(SinkLoopState state)
{
    using State = SinkLoopState;
    const bool isAllowed = state == State::running || state == _sinkLoopState ||
                           (_sinkLoopState == State::running && state == State::stopping) ||
                           (_sinkLoopState == State::stopping && state == State::stopped);
    if (!isAllowed) {
        logger().error("sink loop state %s cannot become %s", stateName(_sinkLoopState),
                       stateName(state));
        // Ends the process where assertions are enabled; with NDEBUG the refused change is only
        // logged and the old state stays.
        assert(false && "sink loop state transition not allowed");
        return;
    }
    _sinkLoopState = state;
}

// Returns a copy taken under the lock. Only the presentation time is ever filled in; the other
// members keep their initial values.
media::SampleTimingInfo CameraExtensionDeviceSource::lastTimingInfo() const
{
    MutexLock lock(_sinkLock);
    return _lastTimingInfo;
}

// Arms one consume, tagged with the generation it belongs to. The flags and the error of the
// completion are not passed on, so the handler goes only by whether a buffer is present.
// weak_from_this() yields an empty pointer unless a std::shared_ptr owns this object, and the
// chain would then end at its first completion.
void CameraExtensionDeviceSource::consumeNext(std::uint64_t loopGeneration,
                                              const cmio::ClientRef& client)
{
    // The completion holds the device source weakly and the client strongly.
    _platformCalls->consumeSampleBuffer(
        client, [weak = weak_from_this(), loopGeneration, client](
                    media::SampleBufferRef sampleBuffer, std::uint64_t sequenceNumber,
                    cmio::StreamDiscontinuityFlags, bool, std::optional<cmio::ExtensionError>) {
            // The locked pointer keeps the device source alive for the whole call; if it is
            // already gone, no further consume is armed.
            if (const auto self = weak.lock()) {
                self->handleConsumedBuffer(loopGeneration, client, sampleBuffer, sequenceNumber);
            }
        });
}

// One turn of the loop: check that the loop is current, forward the buffer if there is one, then
// stop or arm the next consume. An empty buffer skips the forwarding but still reaches the last
// step, so it does not end the loop.
void CameraExtensionDeviceSource::handleConsumedBuffer(std::uint64_t loopGeneration,
                                                       const cmio::ClientRef& client,
                                                       const media::SampleBufferRef& sampleBuffer,
                                                       std::uint64_t sequenceNumber)
{
    {
        MutexLock lock(_sinkLock);
        if (loopGeneration != _loopGeneration) {
            return; // a newer loop runs for another client; this one ends
        }
    }

    if (sampleBuffer) {
        // Read once, so that the recorded time, the stamp on the sent frame and the scheduled
        // output all agree.
        const media::MediaTime now = media::HostClock::now();
        {
            MutexLock lock(_sinkLock);
            _lastTimingInfo.presentationTimeStamp = now;
        }
        // Seconds become whole nanoseconds: 2.5 s gives 2500000000, with any fraction cut off.
        const auto hostTimeInNanoseconds =
            static_cast<std::uint64_t>(now.seconds() * 1'000'000'000.0);
        const cmio::ScheduledOutput scheduledOutput{sequenceNumber, hostTimeInNanoseconds};

        // A frame whose own time lies before the last one forwarded (another
        // clock, or a writer that started over) would make time go backwards
        // for readers; it is dropped.
        const media::MediaTime stamped = sampleBuffer->presentationTimeStamp();
        bool isInOrder = true;
        // A frame without a valid time cannot be compared, so it passes as in order and leaves the
        // remembered time as it was.
        if (stamped.isValid()) {
            MutexLock lock(_sinkLock);
            // Equal times pass: after 100 ns, a frame at 100 is accepted and one at 99 is dropped.
            isInOrder = !_lastForwardedTime || stamped.nanoseconds() >= *_lastForwardedTime;
            if (isInOrder) {
                _lastForwardedTime = stamped.nanoseconds();
            }
        }
        if (isInOrder && streamingCounter() != 0) {
            // Unchanged: the application's pixel buffer, inside the same
            // sample buffer, stamped with the time of consumption.
            _platformCalls->sendSampleBuffer(sampleBuffer, cmio::kStreamDiscontinuityNone,
                                             hostTimeInNanoseconds);
        }
        // Reported for every buffer taken, sent or dropped.
        _platformCalls->notifyScheduledOutputChanged(scheduledOutput);
    }

    {
        MutexLock lock(_sinkLock);
        // Checked again because the lock was free during forwarding and another client may have
        // started. It must come before the state check: an old loop could otherwise take a stop
        // meant for the newer one and set stopped while that one's consume is outstanding.
        if (loopGeneration != _loopGeneration) {
            return;
        }
        if (_sinkLoopState == SinkLoopState::stopping) {
            setSinkLoopState(SinkLoopState::stopped);
            return;
        }
    }
    // Armed only after this buffer is dealt with, which keeps one consume outstanding per
    // generation and the frames in order.
    consumeNext(loopGeneration, client);
}

} // namespace orvello
