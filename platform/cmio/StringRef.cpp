/*
 * Implements the owned value handles that property calls give out. Each create function allocates
 * an OpaqueString holding one alternative of a variant, and the readers test which alternative is
 * present before they touch it, so a null or mismatched handle gives an empty result.
 * stringRelease() ends the life of a handle and of the views taken from it.
 */
#include "cmio/StringRef.h"

#include <variant>

namespace orvello::cmio {

// The order of the alternatives matters: valueKind() and stringIsString() go by index, so a
// reordering here must be repeated there. A handle made from 2.5 has index 2 and reads as Real.
struct OpaqueString {
    std::variant<std::string, std::int64_t, double, std::vector<std::uint8_t>, media::MediaTime>
        value;
};

StringRef stringCreate(std::string_view text)
{
    return new OpaqueString{std::string(text)};
}
StringRef valueCreateInteger(std::int64_t value)
{
    return new OpaqueString{value};
}
StringRef valueCreateReal(double value)
{
    return new OpaqueString{value};
}
StringRef valueCreateData(std::vector<std::uint8_t> bytes)
{
    return new OpaqueString{std::move(bytes)};
}
StringRef valueCreateTime(const media::MediaTime& time)
{
    return new OpaqueString{time};
}

ValueKind valueKind(StringRef value)
{
    // Null counts as String here, while stringIsString() says false for it, so this result alone
    // does not prove that there is a handle.
    if (value == nullptr) {
        return ValueKind::String;
    }
    switch (value->value.index()) {
    case 1:
        return ValueKind::Integer;
    case 2:
        return ValueKind::Real;
    case 3:
        return ValueKind::Data;
    case 4:
        return ValueKind::Time;
    default:
        return ValueKind::String;
    }
}

bool stringIsString(StringRef value)
{
    return value != nullptr && value->value.index() == 0;
}

std::string_view stringView(StringRef string)
{
    // The view points into the handle's own string, so it dangles once the handle is released;
    // stringCopy() gives text that outlives it.
    if (const auto* text = string ? std::get_if<std::string>(&string->value) : nullptr) {
        return *text;
    }
    return {};
}

std::string stringCopy(StringRef string)
{
    return std::string(stringView(string));
}

std::optional<std::int64_t> valueInteger(StringRef value)
{
    if (const auto* integer = value ? std::get_if<std::int64_t>(&value->value) : nullptr) {
        return *integer;
    }
    return std::nullopt;
}

std::optional<double> valueReal(StringRef value)
{
    if (const auto* real = value ? std::get_if<double>(&value->value) : nullptr) {
        return *real;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> valueData(StringRef value)
{
    if (const auto* data =
            value ? std::get_if<std::vector<std::uint8_t>>(&value->value) : nullptr) {
        return *data;
    }
    return std::nullopt;
}

std::optional<media::MediaTime> valueTime(StringRef value)
{
    if (const auto* time = value ? std::get_if<media::MediaTime>(&value->value) : nullptr) {
        return *time;
    }
    return std::nullopt;
}

void stringRelease(StringRef string)
{
    delete string;
}

} // namespace orvello::cmio
