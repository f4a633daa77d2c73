/*
 * Turns untyped property calls into typed results along two paths. Lists of ids go through
 * objectList(), which asks for the size and then the data; single values go through
 * readFixedSize(), which accepts nothing but the exact byte count. value() puts a handle read that
 * way under ownership at once, and stringProperty() copies its text out before the handle is
 * released. The named getters mostly just choose an address, and an Error from a lower layer is
 * moved up unchanged.
 */
#include "cmio/client/HardwareView.h"

#include "cmio/client/HardwareCalls.h"

#include <algorithm>
#include <utility>

namespace orvello::cmio {

namespace {

// "'uid ' of object 7", naming what a failed read was about.
std::string describe(ObjectID object, const PropertyAddress& address)
{
    return "'" + fourCharCodeToString(address.selector) + "' of object " + std::to_string(object);
}

Error callFailed(ObjectID object, const PropertyAddress& address, Status status)
{
    return Error{status, describe(object, address) + ": status " + std::to_string(status)};
}

} // namespace

Result<std::vector<ObjectID>> HardwareView::devices() const
{
    return objectList(kSystemObject, globalProperty(kHardwarePropertyDevices));
}

Result<std::vector<ObjectID>> HardwareView::streams(ObjectID device) const
{
    return objectList(device, globalProperty(kDevicePropertyStreams));
}

Result<std::string> HardwareView::deviceUID(ObjectID device) const
{
    return stringProperty(device, globalProperty(kDevicePropertyDeviceUID));
}

Result<std::string> HardwareView::name(ObjectID object) const
{
    return stringProperty(object, globalProperty(kObjectPropertyName));
}

Result<std::string> HardwareView::loopbackDevicePath(ObjectID device) const
{
    return stringProperty(device, globalProperty(kDevicePropertyLoopbackDevicePath));
}

// The raw number is checked before it becomes a StreamRole, so callers can switch over the enum
// without meeting a value it doesn't name.
Result<StreamRole> HardwareView::streamDirection(ObjectID stream) const
{
    const PropertyAddress address = globalProperty(kStreamPropertyDirection);
    auto direction = uint32Property(stream, address);
    if (!direction) {
        return std::move(direction).error();
    }
    switch (*direction) {
    case kStreamDirectionSinkValue:
        return StreamRole::Sink;
    case kStreamDirectionOutputValue:
        return StreamRole::Output;
    default:
        return Error{kStatusUnspecifiedError, describe(stream, address) + ": unknown direction " +
                                                  std::to_string(*direction)};
    }
}

Result<StreamFormatInfo> HardwareView::streamFormat(ObjectID stream) const
{
    StreamFormatInfo format;
    // The value is copied as raw bytes into the struct, so the layout of StreamFormatInfo is part
    // of the contract with the service. A different size is reported as an error, not as a
    // half-filled format.
    if (auto read = readFixedSize(stream, globalProperty(kStreamPropertyFormatDescription), &format,
                                  sizeof(format));
        !read) {
        return std::move(read).error();
    }
    return format;
}

// Reads the list once, then one direction per stream until a match, so the cost is up to one
// blocking call per stream plus one. A stream whose direction can't be read is skipped and doesn't
// end the search: with streams 4, 5 and 6, where 4 fails, 5 is an output and 6 a sink, asking for
// Sink gives 6.
ObjectID HardwareView::firstStream(ObjectID device, StreamRole role) const
{
    const auto streamList = streams(device);
    if (!streamList) {
        return kObjectUnknown;
    }
    for (const ObjectID stream : *streamList) {
        const auto direction = streamDirection(stream);
        if (direction && *direction == role) {
            return stream;
        }
    }
    return kObjectUnknown;
}

bool HardwareView::hasProperty(ObjectID object, const PropertyAddress& address) const
{
    return calls_->objectHasProperty(object, address);
}

Result<std::vector<ObjectID>> HardwareView::objectList(ObjectID object,
                                                       const PropertyAddress& address) const
{
    std::uint32_t size = 0;
    const Status sizeStatus = calls_->objectGetPropertyDataSize(object, address, 0, nullptr, &size);
    if (sizeStatus != kStatusOk) {
        return callFailed(object, address, sizeStatus);
    }
    // The division drops a trailing partial id, and byteSize is worked out again from the vector,
    // so the service is never offered more room than was allocated. With 4-byte ids, a reported
    // size of 10 gives two ids and a byteSize of 8.
    std::vector<ObjectID> ids(size / sizeof(ObjectID), kObjectUnknown);
    // The count of bytes written decides the final length. If 12 bytes were offered for three
    // 4-byte ids and 4 were written, one id remains; the min() below keeps a larger count from
    // padding the list with zero ids.
    std::uint32_t used = 0;
    const auto byteSize = static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
    const Status status =
        calls_->objectGetPropertyData(object, address, 0, nullptr, byteSize, &used, ids.data());
    if (status != kStatusOk) {
        return callFailed(object, address, status);
    }
    // The list may have shrunk between the two calls.
    ids.resize(std::min<std::size_t>(ids.size(), used / sizeof(ObjectID)));
    return ids;
}

Result<OwnedStringRef> HardwareView::value(ObjectID object, const PropertyAddress& address) const
{
    StringRef handle = nullptr;
    // On failure nothing was handed out: a failed call writes no handle, and
    // bytes of the wrong size are no handle (nothing to release, not to be
    // read as a reference).
    if (auto read = readFixedSize(object, address, &handle, sizeof(handle)); !read) {
        return std::move(read).error();
    }
    // Ownership starts before the null check, so every later return path releases the handle
    // without further code.
    OwnedStringRef owned(handle);
    if (!owned) {
        return Error{kStatusUnspecifiedError, describe(object, address) + ": no value"};
    }
    return owned;
}

Result<std::string> HardwareView::stringProperty(ObjectID object,
                                                 const PropertyAddress& address) const
{
    auto handle = value(object, address);
    if (!handle) {
        return std::move(handle).error();
    }
    if (!handle->isString()) {
        // An extension published another kind of value.
        return Error{kStatusUnspecifiedError, describe(object, address) + ": not a string"};
    }
    // text() is only a view into the handle's storage, and the handle is released when this
    // function returns. The copy has to be made here; returning the view would leave it dangling.
    return std::string(handle->text());
}

// Checking first gives absence its own status, distinct from a failed read. These are two separate
// calls, so a property that goes away in between shows up as the error of the read.
Result<std::string> HardwareView::customStringProperty(ObjectID object,
                                                       const PropertyAddress& address) const
{
    if (!hasProperty(object, address)) {
        return Error{kStatusUnknownProperty, describe(object, address) + ": no such property"};
    }
    return stringProperty(object, address);
}

Result<std::uint32_t> HardwareView::uint32Property(ObjectID object,
                                                   const PropertyAddress& address) const
{
    std::uint32_t number = 0;
    if (auto read = readFixedSize(object, address, &number, sizeof(number)); !read) {
        return std::move(read).error();
    }
    return number;
}

// On an error, `data` may already hold some bytes, so callers must discard it; those here return
// the Error and drop their local. Both a failed status and a wrong count are errors.
Result<void> HardwareView::readFixedSize(ObjectID object, const PropertyAddress& address,
                                         void* data, std::uint32_t size) const
{
    std::uint32_t used = 0;
    const Status status =
        calls_->objectGetPropertyData(object, address, 0, nullptr, size, &used, data);
    if (status != kStatusOk) {
        return callFailed(object, address, status);
    }
    // A success status alone is not enough: a 4-byte number for which 2 bytes were written would
    // mix new bytes with the initial value. That case returns kStatusBadPropertySize with "2 bytes
    // written".
    if (used != size) {
        return Error{kStatusBadPropertySize,
                     describe(object, address) + ": " + std::to_string(used) + " bytes written"};
    }
    return {};
}

} // namespace orvello::cmio
