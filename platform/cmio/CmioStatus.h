#pragma once

#include "foundation/FourCharCode.h"

#include <cstdint>

namespace orvello::cmio {

// Result of every camera device service call: 0 is success, anything else a
// failure. Callers treat every non-zero value alike unless they document
// otherwise. Failures are four-character codes read as signed 32-bit numbers.
using Status = std::int32_t;

constexpr Status statusCode(const char (&code)[5])
{
    return static_cast<Status>(fourCharCode(code));
}

inline constexpr Status kStatusOk = 0;
// Something failed that has no better code.
inline constexpr Status kStatusUnspecifiedError = statusCode("what");
// The object does not have the property.
inline constexpr Status kStatusUnknownProperty = statusCode("who?");
// No such object, or the object is of the wrong kind for the call.
inline constexpr Status kStatusBadObject = statusCode("!obj");
// The buffer given is too small for the property's value (or null).
inline constexpr Status kStatusBadPropertySize = statusCode("!siz");
// The call makes no sense in the object's state (e.g. stopping a stream the
// caller did not start is not this error: that succeeds and does nothing).
inline constexpr Status kStatusIllegalOperation = statusCode("nope");
// The object does not support the call (e.g. the wrong stream direction).
inline constexpr Status kStatusUnsupportedOperation = statusCode("unop");
// The stream is not started, so it takes no buffers.
inline constexpr Status kStatusNotRunning = statusCode("stop");
// The extension did not answer in time.
inline constexpr Status kStatusTimeout = statusCode("tmot");
// The connection to the extension is gone.
inline constexpr Status kStatusDisconnected = statusCode("dcon");
// The call was made on a thread it would deadlock (the delivery thread).
inline constexpr Status kStatusBadThread = statusCode("thrd");
// The extension has too many requests of this client under way.
inline constexpr Status kStatusBusy = statusCode("busy");
// The extension's stream source refused to start the stream for this client.
inline constexpr Status kStatusNotAuthorized = statusCode("auth");
// The sink stream's queue is full: the extension has not consumed the frames
// before it yet. The same value as media::kStatusQueueFull.
inline constexpr Status kStatusQueueFull = -12773;

} // namespace orvello::cmio
