/*
 * Stands in for the camera service with a table of properties keyed by object and selector, which
 * tests fill through set() and addDevice(). Queries look an entry up with find(), return its
 * injected error if there is one, and otherwise convert the stored value to the bytes a client
 * expects. Stream calls do no streaming: they record their arguments and return statuses chosen by
 * the test. A size query and a data read can be made to fail independently.
 */
#include "FakeHardware.h"

#include "cmio/StringRef.h"

#include <algorithm>

namespace orvello::testing {

namespace {

using cmio::ObjectID;

// Matches only the global scope and main element, as the service's
// built-in properties do.
bool isMainGlobal(const cmio::PropertyAddress& address)
{
    return address.scope == cmio::kPropertyScopeGlobal &&
           address.element == cmio::kPropertyElementMain;
}

} // namespace

// The device list exists from the start, though empty, so a client can query it with no devices
// and addDevice() has a vector to append to.
FakeHardware::FakeHardware()
{
    set(cmio::kSystemObject, cmio::kHardwarePropertyDevices, std::vector<ObjectID>{});
}

// Replaces the whole entry, including statuses injected by failReads() or failSizeReads(), so
// those must be called after the value is set.
void FakeHardware::set(ObjectID object, cmio::PropertySelector selector, Value value)
{
    properties_[Key{object, selector}] = Property{std::move(value)};
}

void FakeHardware::remove(ObjectID object, cmio::PropertySelector selector)
{
    properties_.erase(Key{object, selector});
}

// Creates the entry if there is none, after which objectHasProperty() reports the property as
// present although reading it fails.
void FakeHardware::failReads(ObjectID object, cmio::PropertySelector selector, cmio::Status status)
{
    properties_[Key{object, selector}].readStatus = status;
}

void FakeHardware::failSizeReads(ObjectID object, cmio::PropertySelector selector,
                                 cmio::Status status)
{
    properties_[Key{object, selector}].sizeStatus = status;
}

// Adds the device to the system's list, then publishes its uid, name, stream ids and the direction
// of each stream. The id is appended without a check, so adding a device twice lists it twice.
void FakeHardware::addDevice(ObjectID device, std::string uid, std::string name,
                             std::vector<std::pair<ObjectID, std::uint32_t>> streams)
{
    auto& devices = std::get<std::vector<ObjectID>>(
        properties_[Key{cmio::kSystemObject, cmio::kHardwarePropertyDevices}].value);
    devices.push_back(device);
    set(device, cmio::kDevicePropertyDeviceUID, std::move(uid));
    set(device, cmio::kObjectPropertyName, std::move(name));
    std::vector<ObjectID> ids;
    for (const auto& [stream, direction] : streams) {
        ids.push_back(stream);
        set(stream, cmio::kStreamPropertyDirection, direction);
    }
    set(device, cmio::kDevicePropertyStreams, std::move(ids));
}

// Returns null both for an address outside the global scope and main element and for an absent
// entry; callers report the two alike.
FakeHardware::Property* FakeHardware::find(ObjectID object, const cmio::PropertyAddress& address)
{
    if (!isMainGlobal(address)) {
        return nullptr;
    }
    const auto found = properties_.find(Key{object, address.selector});
    return found == properties_.end() ? nullptr : &found->second;
}

bool FakeHardware::objectHasProperty(ObjectID object, const cmio::PropertyAddress& address)
{
    // Counted before the lookup, so queries for unknown properties are included.
    ++propertyCalls;
    return find(object, address) != nullptr;
}

cmio::Status FakeHardware::objectGetPropertyDataSize(ObjectID object,
                                                     const cmio::PropertyAddress& address,
                                                     std::uint32_t, const void*,
                                                     std::uint32_t* dataSize)
{
    ++propertyCalls;
    const Property* property = find(object, address);
    if (property == nullptr) {
        return cmio::kStatusUnknownProperty;
    }
    if (property->sizeStatus != cmio::kStatusOk) {
        return property->sizeStatus;
    }
    // The size follows from the type held: the vector's length times the id size, one 32-bit
    // number, or a single handle for text and 64-bit integers, whatever their length.
    if (const auto* ids = std::get_if<std::vector<ObjectID>>(&property->value)) {
        *dataSize = static_cast<std::uint32_t>(ids->size() * sizeof(ObjectID));
    } else if (std::holds_alternative<std::uint32_t>(property->value)) {
        *dataSize = sizeof(std::uint32_t);
    } else {
        *dataSize = sizeof(cmio::StringRef);
    }
    return cmio::kStatusOk;
}

cmio::Status FakeHardware::objectGetPropertyData(ObjectID object,
                                                 const cmio::PropertyAddress& address,
                                                 std::uint32_t, const void*, std::uint32_t dataSize,
                                                 std::uint32_t* dataUsed, void* data)
{
    ++propertyCalls;
    const Property* property = find(object, address);
    if (property == nullptr) {
        return cmio::kStatusUnknownProperty;
    }
    if (property->readStatus != cmio::kStatusOk) {
        return property->readStatus;
    }
    if (const auto* ids = std::get_if<std::vector<ObjectID>>(&property->value)) {
        // Array properties fill as many whole elements as fit.
        const std::size_t count = std::min<std::size_t>(ids->size(), dataSize / sizeof(ObjectID));
        std::copy_n(ids->begin(), count, static_cast<ObjectID*>(data));
        *dataUsed = static_cast<std::uint32_t>(count * sizeof(ObjectID));
        return cmio::kStatusOk;
    }
    if (const auto* number = std::get_if<std::uint32_t>(&property->value)) {
        // A single value cannot be cut short, so a small buffer is refused and nothing is written.
        if (dataSize < sizeof(std::uint32_t)) {
            return cmio::kStatusBadPropertySize;
        }
        *static_cast<std::uint32_t*>(data) = *number;
        *dataUsed = sizeof(std::uint32_t);
        return cmio::kStatusOk;
    }
    if (dataSize < sizeof(cmio::StringRef)) {
        return cmio::kStatusBadPropertySize;
    }
    // Stays null if the value is neither text nor a 64-bit integer; the read then succeeds with a
    // null handle.
    cmio::StringRef handle = nullptr;
    if (const auto* text = std::get_if<std::string>(&property->value)) {
        // A new handle is created on each read, and the fake keeps no copy of it.
        handle = cmio::stringCreate(*text);
    } else if (const auto* integer = std::get_if<std::int64_t>(&property->value)) {
        handle = cmio::valueCreateInteger(*integer);
    }
    *static_cast<cmio::StringRef*>(data) = handle;
    *dataUsed = sizeof(cmio::StringRef);
    return cmio::kStatusOk;
}

cmio::Status FakeHardware::streamCopyBufferQueue(ObjectID, void (*)(ObjectID, void*, void*),
                                                 void* queueAlteredRefCon,
                                                 media::SimpleQueueRef* queue)
{
    // Recorded before the status check, so a test can see it even when the call fails.
    lastRefCon = queueAlteredRefCon;
    // With copyQueueGivesNothing set and an ok status, the call reports success but leaves the
    // caller's queue pointer untouched.
    if (copyQueueStatus != cmio::kStatusOk || copyQueueGivesNothing) {
        return copyQueueStatus;
    }
    *queue = media::SimpleQueue::create(queueCapacity);
    lastQueue = *queue;
    return cmio::kStatusOk;
}

cmio::Status FakeHardware::deviceStartStream(ObjectID device, ObjectID stream)
{
    // Recorded even when startStatus is an error, so the list holds attempts and not successful
    // starts.
    starts.emplace_back(device, stream);
    return startStatus;
}

cmio::Status FakeHardware::deviceStopStream(ObjectID device, ObjectID stream)
{
    stops.emplace_back(device, stream);
    return cmio::kStatusOk;
}

} // namespace orvello::testing
