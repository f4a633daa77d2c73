/*
 * Converts between typed device properties and the generic dictionary entries of the base class,
 * where setting nothing removes the entry.
 */
#include "cmio/provider/DeviceProperties.h"

namespace orvello::cmio {

std::optional<std::uint32_t> DeviceProperties::transportType() const
{
    const auto value = integerValue(kPropertyDeviceTransportType);
    // The dictionary holds a signed 64-bit integer, so the range is checked before narrowing:
    // 4294967295 is returned, while -1 and 4294967296 read as absent instead of wrapping.
    if (!value || *value < 0 || *value > 0xffffffffLL) {
        return std::nullopt;
    }
    return std::uint32_t(*value);
}

void DeviceProperties::setTransportType(std::optional<std::uint32_t> transportType)
{
    // Widened to the 64-bit integer type that integerValue looks for; a value stored as another
    // type would read back as absent.
    setValue(kPropertyDeviceTransportType,
             transportType ? std::optional<PropertyValue>(std::int64_t(*transportType))
                           : std::nullopt);
}

void DeviceProperties::setModel(std::optional<std::string> model)
{
    setValue(kPropertyDeviceModel,
             model ? std::optional<PropertyValue>(std::move(*model)) : std::nullopt);
}

std::optional<bool> DeviceProperties::isSuspended() const
{
    return boolValue(kPropertyDeviceIsSuspended);
}

void DeviceProperties::setSuspended(std::optional<bool> isSuspended)
{
    setBoolValue(kPropertyDeviceIsSuspended, isSuspended);
}

} // namespace orvello::cmio
