#pragma once

#include <cstdint>

namespace orvello::cmio {

// Which way a stream's frames flow, as the extension names it: a source
// stream sends frames to applications, a sink stream takes frames from one.
// (The application-side 'sdir' property reports these as 1 and 0.)
enum class StreamDirection : std::uint32_t { Source = 0, Sink = 1 };

// Which clock a stream's times are in. Only host time is supported.
enum class StreamClockType : std::uint32_t {
    HostTime = 0,
    LinkedCoreAudioDeviceUID = 1,
    Custom = 2
};

// What is known to be missing or irregular before a sample buffer.
enum StreamDiscontinuityFlags : std::uint32_t {
    kStreamDiscontinuityNone = 0,
    kStreamDiscontinuityUnknown = 1u << 0,
    kStreamDiscontinuityTime = 1u << 1,
    kStreamDiscontinuitySampleDropped = 1u << 6,
};

} // namespace orvello::cmio
