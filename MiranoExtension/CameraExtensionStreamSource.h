#pragma once

#include "cmio/provider/Device.h"
#include "cmio/provider/Stream.h"
#include "cmio/provider/StreamSource.h"
#include "foundation/ThreadChecks.h"
#include "foundation/Uuid.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvello {

class CameraExtensionDeviceSource;

// The virtual camera's output stream, which other programs read. Thin: it
// describes the one format, accepts every client, and passes start and stop
// on to the device source, which counts the consumers.
//
// Thread-bound to the service's client queue, which makes every call.
class CameraExtensionStreamSource final : public cmio::StreamSource {
public:
    CameraExtensionStreamSource(const std::string& localizedName, const Uuid& streamID,
                                cmio::StreamFormatRef streamFormat, const cmio::DeviceRef& device);
    ~CameraExtensionStreamSource() override;

    CameraExtensionStreamSource(const CameraExtensionStreamSource&) = delete;
    CameraExtensionStreamSource& operator=(const CameraExtensionStreamSource&) = delete;

    // The platform stream; nothing only if it could not be made.
    const cmio::StreamRef& stream() const { return _stream; }

    std::vector<cmio::StreamFormatRef> formats() override;
    cmio::PropertySet availableProperties() override;
    std::optional<cmio::StreamProperties>
    streamPropertiesForProperties(const cmio::PropertySet& properties,
                                  cmio::ExtensionError* error) override;
    bool setStreamProperties(const cmio::StreamProperties& properties,
                             cmio::ExtensionError* error) override;
    bool authorizedToStartStreamForClient(const cmio::ClientRef& client) override;
    bool startStream(cmio::ExtensionError* error) override;
    bool stopStream(cmio::ExtensionError* error) override;

private:
    // The device's source, if it is the virtual camera's.
    CameraExtensionDeviceSource* deviceSource() const;

    cmio::StreamRef _stream;
    const cmio::StreamFormatRef _streamFormat;
    const std::weak_ptr<cmio::Device> _device;
    std::int64_t _activeFormatIndex = 0;
    [[no_unique_address]] ExclusiveUseChecker _useChecker;
};

} // namespace orvello
