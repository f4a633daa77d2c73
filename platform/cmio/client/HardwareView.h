#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/PropertyAddress.h"
#include "cmio/client/OwnedStringRef.h"
#include "foundation/Result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvello::cmio {

class HardwareCalls;

// The address of a property in the global scope, main element: every
// property the application reads is addressed so.
constexpr PropertyAddress globalProperty(PropertySelector selector)
{
    return PropertyAddress{selector, kPropertyScopeGlobal, kPropertyElementMain};
}

// What the application does with a stream, as 'sdir' reports it: it writes
// into a sink stream and reads an output stream.
enum class StreamRole : std::uint32_t {
    Sink = kStreamDirectionSinkValue,
    Output = kStreamDirectionOutputValue,
};

// A typed view of the camera device service's objects: the devices, a
// device's UID, name and streams, a stream's direction and a device's custom
// properties, read through the C-style property calls of HardwareCalls. Every
// handle a read hands out is released here; a failure comes back as an Error
// whose code is the call's Status (or kStatusBadPropertySize when the service
// wrote a value of the wrong size, kStatusUnspecifiedError when it gave no
// value or one of the wrong kind). Nothing is logged.
//
// Borrows the calls, which must outlive the view. Thread-safe as the calls
// are; every read blocks on the service (bounded by its time-outs).
class HardwareView {
public:
    explicit HardwareView(HardwareCalls& calls) : calls_(&calls) {}

    // 'dev#' of the system object: every device, in the service's order.
    Result<std::vector<ObjectID>> devices() const;
    // 'stm#': the device's streams in the order they were added.
    Result<std::vector<ObjectID>> streams(ObjectID device) const;
    // 'uid ', 'lnam' and 'v4ln' as strings.
    Result<std::string> deviceUID(ObjectID device) const;
    Result<std::string> name(ObjectID object) const;
    Result<std::string> loopbackDevicePath(ObjectID device) const;
    // 'sdir'; a value that is neither sink nor output is an error.
    Result<StreamRole> streamDirection(ObjectID stream) const;
    // 'pft ': the stream's active format.
    Result<StreamFormatInfo> streamFormat(ObjectID stream) const;

    // The device's first stream in 'stm#' order whose direction reads as
    // `role`; kObjectUnknown when there is none or the list cannot be read.
    ObjectID firstStream(ObjectID device, StreamRole role) const;

    bool hasProperty(ObjectID object, const PropertyAddress& address) const;

    // An array of object ids ('dev#', 'stm#'): its size first, then that many
    // whole ids; only the ids written count.
    Result<std::vector<ObjectID>> objectList(ObjectID object, const PropertyAddress& address) const;
    // A property whose value is one handle: a string property, or a custom
    // property of whatever kind the extension published.
    Result<OwnedStringRef> value(ObjectID object, const PropertyAddress& address) const;
    // The same, when the handle must hold a string.
    Result<std::string> stringProperty(ObjectID object, const PropertyAddress& address) const;
    // A custom string property, such as the consumer-active value: asks
    // whether the object has it (kStatusUnknownProperty if not), then reads
    // it as a string.
    Result<std::string> customStringProperty(ObjectID object, const PropertyAddress& address) const;
    // A property whose value is one unsigned 32-bit number.
    Result<std::uint32_t> uint32Property(ObjectID object, const PropertyAddress& address) const;

private:
    // Reads a value of exactly `size` bytes into `data`.
    Result<void> readFixedSize(ObjectID object, const PropertyAddress& address, void* data,
                               std::uint32_t size) const;

    HardwareCalls* calls_;
};

} // namespace orvello::cmio
