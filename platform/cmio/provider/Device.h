#pragma once

#include "cmio/PropertyState.h"
#include "cmio/provider/DeviceSource.h"
#include "cmio/provider/ExtensionError.h"
#include "cmio/provider/Stream.h"
#include "foundation/Uuid.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvello::cmio {

class Device;
using DeviceRef = std::shared_ptr<Device>;

namespace detail {
struct DeviceState;
}

// A camera device the extension publishes: a name, a device id, an optional
// legacy device id (which applications see as the device UID; without one
// they see the device id in canonical upper-case form) and its streams.
//
// Thread-safe. The device keeps its source by reference; the source must
// outlive the device (the extension's device source owns it).
class Device : public std::enable_shared_from_this<Device> {
public:
    // Nothing (with one log line) for an empty name, a nil device id or an
    // empty legacy id.
    static DeviceRef create(std::string localizedName, const Uuid& deviceID,
                            std::optional<std::string> legacyDeviceID, DeviceSource& source);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& localizedName() const { return localizedName_; }
    const Uuid& deviceID() const { return deviceID_; }
    const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
    DeviceSource& source() const { return source_; }

    // Adds a stream; applications see streams in the order they were added.
    // False (with the error) for a stream already on a device, a stream id
    // the device has already, a stream whose source offers no format, or
    // more than kMaximumStreams streams.
    bool addStream(const StreamRef& stream, ExtensionError* error);
    bool removeStream(const StreamRef& stream, ExtensionError* error);
    std::vector<StreamRef> streams() const;

    static constexpr std::size_t kMaximumStreams = 16;

    // Announces changed device properties (e.g. a custom property's new
    // state) to connected clients. Applications read properties when they
    // need them, so this is a hint, never a requirement for freshness.
    void notifyPropertiesChanged(const PropertyStates& propertyStates);

    // The V4L2 loopback node that republishes this device (set by the
    // provider's bridge), which applications read as 'v4ln'; nothing when
    // there is none.
    void setLoopbackDevicePath(std::optional<std::string> path);
    std::optional<std::string> loopbackDevicePath() const;

    // For the service: the device's shared state.
    const std::shared_ptr<detail::DeviceState>& state() const { return state_; }

private:
    Device(std::string localizedName, const Uuid& deviceID,
           std::optional<std::string> legacyDeviceID, DeviceSource& source);

    const std::string localizedName_;
    const Uuid deviceID_;
    const std::optional<std::string> legacyDeviceID_;
    DeviceSource& source_;
    std::shared_ptr<detail::DeviceState> state_;
};

} // namespace orvello::cmio
