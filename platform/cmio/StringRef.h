#pragma once

#include <string>
#include <string_view>

namespace orvello::cmio {

struct OpaqueString;

// A string value handed out by the property calls: a pointer-sized, owned
// handle. Whoever receives one releases it with stringRelease().
using StringRef = const OpaqueString*;

// A new string holding a copy of the text. Release with stringRelease().
StringRef stringCreate(std::string_view text);

// The text; empty for a null reference. Valid until the string is released.
std::string_view stringView(StringRef string);

// A copy of the text; empty for a null reference.
std::string stringCopy(StringRef string);

// Releases the reference; a null reference is ignored.
void stringRelease(StringRef string);

} // namespace orvello::cmio
