#pragma once

#include <cstdint>

namespace orvello::media {

// Result of a media call: 0 is success, anything else a failure. Callers
// treat every non-zero value alike unless they document otherwise.
using Status = std::int32_t;

inline constexpr Status kStatusOk = 0;
// An argument was missing, out of range or did not fit the other arguments.
inline constexpr Status kStatusInvalidParameter = -12710;
// Memory or a shared-memory buffer could not be had.
inline constexpr Status kStatusAllocationFailed = -12711;
// The format description does not describe the image buffer.
inline constexpr Status kStatusFormatMismatch = -12712;
// A bounded queue was full; the element was not taken.
inline constexpr Status kStatusQueueFull = -12773;

} // namespace orvello::media
