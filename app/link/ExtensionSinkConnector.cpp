/*
 * Carries processed frames from the application into the virtual camera's sink stream. connect()
 * looks up the device and its sink stream, prepares the video format, takes the stream's queue and
 * starts the stream; send() then wraps each pixel buffer with that format and the current time and
 * enqueues it. disconnect() stops the stream and drops the queue, after which send() refuses
 * frames until the next connect(). queryConsumerState() stands apart from this sequence and looks
 * the device up afresh on each call.
 */
#include "link/ExtensionSinkConnector.h"

#include "cmio/client/HardwareCalls.h"
#include "media/HostClock.h"
#include "media/SampleBuffer.h"
#include "shared/CommonConfig.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace orvello {

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    // The size check comes first because std::equal reads as many characters from b as a has. The
    // casts matter since std::toupper is undefined for negative char values other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// Does nothing: the connector only writes into the sink queue and needs no
// word of the extension consuming from it.
void sinkQueueAltered(cmio::ObjectID, void*, void*)
{
}

} // namespace

ExtensionSinkConnector::ExtensionSinkConnector()
    : ExtensionSinkConnector(cmio::HardwareCalls::system())
{
}

// hardware_ is built from *devices_, which works because devices_ is declared first. The pointer
// must not be null.
ExtensionSinkConnector::ExtensionSinkConnector(std::shared_ptr<cmio::HardwareCalls> devices)
    : devices_(std::move(devices)), hardware_(*devices_),
      log_(std::string(CommonConfig::appBundleId), "SinkConnector")
{
}

ExtensionSinkConnector::~ExtensionSinkConnector() = default;

cmio::ObjectID ExtensionSinkConnector::findDevice(std::string_view deviceName) const
{
    // The virtual camera is recognised by its fixed UID, so another device that merely shares its
    // name is not taken for it. Other names are compared exactly, including case.
    const bool matchByUID = deviceName == CommonConfig::cameraExtensionDeviceName;
    const std::string wantedUID = CommonConfig::deviceUUID().toString();

    const auto devices = hardware_.devices();
    if (!devices) {
        return cmio::kObjectUnknown;
    }
    for (const cmio::ObjectID device : *devices) {
        const auto value = matchByUID ? hardware_.deviceUID(device) : hardware_.name(device);
        // A device whose property cannot be read is skipped, so it does not hide a match later in
        // the list.
        if (!value) {
            continue;
        }
        if (matchByUID ? equalIgnoringCase(*value, wantedUID) : *value == deviceName) {
            return device;
        }
    }
    return cmio::kObjectUnknown;
}

cmio::ObjectID ExtensionSinkConnector::findSinkStream(cmio::ObjectID device) const
{
    return hardware_.firstStream(device, cmio::StreamRole::Sink);
}

bool ExtensionSinkConnector::connect(std::string_view deviceName)
{
    const auto use = useChecker_.use();
    if (isConnected_) {
        return true;
    }

    deviceID_ = findDevice(deviceName);
    if (deviceID_ == cmio::kObjectUnknown) {
        log_.error("Virtual camera device not found");
        return false;
    }

    streamID_ = findSinkStream(deviceID_);
    if (streamID_ == cmio::kObjectUnknown) {
        log_.error("No sink stream on device %u", deviceID_);
        return false;
    }

    videoFormat_ = media::VideoFormatDescription::create(
        media::kPixelFormat32BGRA, CommonConfig::defaultWidth, CommonConfig::defaultHeight);
    if (!videoFormat_) {
        return false;
    }

    media::PixelBufferAttributes attributes;
    attributes.width = CommonConfig::defaultWidth;
    attributes.height = CommonConfig::defaultHeight;
    attributes.pixelFormat = videoFormat_->mediaSubType();
    attributes.isShareable = true;
    bufferPool_ = media::PixelBufferPool::create(attributes);

    // The queue stays in a local until the stream has started. Each earlier return thus leaves
    // isConnected_ false, and a later connect() starts again from the device lookup.
    media::SimpleQueueRef queue;
    const cmio::Status copyStatus =
        devices_->streamCopyBufferQueue(streamID_, &sinkQueueAltered, this, &queue);
    if (copyStatus != cmio::kStatusOk || !queue) {
        log_.error("Copy sink queue failed: %d, stream %u", copyStatus, streamID_);
        return false;
    }

    const cmio::Status startStatus = devices_->deviceStartStream(deviceID_, streamID_);
    if (startStatus != cmio::kStatusOk) {
        log_.error("Sink start failed: %d, device %u, stream %u", startStatus, deviceID_,
                   streamID_);
        return false; // the copied queue is released here
    }

    queue_ = std::move(queue);
    isConnected_ = true;
    // Counts are per connection: they restart here and remain readable after disconnect().
    sentFrameCount_ = 0;
    rejectedFrameCount_ = 0;
    log_.info("Sink connected: device %u, stream %u", deviceID_, streamID_);
    return true;
}

bool ExtensionSinkConnector::send(const media::PixelBufferRef& pixelBuffer)
{
    const auto use = useChecker_.use();
    if (!isConnected_ || !queue_ || !videoFormat_) {
        return false;
    }

    media::SampleTimingInfo timing;
    // One frame lasts 1/defaultFps of a second. The presentation time is taken at sending, not at
    // capture, and the decode time is marked invalid because uncompressed frames have no separate
    // decode order.
    timing.duration = media::MediaTime::make(1, CommonConfig::defaultFps);
    timing.presentationTimeStamp = media::HostClock::now();
    timing.decodeTimeStamp = media::MediaTime::invalid();

    media::SampleBufferRef sampleBuffer;
    const media::Status createStatus = media::SampleBuffer::createForImageBuffer(
        pixelBuffer, true, videoFormat_, timing, &sampleBuffer);
    if (createStatus != media::kStatusOk || !sampleBuffer) {
        log_.error("Sample buffer creation failed: %d", createStatus);
        return false;
    }

    // The queue takes its own reference; ours goes when sampleBuffer does,
    // which releases a rejected frame at once.
    const media::Status enqueueStatus = queue_->enqueue(sampleBuffer);
    if (enqueueStatus == media::kStatusOk) {
        ++sentFrameCount_;
        // This counter holds the rejections since the last accepted frame, not a total. The error
        // below is therefore logged once per run of rejections: for accept, reject, reject,
        // accept, reject it appears at the first and third rejection.
        rejectedFrameCount_ = 0;
        // Logs the first accepted frame, then the 300th, 600th and so on, to keep the log short at
        // frame rate.
        if (sentFrameCount_ == 1 || sentFrameCount_ % 300 == 0) {
            log_.info("Frames accepted by sink queue: %ld", static_cast<long>(sentFrameCount_));
        }
        return true;
    }

    ++rejectedFrameCount_;
    if (rejectedFrameCount_ == 1) {
        log_.error("Enqueue failed: %d, accepted %ld, queued %d", enqueueStatus,
                   static_cast<long>(sentFrameCount_), queue_->count());
    }
    return false;
}

void ExtensionSinkConnector::disconnect()
{
    const auto use = useChecker_.use();
    // Stopping needs the IDs stored by connect(), and only a started stream is stopped, so
    // repeated calls do no harm. The state below is cleared whatever status the stop returns.
    if (isConnected_) {
        devices_->deviceStopStream(deviceID_, streamID_);
    }
    isConnected_ = false;
    queue_.reset();
}

VirtualCameraDemand ExtensionSinkConnector::queryConsumerState() const
{
    const cmio::ObjectID device = findDevice(CommonConfig::cameraExtensionDeviceName);
    if (device == cmio::kObjectUnknown) {
        return VirtualCameraDemand::unavailable;
    }
    const auto value = hardware_.customStringProperty(
        device, cmio::globalProperty(CommonConfig::consumerActiveSelector));
    // A failed read is reported as unavailable rather than idle, so the caller can tell "nobody is
    // reading" from "cannot tell".
    if (!value) {
        return VirtualCameraDemand::unavailable;
    }
    return virtualCameraDemandFromPropertyValue(*value);
}

} // namespace orvello
