#pragma once

#include "foundation/FourCharCode.h"

#include <cstdint>

namespace orvello::cmio {

// An object of the camera device service as applications see it: the system
// object, a device or a stream. 0 means no object; the system object is 1.
// A device's or stream's id stays the same while its provider lives.
using ObjectID = std::uint32_t;

using PropertySelector = FourCharCode;
using PropertyScope = FourCharCode;
using PropertyElement = std::uint32_t;

inline constexpr ObjectID kObjectUnknown = 0;
inline constexpr ObjectID kSystemObject = 1;

inline constexpr PropertyScope kPropertyScopeGlobal = fourCharCode("glob");
inline constexpr PropertyElement kPropertyElementMain = 0;

// Which property of an object a call is about.
struct PropertyAddress {
    PropertySelector selector = 0;
    PropertyScope scope = kPropertyScopeGlobal;
    PropertyElement element = kPropertyElementMain;

    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// Properties of the system object (kSystemObject).
// 'dev#': array of ObjectID, every device of every provider in the provider
// directory, in a stable order (providers by socket name, then the order in
// which each provider added its devices).
inline constexpr PropertySelector kHardwarePropertyDevices = fourCharCode("dev#");

// Properties of every device and stream.
// 'lnam': StringRef, the localised name.
inline constexpr PropertySelector kObjectPropertyName = fourCharCode("lnam");
// 'lmak': StringRef, the manufacturer the device's provider reports; a
// provider reporting none has no such property.
inline constexpr PropertySelector kObjectPropertyManufacturer = fourCharCode("lmak");

// Properties of a device.
// 'uid ': StringRef, the device's legacy device id if it has one, otherwise
// its device id in canonical upper-case UUID form.
inline constexpr PropertySelector kDevicePropertyDeviceUID = fourCharCode("uid ");
// 'stm#': array of ObjectID, the device's streams in the order they were added.
inline constexpr PropertySelector kDevicePropertyStreams = fourCharCode("stm#");
// 'tran': std::uint32_t, the transport type the device source reports
// ('virt' for virtual devices); only if it reports one.
inline constexpr PropertySelector kDevicePropertyTransportType = fourCharCode("tran");
// Transport type of virtual devices.
inline constexpr std::uint32_t kDeviceTransportTypeVirtual = fourCharCode("virt");
// 'v4ln': StringRef, the V4L2 loopback node (e.g. "/dev/video7") through
// which the provider republishes the device; absent when there is none.
inline constexpr PropertySelector kDevicePropertyLoopbackDevicePath = fourCharCode("v4ln");
// Every custom property a device source lists among its available properties
// under a name "4cc_<selector>_<scope>_<element as 4 digits>" is a device
// property with that address. Its value is always one owned StringRef handle
// (sizeof(StringRef) bytes) of the kind the extension published: a string,
// an integer, a floating-point number, data or a time (see StringRef.h; check
// the kind before relying on it).

// Properties of a stream.
// 'sdir': std::uint32_t direction as this interface reports it: 0 for a sink
// stream (one the application writes into), 1 for an output stream (one
// applications read from). The extension side names these the other way
// round (StreamDirection::Source = 0, Sink = 1).
inline constexpr PropertySelector kStreamPropertyDirection = fourCharCode("sdir");
inline constexpr std::uint32_t kStreamDirectionSinkValue = 0;
inline constexpr std::uint32_t kStreamDirectionOutputValue = 1;
// 'pft ': StreamFormatInfo, the stream's active format.
inline constexpr PropertySelector kStreamPropertyFormatDescription = fourCharCode("pft ");

// The value of 'pft ': what the frames of a stream look like.
struct StreamFormatInfo {
    FourCharCode codecType = 0; // pixel format, e.g. 'BGRA'
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Shortest frame duration (value / timescale seconds); 0/0 if unknown.
    std::int64_t minFrameDurationValue = 0;
    std::int32_t minFrameDurationTimescale = 0;
};

} // namespace orvello::cmio
