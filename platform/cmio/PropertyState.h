#pragma once

#include "media/MediaTime.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace orvello::cmio {

// The value of an extension property: nothing, an integer, a floating-point
// number, a string, bytes, or a media time.
using PropertyValue = std::variant<std::monostate, std::int64_t, double, std::string,
                                   std::vector<std::uint8_t>, media::MediaTime>;

// A property's current state as a source reports it.
//
// Value type.
class PropertyState {
public:
    PropertyState() = default;
    explicit PropertyState(PropertyValue value);

    const PropertyValue& value() const { return value_; }
    bool hasValue() const { return !std::holds_alternative<std::monostate>(value_); }

    friend bool operator==(const PropertyState&, const PropertyState&) = default;

private:
    PropertyValue value_;
};

// Extension properties are named by strings. The standard ones are the
// constants below; custom ones follow CustomPropertyName.h.
using ExtensionProperty = std::string;
using PropertySet = std::set<ExtensionProperty, std::less<>>;
using PropertyStates = std::map<ExtensionProperty, PropertyState, std::less<>>;

// Provider properties.
inline const ExtensionProperty kPropertyProviderName = "cmio.provider.name"; // string
inline const ExtensionProperty kPropertyProviderManufacturer =
    "cmio.provider.manufacturer"; // string
// Device properties.
inline const ExtensionProperty kPropertyDeviceTransportType =
    "cmio.device.transportType";                                           // integer
inline const ExtensionProperty kPropertyDeviceModel = "cmio.device.model"; // string
inline const ExtensionProperty kPropertyDeviceIsSuspended =
    "cmio.device.isSuspended"; // integer 0/1
// Stream properties.
inline const ExtensionProperty kPropertyStreamActiveFormatIndex =
    "cmio.stream.activeFormatIndex"; // integer
inline const ExtensionProperty kPropertyStreamFrameDuration = "cmio.stream.frameDuration"; // time
inline const ExtensionProperty kPropertyStreamMaxFrameDuration =
    "cmio.stream.maxFrameDuration"; // time
inline const ExtensionProperty kPropertyStreamSinkBufferQueueSize =
    "cmio.stream.sinkBufferQueueSize"; // integer
inline const ExtensionProperty kPropertyStreamSinkBuffersRequiredForStartup =
    "cmio.stream.sinkBuffersRequiredForStartup"; // integer
inline const ExtensionProperty kPropertyStreamSinkBufferUnderrunCount =
    "cmio.stream.sinkBufferUnderrunCount"; // integer
inline const ExtensionProperty kPropertyStreamSinkEndOfData =
    "cmio.stream.sinkEndOfData"; // integer 0/1

} // namespace orvello::cmio
