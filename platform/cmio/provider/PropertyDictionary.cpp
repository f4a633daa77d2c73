/*
 * Stores property states by name and gives subclasses typed access to them. Reads go through
 * valueAs, which yields nothing for both a missing entry and one of another type; writes end in
 * setPropertyState, where an empty optional erases. Flags have no type of their own and travel as
 * integers.
 */
#include "cmio/provider/PropertyDictionary.h"

namespace orvello::cmio {

void PropertyDictionary::setPropertyState(std::optional<PropertyState> state,
                                          std::string_view property)
{
    const auto it = states_.find(property);
    if (!state) {
        // Removing a property that is not set is harmless.
        if (it != states_.end()) {
            states_.erase(it);
        }
        return;
    }
    if (it != states_.end()) {
        it->second = std::move(*state);
    } else {
        // Lookup works on the view alone; an owning string is made only when a new key is
        // inserted.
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

template <typename T> std::optional<T> PropertyDictionary::valueAs(std::string_view property) const
{
    const auto it = states_.find(property);
    if (it == states_.end()) {
        return std::nullopt;
    }
    // The type must match exactly, with no conversion: an integer entry read as a string gives
    // nothing.
    if (const auto* value = std::get_if<T>(&it->second.value())) {
        return *value;
    }
    return std::nullopt;
}

std::optional<std::int64_t> PropertyDictionary::integerValue(std::string_view property) const
{
    return valueAs<std::int64_t>(property);
}

std::optional<std::string> PropertyDictionary::stringValue(std::string_view property) const
{
    return valueAs<std::string>(property);
}

std::optional<media::MediaTime> PropertyDictionary::timeValue(std::string_view property) const
{
    return valueAs<media::MediaTime>(property);
}

std::optional<bool> PropertyDictionary::boolValue(std::string_view property) const
{
    const auto value = integerValue(property);
    if (!value) {
        return std::nullopt;
    }
    // Any non-zero integer counts as true, so a stored 2 reads as true although setBoolValue
    // writes only 1 or 0.
    return *value != 0;
}

void PropertyDictionary::setBoolValue(std::string_view property, std::optional<bool> value)
{
    setValue(property,
             value ? std::optional<PropertyValue>(std::int64_t(*value ? 1 : 0)) : std::nullopt);
}

void PropertyDictionary::setValue(std::string_view property, std::optional<PropertyValue> value)
{
    if (!value) {
        setPropertyState(std::nullopt, property);
        return;
    }
    // Replaces the whole state with one built from the value alone, so nothing else the previous
    // state carried is kept.
    setPropertyState(PropertyState(std::move(*value)), property);
}

} // namespace orvello::cmio
