/*
 * Implements the stream that camera-reading programs open. It answers format and frame rate
 * queries itself, and turns each start and stop into a change of the device source's consumer
 * count, which decides whether frames are sent at all. The frames do not pass through this class:
 * the device source sends them on the platform stream made here. The device is held weakly, so a
 * start or stop after it is gone changes nothing and still succeeds.
 */
#include "MiranoExtension/CameraExtensionStreamSource.h"

#include "MiranoExtension/CameraExtensionDeviceSource.h"
#include "shared/CommonConfig.h"

#include <algorithm>
#include <utility>

namespace orvello {

CameraExtensionStreamSource::CameraExtensionStreamSource(const std::string& localizedName,
                                                         const Uuid& streamID,
                                                         cmio::StreamFormatRef streamFormat,
                                                         const cmio::DeviceRef& device)
    : _streamFormat(std::move(streamFormat)), _device(device)
{
    // Passing *this makes this object the source behind the platform stream, which the device
    // source then adds to the device.
    _stream = cmio::Stream::create(localizedName, streamID, cmio::StreamDirection::Source,
                                   cmio::StreamClockType::HostTime, *this);
}

CameraExtensionStreamSource::~CameraExtensionStreamSource() = default;

std::vector<cmio::StreamFormatRef> CameraExtensionStreamSource::formats()
{
    const auto use = _useChecker.use();
    return {_streamFormat};
}

cmio::PropertySet CameraExtensionStreamSource::availableProperties()
{
    const auto use = _useChecker.use();
    return {cmio::kPropertyStreamActiveFormatIndex, cmio::kPropertyStreamFrameDuration};
}

// Answers only what is asked. The index is the stored one, which setStreamProperties keeps within
// the format list, and the frame duration is one frame at the default rate.
std::optional<cmio::StreamProperties>
CameraExtensionStreamSource::streamPropertiesForProperties(const cmio::PropertySet& properties,
                                                           cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    cmio::StreamProperties answer{cmio::PropertyStates{}};
    if (properties.contains(cmio::kPropertyStreamActiveFormatIndex)) {
        answer.setActiveFormatIndex(_activeFormatIndex);
    }
    if (properties.contains(cmio::kPropertyStreamFrameDuration)) {
        answer.setFrameDuration(media::MediaTime::make(1, CommonConfig::defaultFps));
    }
    return answer;
}

bool CameraExtensionStreamSource::setStreamProperties(const cmio::StreamProperties& properties,
                                                      cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    // A request without an index leaves the current one unchanged.
    if (const auto index = properties.activeFormatIndex()) {
        // There is one format, index 0; any other index, also a negative one
        // from a confused client, selects it.
        const auto lastIndex = static_cast<std::int64_t>(formats().size()) - 1;
        // With one format lastIndex is 0, so 5 and -3 both become 0. The limit comes from
        // formats(), so it follows if that list grows; the list must not be empty, because
        // std::clamp needs an upper bound no lower than the lower one.
        _activeFormatIndex = std::clamp<std::int64_t>(*index, 0, lastIndex);
    }
    return true;
}

// Readers do not exclude one another, so no client is remembered here, unlike in the sink.
bool CameraExtensionStreamSource::authorizedToStartStreamForClient(const cmio::ClientRef&)
{
    const auto use = _useChecker.use();
    return true;
}

// Adds one to the consumer count per call and has no check for repeated starts, so each start
// needs its own stop for the count to return to 0.
bool CameraExtensionStreamSource::startStream(cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    if (auto* source = deviceSource()) {
        source->startStreaming();
    }
    return true;
}

bool CameraExtensionStreamSource::stopStream(cmio::ExtensionError*)
{
    const auto use = _useChecker.use();
    if (auto* source = deviceSource()) {
        source->stopStreaming();
    }
    return true;
}

// Gives null when the device is gone or its source is of another class; start and stop then leave
// the count alone.
CameraExtensionDeviceSource* CameraExtensionStreamSource::deviceSource() const
{
    const auto device = _device.lock();
    return device ? dynamic_cast<CameraExtensionDeviceSource*>(&device->source()) : nullptr;
}

} // namespace orvello
