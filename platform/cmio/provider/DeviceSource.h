#pragma once

#include "cmio/PropertyState.h"
#include "cmio/provider/DeviceProperties.h"
#include "cmio/provider/ExtensionError.h"

#include <optional>

namespace orvello::cmio {

// What a camera extension implements for each of its devices. The service
// calls it on the provider's client queue. Where a call takes an
// ExtensionError*, it may be null.
class DeviceSource {
public:
    virtual ~DeviceSource() = default;

    // Every property the device has, standard and custom. Custom properties
    // named "4cc_xxxx_yyyy_nnnn" are what applications can read through the
    // property calls of Hardware.h.
    virtual PropertySet availableProperties() = 0;
    virtual std::optional<DeviceProperties>
    devicePropertiesForProperties(const PropertySet& properties, ExtensionError* error) = 0;
    virtual bool setDeviceProperties(const DeviceProperties& properties, ExtensionError* error) = 0;
};

} // namespace orvello::cmio
