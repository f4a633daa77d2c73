#pragma once

#include "cmio/PropertyState.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvello::cmio {

// What the provider, device and stream properties objects have in common: a
// dictionary of property states, keyed by property name. The typed accessors
// of the subclasses read and write entries of this dictionary.
//
// Value type.
class PropertyDictionary {
public:
    PropertyDictionary() = default;
    explicit PropertyDictionary(PropertyStates dictionary) : states_(std::move(dictionary)) {}

    // Sets the state of a property; nothing removes it.
    void setPropertyState(std::optional<PropertyState> state, std::string_view property);
    std::optional<PropertyState> propertyState(std::string_view property) const;

    const PropertyStates& propertiesDictionary() const { return states_; }

protected:
    std::optional<std::int64_t> integerValue(std::string_view property) const;
    std::optional<std::string> stringValue(std::string_view property) const;
    std::optional<media::MediaTime> timeValue(std::string_view property) const;
    // A flag, kept as the integer 1 or 0.
    std::optional<bool> boolValue(std::string_view property) const;
    void setValue(std::string_view property, std::optional<PropertyValue> value);
    void setBoolValue(std::string_view property, std::optional<bool> value);

private:
    // The property's value if it is set and holds a T.
    template <typename T> std::optional<T> valueAs(std::string_view property) const;

    PropertyStates states_;
};

} // namespace orvello::cmio
