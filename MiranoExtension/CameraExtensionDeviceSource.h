#pragma once

#include "MiranoExtension/DevicePlatformCalls.h"
#include "cmio/StreamFormat.h"
#include "cmio/provider/Client.h"
#include "cmio/provider/Device.h"
#include "cmio/provider/DeviceSource.h"
#include "foundation/Mutex.h"
#include "media/PixelBufferPool.h"
#include "media/SampleBuffer.h"
#include "media/VideoFormatDescription.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvello {

class CameraExtensionStreamSource;
class CameraExtensionStreamSink;

// The virtual camera other programs see: the published device, its one
// 1920 x 1080 BGRA format and its two streams. While the application has
// the sink started, a forwarding loop takes one sample buffer at a time from
// the sink and, if a consumer reads the output stream, sends it unchanged on
// the output stream stamped with the host time of consumption. The number of
// consumers is published as the custom property "4cc_vcac_glob_0000".
//
// Thread-safe. The service calls the device-source operations and the
// streams' start and stop on its client queue and runs consume completions
// on its completion queue. _consumerLock guards the consumer count;
// _sinkLock guards the forwarding loop's bookkeeping. Owned by a
// std::shared_ptr (the completions hold it weakly); a failure to build the
// device at construction ends the process with a message.
class CameraExtensionDeviceSource final
    : public cmio::DeviceSource,
      public std::enable_shared_from_this<CameraExtensionDeviceSource> {
public:
    static constexpr std::string_view kDeviceModel = "Orvello Virtual Camera";

    // Builds the device with the given name. With platformCalls, the loop's
    // platform calls go there instead of to the device's own streams (tests).
    explicit CameraExtensionDeviceSource(
        const std::string& localizedDeviceName,
        std::shared_ptr<DevicePlatformCalls> platformCalls = nullptr);
    ~CameraExtensionDeviceSource() override;

    CameraExtensionDeviceSource(const CameraExtensionDeviceSource&) = delete;
    CameraExtensionDeviceSource& operator=(const CameraExtensionDeviceSource&) = delete;

    const cmio::DeviceRef& device() const { return _device; }
    CameraExtensionStreamSource& streamSource() const { return *_streamSource; }
    CameraExtensionStreamSink& streamSink() const { return *_streamSink; }
    const media::VideoFormatDescriptionRef& videoDescription() const { return _videoDescription; }

    // cmio::DeviceSource
    cmio::PropertySet availableProperties() override;
    std::optional<cmio::DeviceProperties>
    devicePropertiesForProperties(const cmio::PropertySet& properties,
                                  cmio::ExtensionError* error) override;
    bool setDeviceProperties(const cmio::DeviceProperties& properties,
                             cmio::ExtensionError* error) override;

    // Called by the output stream: a consumer starts or stops reading. The
    // count never goes below 0; every call announces the property.
    void startStreaming();
    void stopStreaming();

    // Called by the sink stream: the application starts writing (on behalf
    // of the client it authorised) or stops.
    void startSinkStreaming(const cmio::ClientRef& client);
    void stopSinkStreaming();

    // The forwarding loop's states. Changed only by setSinkLoopState(),
    // under _sinkLock, which refuses (and reports) a transition not in this
    // list:
    //   stopped  -> running, stopped
    //   running  -> running, stopping
    //   stopping -> running, stopping, stopped
    enum class SinkLoopState {
        // No consume outstanding; the sink is stopped.
        stopped,
        // The sink is started; one consume is outstanding and its completion
        // arms the next.
        running,
        // The sink was stopped while a consume was outstanding; its
        // completion ends the loop.
        stopping,
    };

    // Consumers reading the output stream now.
    std::uint32_t streamingCounter() const;
    std::uint32_t streamingSinkCounter() const;
    // The sink is started: the loop is running.
    bool isSinkStarted() const;
    // Test hook: not for the extension.
    SinkLoopState sinkLoopStateForTesting() const;
    // The host time at which the latest buffer was taken from the sink.
    media::SampleTimingInfo lastTimingInfo() const;

private:
    class StreamPlatformCalls;

    cmio::PropertyState consumerActiveState() const;
    void notifyConsumerActiveChanged();
    void setSinkLoopState(SinkLoopState state) REQUIRES(_sinkLock);
    void consumeNext(std::uint64_t loopGeneration, const cmio::ClientRef& client);
    void handleConsumedBuffer(std::uint64_t loopGeneration, const cmio::ClientRef& client,
                              const media::SampleBufferRef& sampleBuffer,
                              std::uint64_t sequenceNumber);

    cmio::DeviceRef _device;
    std::unique_ptr<CameraExtensionStreamSource> _streamSource;
    std::unique_ptr<CameraExtensionStreamSink> _streamSink;
    media::VideoFormatDescriptionRef _videoDescription;
    media::PixelBufferPoolRef _bufferPool;

    mutable Mutex _consumerLock;
    std::uint32_t _streamingCounter GUARDED_BY(_consumerLock) = 0;

    // The forwarding loop. Each sink start for a client other than the one
    // the running loop consumes for begins a new loop generation; a
    // completion of an older generation ends its loop without touching the
    // frame, so two loops never run side by side.
    mutable Mutex _sinkLock;
    std::uint32_t _streamingSinkCounter GUARDED_BY(_sinkLock) = 0;
    SinkLoopState _sinkLoopState GUARDED_BY(_sinkLock) = SinkLoopState::stopped;
    std::uint64_t _loopGeneration GUARDED_BY(_sinkLock) = 0;
    cmio::ClientRef _loopClient GUARDED_BY(_sinkLock);
    // The presentation time of the last frame forwarded in this run of the
    // loop; none after every sink start.
    std::optional<std::int64_t> _lastForwardedTime GUARDED_BY(_sinkLock);
    // Written only by the completion of the current loop generation, of
    // which one at a time is outstanding.
    media::SampleTimingInfo _lastTimingInfo GUARDED_BY(_sinkLock){};

    std::shared_ptr<DevicePlatformCalls> _platformCalls;
};

} // namespace orvello
