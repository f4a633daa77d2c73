#pragma once

#include "media/MediaTime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvello::cmio {

struct OpaqueString;

// A value handed out by the property calls: a pointer-sized, owned handle.
// Whoever receives one releases it with stringRelease(). String properties
// ('lnam', 'uid ', …) always give strings; a custom property gives whatever
// kind of value its extension publishes, so a reader checks the kind
// (stringIsString() or valueKind()) before it relies on it.
using StringRef = const OpaqueString*;

enum class ValueKind { String, Integer, Real, Data, Time };

// A new string holding a copy of the text. Release with stringRelease().
StringRef stringCreate(std::string_view text);
// Handles of the other kinds, for the property calls.
StringRef valueCreateInteger(std::int64_t value);
StringRef valueCreateReal(double value);
StringRef valueCreateData(std::vector<std::uint8_t> bytes);
StringRef valueCreateTime(const media::MediaTime& time);

// The kind of value; String for a null reference.
ValueKind valueKind(StringRef value);
// Whether the handle holds a string (false for a null reference).
bool stringIsString(StringRef value);

// The text; empty for a null reference or a value that is not a string.
// Valid until the handle is released.
std::string_view stringView(StringRef string);

// A copy of the text; empty for a null reference or a value that is not a
// string.
std::string stringCopy(StringRef string);

// The value, if the handle holds one of that kind.
std::optional<std::int64_t> valueInteger(StringRef value);
std::optional<double> valueReal(StringRef value);
std::optional<std::vector<std::uint8_t>> valueData(StringRef value);
std::optional<media::MediaTime> valueTime(StringRef value);

// Releases the handle; a null reference is ignored.
void stringRelease(StringRef string);

} // namespace orvello::cmio
