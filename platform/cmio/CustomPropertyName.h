#pragma once

#include "cmio/PropertyAddress.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvello::cmio {

// Custom extension properties are named "4cc_<selector>_<scope>_<element>":
// "4cc_vcac_glob_0000" is selector 'vcac', scope 'glob', element 0. The
// selector and scope are four printable ASCII characters each (spaces
// allowed), the element exactly four decimal digits.

// The address a name stands for; nothing if the name is not of that form.
std::optional<PropertyAddress> parseCustomPropertyName(std::string_view name);

// The name of an address; nothing if the selector or scope is not printable
// ASCII or the element is above 9999.
std::optional<std::string> customPropertyName(const PropertyAddress& address);

} // namespace orvello::cmio
