#include "cmio/provider/PropertyDictionary.h"

namespace orvello::cmio {

void PropertyDictionary::setPropertyState(std::optional<PropertyState> state,
                                          std::string_view property)
{
    const auto it = states_.find(property);
    if (!state) {
        if (it != states_.end()) {
            states_.erase(it);
        }
        return;
    }
    if (it != states_.end()) {
        it->second = std::move(*state);
    } else {
        states_.emplace(std::string(property), std::move(*state));
    }
}

std::optional<PropertyState> PropertyDictionary::propertyState(std::string_view property) const
{
    const auto it = states_.find(property);
    if (it == states_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::int64_t> PropertyDictionary::integerValue(std::string_view property) const
{
    const auto it = states_.find(property);
    if (it == states_.end()) {
        return std::nullopt;
    }
    if (const auto* value = std::get_if<std::int64_t>(&it->second.value())) {
        return *value;
    }
    return std::nullopt;
}

std::optional<std::string> PropertyDictionary::stringValue(std::string_view property) const
{
    const auto it = states_.find(property);
    if (it == states_.end()) {
        return std::nullopt;
    }
    if (const auto* value = std::get_if<std::string>(&it->second.value())) {
        return *value;
    }
    return std::nullopt;
}

std::optional<media::MediaTime> PropertyDictionary::timeValue(std::string_view property) const
{
    const auto it = states_.find(property);
    if (it == states_.end()) {
        return std::nullopt;
    }
    if (const auto* value = std::get_if<media::MediaTime>(&it->second.value())) {
        return *value;
    }
    return std::nullopt;
}

void PropertyDictionary::setValue(std::string_view property, std::optional<PropertyValue> value)
{
    if (!value) {
        setPropertyState(std::nullopt, property);
        return;
    }
    setPropertyState(PropertyState(std::move(*value)), property);
}

} // namespace orvello::cmio
