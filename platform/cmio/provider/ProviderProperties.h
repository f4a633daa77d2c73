#pragma once

#include "cmio/provider/PropertyDictionary.h"

#include <optional>
#include <string>

namespace orvello::cmio {

// The provider's answer to a properties request, or a request to set some.
// Value type.
class ProviderProperties : public PropertyDictionary {
public:
    using PropertyDictionary::PropertyDictionary;

    std::optional<std::string> name() const { return stringValue(kPropertyProviderName); }
    void setName(std::optional<std::string> name);

    std::optional<std::string> manufacturer() const
    {
        return stringValue(kPropertyProviderManufacturer);
    }
    void setManufacturer(std::optional<std::string> manufacturer);
};

} // namespace orvello::cmio
