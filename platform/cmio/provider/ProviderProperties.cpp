/*
 * Writes the provider's name and manufacturer as string entries of the base dictionary; passing
 * nothing removes the entry, so the getter then returns nothing.
 */
#include "cmio/provider/ProviderProperties.h"

namespace orvello::cmio {

void ProviderProperties::setName(std::optional<std::string> name)
{
    setValue(kPropertyProviderName,
             name ? std::optional<PropertyValue>(std::move(*name)) : std::nullopt);
}

void ProviderProperties::setManufacturer(std::optional<std::string> manufacturer)
{
    setValue(kPropertyProviderManufacturer,
             manufacturer ? std::optional<PropertyValue>(std::move(*manufacturer)) : std::nullopt);
}

} // namespace orvello::cmio
