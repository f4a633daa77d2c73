#pragma once

#include "cmio/provider/Client.h"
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

// The virtual camera's sink stream, into which the application writes its
// frames. It remembers the client last authorised to start it and hands that
// client to the device source's forwarding loop on start.
//
// Thread-bound to the service's client queue, which makes every call.
class CameraExtensionStreamSink final : public cmio::StreamSource {
public:
    static constexpr std::uint32_t kSinkBufferQueueSize = 1;
    static constexpr std::uint32_t kSinkBuffersRequiredForStartup = 1;

    CameraExtensionStreamSink(const std::string& localizedName, const Uuid& streamID,
                              cmio::StreamFormatRef streamFormat, const cmio::DeviceRef& device);
    ~CameraExtensionStreamSink() override;

    CameraExtensionStreamSink(const CameraExtensionStreamSink&) = delete;
    CameraExtensionStreamSink& operator=(const CameraExtensionStreamSink&) = delete;

    const cmio::StreamRef& stream() const { return _stream; }
    const cmio::ClientRef& client() const { return _client; }
    // The last active format index set (the reported one stays 0).
    std::int64_t activeFormatIndex() const { return _activeFormatIndex; }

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
    CameraExtensionDeviceSource* deviceSource() const;

    cmio::StreamRef _stream;
    const cmio::StreamFormatRef _streamFormat;
    const std::weak_ptr<cmio::Device> _device;
    cmio::ClientRef _client;
    std::int64_t _activeFormatIndex = 0;
    [[no_unique_address]] ExclusiveUseChecker _useChecker;
};

} // namespace orvello
