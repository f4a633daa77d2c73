#include "MiranoExtension/CameraExtensionStreamSink.h"

#include "MiranoExtension/CameraExtensionDeviceSource.h"
#include "shared/CommonConfig.h"

#include <utility>

namespace orvello {

CameraExtensionStreamSink::CameraExtensionStreamSink(const std::string& localizedName,
                                                     const Uuid& streamID,
                                                     cmio::StreamFormatRef streamFormat,
                                                     const cmio::DeviceRef& device)
    : _streamFormat(std::move(streamFormat)), device_(device)
{
    stream_ = cmio::Stream::create(localizedName, streamID, cmio::StreamDirection::Sink,
                                   cmio::StreamClockType::HostTime, *this);
}

CameraExtensionStreamSink::~CameraExtensionStreamSink() = default;

std::vector<cmio::StreamFormatRef> CameraExtensionStreamSink::formats()
{
    return {_streamFormat};
}

cmio::PropertySet CameraExtensionStreamSink::availableProperties()
{
    return {cmio::kPropertyStreamActiveFormatIndex,
            cmio::kPropertyStreamFrameDuration,
            cmio::kPropertyStreamSinkBufferQueueSize,
            cmio::kPropertyStreamSinkBuffersRequiredForStartup,
            cmio::kPropertyStreamSinkBufferUnderrunCount,
            cmio::kPropertyStreamSinkEndOfData};
}

std::optional<cmio::StreamProperties>
CameraExtensionStreamSink::streamPropertiesForProperties(const cmio::PropertySet& properties,
                                                         cmio::ExtensionError*)
{
    // The underrun count and end of data are offered but never given a value.
    cmio::StreamProperties answer{cmio::PropertyStates{}};
    if (properties.contains(cmio::kPropertyStreamActiveFormatIndex)) {
        answer.setActiveFormatIndex(0);
    }
    if (properties.contains(cmio::kPropertyStreamFrameDuration)) {
        answer.setFrameDuration(media::MediaTime::make(1, CommonConfig::defaultFps));
    }
    if (properties.contains(cmio::kPropertyStreamSinkBufferQueueSize)) {
        answer.setSinkBufferQueueSize(kSinkBufferQueueSize);
    }
    if (properties.contains(cmio::kPropertyStreamSinkBuffersRequiredForStartup)) {
        answer.setSinkBuffersRequiredForStartup(kSinkBuffersRequiredForStartup);
    }
    return answer;
}

bool CameraExtensionStreamSink::setStreamProperties(const cmio::StreamProperties& properties,
                                                    cmio::ExtensionError*)
{
    if (const auto index = properties.activeFormatIndex()) {
        activeFormatIndex_ = *index;
    }
    return true;
}

bool CameraExtensionStreamSink::authorizedToStartStreamForClient(const cmio::ClientRef& client)
{
    client_ = client;
    return true;
}

bool CameraExtensionStreamSink::startStream(cmio::ExtensionError*)
{
    // Without an authorised client there is nobody to consume for; a later
    // start with one begins the loop.
    if (client_) {
        if (auto* source = deviceSource()) {
            source->startSinkStreaming(client_);
        }
    }
    return true;
}

bool CameraExtensionStreamSink::stopStream(cmio::ExtensionError*)
{
    if (auto* source = deviceSource()) {
        source->stopSinkStreaming();
    }
    return true;
}

CameraExtensionDeviceSource* CameraExtensionStreamSink::deviceSource() const
{
    const auto device = device_.lock();
    return device ? dynamic_cast<CameraExtensionDeviceSource*>(&device->source()) : nullptr;
}

} // namespace orvello
