#include "MiranoExtension/CameraExtensionDeviceSource.h"

#include "MiranoExtension/CameraExtensionStreamSink.h"
#include "MiranoExtension/CameraExtensionStreamSource.h"
#include "MiranoExtension/ExtensionFailure.h"
#include "cmio/PropertyAddress.h"
#include "foundation/Log.h"
#include "media/HostClock.h"
#include "shared/CommonConfig.h"

#include <cassert>
#include <string>
#include <utility>

namespace orvello {

namespace {

const Logger& logger()
{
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
    StreamPlatformCalls(cmio::DeviceRef device, cmio::StreamRef output, cmio::StreamRef sink)
        : device_(std::move(device)), output_(std::move(output)), sink_(std::move(sink))
    {
    }

    void consumeSampleBuffer(const cmio::ClientRef& client,
                             cmio::Stream::ConsumeCompletion completion) override
    {
        sink_->consumeSampleBufferFromClient(client, std::move(completion));
    }

    void sendSampleBuffer(const media::SampleBufferRef& sampleBuffer,
                          cmio::StreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds) override
    {
        output_->sendSampleBuffer(sampleBuffer, discontinuity, hostTimeInNanoseconds);
    }

    void notifyScheduledOutputChanged(const cmio::ScheduledOutput& scheduledOutput) override
    {
        sink_->notifyScheduledOutputChanged(scheduledOutput);
    }

    void notifyDevicePropertiesChanged(const cmio::PropertyStates& propertyStates) override
    {
        device_->notifyPropertiesChanged(propertyStates);
    }

private:
    const cmio::DeviceRef device_;
    const cmio::StreamRef output_;
    const cmio::StreamRef sink_;
};

CameraExtensionDeviceSource::CameraExtensionDeviceSource(
    const std::string& localizedDeviceName, std::shared_ptr<DevicePlatformCalls> platformCalls)
{
    // The legacy id is what applications see as the device UID; the
    // application recognises the virtual camera by it.
    const Uuid& deviceUUID = CommonConfig::deviceUUID();
    device_ = cmio::Device::create(localizedDeviceName, deviceUUID, deviceUUID.toString(), *this);
    if (!device_) {
        stopExtension("Failed to create device: " + localizedDeviceName);
    }

    const media::Status status =
        media::VideoFormatDescription::create(media::kPixelFormat32BGRA, CommonConfig::defaultWidth,
                                              CommonConfig::defaultHeight, &videoDescription_);
    if (status != media::kStatusOk || !videoDescription_) {
        stopExtension("Failed to create CMVideoFormatDescription: " + std::to_string(status));
    }

    const media::MediaTime frameDuration = media::MediaTime::make(1, CommonConfig::defaultFps);
    const cmio::StreamFormatRef streamFormat =
        cmio::StreamFormat::create(videoDescription_, frameDuration, frameDuration);

    streamSource_ = std::make_unique<CameraExtensionStreamSource>(
        localizedDeviceName + " Stream", CommonConfig::streamUUID(), streamFormat, device_);
    streamSink_ = std::make_unique<CameraExtensionStreamSink>(
        localizedDeviceName + " Sink", CommonConfig::sinkStreamUUID(), streamFormat, device_);

    cmio::ExtensionError error;
    for (const cmio::StreamRef& stream : {streamSource_->stream(), streamSink_->stream()}) {
        if (!stream) {
            stopExtension("Failed to add streams: the stream could not be created");
        }
        if (!device_->addStream(stream, &error)) {
            stopExtension("Failed to add streams: " + error.localizedDescription);
        }
    }

    platformCalls_ = platformCalls ? std::move(platformCalls)
                                   : std::make_shared<StreamPlatformCalls>(
                                         device_, streamSource_->stream(), streamSink_->stream());
}

CameraExtensionDeviceSource::~CameraExtensionDeviceSource() = default;

cmio::PropertySet CameraExtensionDeviceSource::availableProperties()
{
    return {cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel,
            CommonConfig::consumerActiveProperty()};
}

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

bool CameraExtensionDeviceSource::setDeviceProperties(const cmio::DeviceProperties&,
                                                      cmio::ExtensionError*)
{
    return true;
}

cmio::PropertyState CameraExtensionDeviceSource::consumerActiveState() const
{
    const bool isActive = streamingCounter() != 0;
    return cmio::PropertyState(std::string(isActive ? "1" : "0"));
}

std::uint32_t CameraExtensionDeviceSource::streamingCounter() const
{
    std::lock_guard lock(consumerLock_);
    return streamingCounter_;
}

void CameraExtensionDeviceSource::startStreaming()
{
    {
        std::lock_guard lock(consumerLock_);
        ++streamingCounter_;
    }
    notifyConsumerActiveChanged();
}

void CameraExtensionDeviceSource::stopStreaming()
{
    {
        std::lock_guard lock(consumerLock_);
        if (streamingCounter_ > 0) {
            --streamingCounter_;
        }
    }
    notifyConsumerActiveChanged();
}

void CameraExtensionDeviceSource::notifyConsumerActiveChanged()
{
    // Announced on every start and stop, also when the value stays the same.
    const cmio::PropertyState state = consumerActiveState();
    platformCalls_->notifyDevicePropertiesChanged(
        cmio::PropertyStates{{CommonConfig::consumerActiveProperty(), state}});
}

void CameraExtensionDeviceSource::startSinkStreaming(const cmio::ClientRef& client)
{
    if (!client) {
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(sinkLock_);
        ++streamingSinkCounter_;
        // A consume for this client is still outstanding (a quick stop and
        // start): that loop goes on, its next completion sees the sink
        // started again.
        const bool isConsumeOutstanding = sinkLoopState_ != SinkLoopState::stopped;
        setSinkLoopState(SinkLoopState::running);
        if (isConsumeOutstanding && loopClient_ && loopClient_->clientID() == client->clientID()) {
            return;
        }
        generation = ++loopGeneration_;
        loopClient_ = client;
    }
    consumeNext(generation, client);
}

void CameraExtensionDeviceSource::stopSinkStreaming()
{
    std::lock_guard lock(sinkLock_);
    if (sinkLoopState_ == SinkLoopState::running) {
        setSinkLoopState(SinkLoopState::stopping);
    }
    if (streamingSinkCounter_ > 0) {
        --streamingSinkCounter_;
    }
}

std::uint32_t CameraExtensionDeviceSource::streamingSinkCounter() const
{
    std::lock_guard lock(sinkLock_);
    return streamingSinkCounter_;
}

bool CameraExtensionDeviceSource::isSinkStarted() const
{
    std::lock_guard lock(sinkLock_);
    return sinkLoopState_ == SinkLoopState::running;
}

CameraExtensionDeviceSource::SinkLoopState
CameraExtensionDeviceSource::sinkLoopStateForTesting() const
{
    std::lock_guard lock(sinkLock_);
    return sinkLoopState_;
}

void CameraExtensionDeviceSource::setSinkLoopState(SinkLoopState state)
{
    using State = SinkLoopState;
    const bool isAllowed = state == State::running || state == sinkLoopState_ ||
                           (sinkLoopState_ == State::running && state == State::stopping) ||
                           (sinkLoopState_ == State::stopping && state == State::stopped);
    if (!isAllowed) {
        logger().error("sink loop state %s cannot become %s", stateName(sinkLoopState_),
                       stateName(state));
        assert(false && "sink loop state transition not allowed");
        return;
    }
    sinkLoopState_ = state;
}

media::SampleTimingInfo CameraExtensionDeviceSource::lastTimingInfo() const
{
    std::lock_guard lock(sinkLock_);
    return lastTimingInfo_;
}

void CameraExtensionDeviceSource::consumeNext(std::uint64_t loopGeneration,
                                              const cmio::ClientRef& client)
{
    // The completion holds the device source weakly and the client strongly.
    platformCalls_->consumeSampleBuffer(
        client, [weak = weak_from_this(), loopGeneration, client](
                    media::SampleBufferRef sampleBuffer, std::uint64_t sequenceNumber,
                    cmio::StreamDiscontinuityFlags, bool, std::optional<cmio::ExtensionError>) {
            if (const auto self = weak.lock()) {
                self->handleConsumedBuffer(loopGeneration, client, sampleBuffer, sequenceNumber);
            }
        });
}

void CameraExtensionDeviceSource::handleConsumedBuffer(std::uint64_t loopGeneration,
                                                       const cmio::ClientRef& client,
                                                       const media::SampleBufferRef& sampleBuffer,
                                                       std::uint64_t sequenceNumber)
{
    {
        std::lock_guard lock(sinkLock_);
        if (loopGeneration != loopGeneration_) {
            return; // a newer loop runs for another client; this one ends
        }
    }

    if (sampleBuffer) {
        const media::MediaTime now = media::HostClock::now();
        {
            std::lock_guard lock(sinkLock_);
            lastTimingInfo_.presentationTimeStamp = now;
        }
        const auto hostTimeInNanoseconds =
            static_cast<std::uint64_t>(now.seconds() * 1'000'000'000.0);
        const cmio::ScheduledOutput scheduledOutput{sequenceNumber, hostTimeInNanoseconds};

        // A frame whose own time lies before the last one forwarded (another
        // clock, or a writer that started over) would make time go backwards
        // for readers; it is dropped.
        const media::MediaTime stamped = sampleBuffer->presentationTimeStamp();
        bool isInOrder = true;
        if (stamped.isValid()) {
            std::lock_guard lock(sinkLock_);
            isInOrder = !lastForwardedTime_ || stamped.nanoseconds() >= *lastForwardedTime_;
            if (isInOrder) {
                lastForwardedTime_ = stamped.nanoseconds();
            }
        }
        if (isInOrder && streamingCounter() != 0) {
            // Unchanged: the application's pixel buffer, inside the same
            // sample buffer, stamped with the time of consumption.
            platformCalls_->sendSampleBuffer(sampleBuffer, cmio::kStreamDiscontinuityNone,
                                             hostTimeInNanoseconds);
        }
        // Reported for every buffer taken, sent or dropped.
        platformCalls_->notifyScheduledOutputChanged(scheduledOutput);
    }

    {
        std::lock_guard lock(sinkLock_);
        if (loopGeneration != loopGeneration_) {
            return;
        }
        if (sinkLoopState_ == SinkLoopState::stopping) {
            setSinkLoopState(SinkLoopState::stopped);
            return;
        }
    }
    consumeNext(loopGeneration, client);
}

} // namespace orvello
