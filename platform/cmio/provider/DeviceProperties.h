#pragma once

#include "cmio/PropertyAddress.h"
#include "cmio/provider/PropertyDictionary.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orvello::cmio {

// A device's answer to a properties request, or a request to set some.
// The transport type of a virtual device is kDeviceTransportTypeVirtual.
//
// Value type.
class DeviceProperties : public PropertyDictionary {
public:
    using PropertyDictionary::PropertyDictionary;

    std::optional<std::uint32_t> transportType() const;
    void setTransportType(std::optional<std::uint32_t> transportType);

    std::optional<std::string> model() const { return stringValue(kPropertyDeviceModel); }
    void setModel(std::optional<std::string> model);

    std::optional<bool> isSuspended() const;
    void setSuspended(std::optional<bool> isSuspended);
};

} // namespace orvello::cmio
