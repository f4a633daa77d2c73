/*
 * Answers an application's property, queue and stream calls by finding the provider connection
 * that an object id belongs to. Both property getters go through readProperty(), which takes
 * values from the connection's device and stream records or asks the extension, and returns an
 * Answer; the getters then report its size or write it out. Connections come from the one shared
 * ClientRegistry. Property reads and stream starts and stops are refused on the delivery thread,
 * which would otherwise wait for itself.
 */
#include "cmio/client/Hardware.h"

#include "cmio/CustomPropertyName.h"
#include "cmio/PropertyState.h"
#include "cmio/StringRef.h"
#include "cmio/detail/ClientRegistry.h"
#include "foundation/Result.h"

#include <cstring>
#include <variant>

namespace orvello::cmio {

namespace {

using detail::ClientConnection;
using detail::ClientRegistry;

// A property's value before it is written into the caller's buffer.
struct Answer {
    Status status = kStatusOk;
    // A PropertyValue is a custom property's value, handed out as a handle.
    std::variant<std::monostate, std::vector<ObjectID>, std::string, std::uint32_t,
                 StreamFormatInfo, PropertyValue>
        value;

    // The value stays std::monostate, so callers must look at the status before they use it.
    static Answer failure(Status status) { return Answer{status, {}}; }
};

// Gives the size that objectGetPropertyData() would write into a large enough buffer, so the two
// must treat each alternative alike. Three object ids of 4 bytes take 12 bytes, while text takes
// the size of one handle however long it is.
std::uint32_t sizeOf(const Answer& answer)
{
    return std::visit(
        [](const auto& value) -> std::uint32_t {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<T, std::vector<ObjectID>>) {
                return std::uint32_t(value.size() * sizeof(ObjectID));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return sizeof(StringRef);
            } else if constexpr (std::is_same_v<T, PropertyValue>) {
                return sizeof(StringRef);
            } else {
                return sizeof(T);
            }
        },
        answer.value);
}

// One owned handle of the value's kind; nothing for no value.
StringRef makeHandle(const PropertyValue& value)
{
    // Each branch allocates, and the caller of makeHandle() owns the result until it passes it on
    // or releases it.
    return std::visit(
        [](const auto& v) -> StringRef {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return stringCreate(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return valueCreateInteger(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return valueCreateReal(v);
            } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                return valueCreateData(v);
            } else {
                // The remaining alternative must convert to a media time. A new kind added to
                // PropertyValue needs its own branch above this one.
                return valueCreateTime(v);
            }
        },
        value);
}

// The extension-side name the address stands for on a device or stream,
// with the object to ask (kProviderObject for the provider).
struct RemoteProperty {
    std::string name;
    bool isOnProvider = false;
};

// The fixed selectors are tried before custom names, and only for devices. On a stream, the
// manufacturer and transport type selectors go straight to customPropertyName(), and with no name
// there the property is unknown.
std::optional<RemoteProperty> remotePropertyFor(const PropertyAddress& address, bool isDevice)
{
    // The manufacturer belongs to the provider, so the request must go to the provider object and
    // not to the device's own remote id.
    if (address.selector == kObjectPropertyManufacturer && isDevice) {
        return RemoteProperty{kPropertyProviderManufacturer, true};
    }
    if (address.selector == kDevicePropertyTransportType && isDevice) {
        return RemoteProperty{kPropertyDeviceTransportType, false};
    }
    if (const auto name = customPropertyName(address)) {
        return RemoteProperty{*name, false};
    }
    return std::nullopt;
}

// Costs one round trip to the extension. A failed request, an unexpected payload, an error status
// and an absent name all give false, so a caller who needs the reason must look further, as
// remoteValue() does with isClosed().
bool remoteHasProperty(ClientConnection& connection, std::uint32_t remoteObject,
                       const RemoteProperty& property)
{
    const auto reply = connection.request(
        protocol::GetAvailableProperties{property.isOnProvider ? protocol::kProviderObject
                                                               : remoteObject},
        detail::kPropertyTimeout);
    if (!reply) {
        return false;
    }
    const auto* available = std::get_if<protocol::AvailableProperties>(&reply->payload);
    if (!available || available->status != kStatusOk) {
        return false;
    }
    return std::find(available->names.begin(), available->names.end(), property.name) !=
           available->names.end();
}

// Makes two requests in turn, first for the available names and then for the value, each with its
// own kPropertyTimeout.
Answer remoteValue(ClientConnection& connection, std::uint32_t remoteObject,
                   const RemoteProperty& property, bool isTransportType)
{
    if (!remoteHasProperty(connection, remoteObject, property)) {
        // The false result does not say why, so a closed connection is told apart here from a
        // property that the extension does not list.
        return Answer::failure(connection.isClosed() ? kStatusDisconnected
                                                     : kStatusUnknownProperty);
    }
    const auto reply = connection.request(
        protocol::GetProperties{property.isOnProvider ? protocol::kProviderObject : remoteObject,
                                {property.name}},
        detail::kPropertyTimeout);
    if (!reply) {
        return Answer::failure(reply.error().code);
    }
    const auto* properties = std::get_if<protocol::Properties>(&reply->payload);
    if (!properties) {
        return Answer::failure(kStatusUnspecifiedError);
    }
    if (properties->status != kStatusOk) {
        return Answer::failure(properties->status);
    }
    for (const auto& value : properties->values) {
        // Values are matched by name and not by position, so extra entries in the reply do no
        // harm.
        if (value.name != property.name) {
            continue;
        }
        Answer answer;
        if (isTransportType) {
            const auto* integer = std::get_if<std::int64_t>(&value.value);
            // The transport type travels as a signed 64-bit integer but is handed out as 32 bits.
            // 4294967295 still fits; -1 is refused, as the cast below would turn it into
            // 4294967295.
            if (integer == nullptr || *integer < 0 || *integer > 0xffffffffLL) {
                return Answer::failure(kStatusUnknownProperty);
            }
            answer.value = std::uint32_t(*integer);
        } else if (std::holds_alternative<std::monostate>(value.value)) {
            return Answer::failure(kStatusUnknownProperty);
        } else {
            // Every other value travels as one handle of its kind.
            answer.value = value.value;
        }
        return answer;
    }
    // Listed as available but given no value: there is nothing to read.
    return Answer::failure(kStatusUnknownProperty);
}

// Resolves the object in steps: the system object, then the connection that owns the id, then a
// device on it, then a stream. Selectors answered from the local record need no request to the
// extension; the others go through remotePropertyFor() and remoteValue().
Answer readProperty(ObjectID object, const PropertyAddress& address)
{
    auto& registry = ClientRegistry::shared();
    // This must come before any request: the delivery thread would be waiting for a reply while
    // holding up its own work.
    if (registry.isDeliveryThread()) {
        return Answer::failure(kStatusBadThread);
    }
    if (object == kSystemObject) {
        if (address.selector != kHardwarePropertyDevices) {
            return Answer::failure(kStatusUnknownProperty);
        }
        // The list is refreshed on each read, so a size query and the read after it may see
        // different numbers of devices.
        return Answer{kStatusOk, registry.refreshDevices()};
    }
    const auto connection = registry.connectionOf(object);
    if (!connection) {
        return Answer::failure(kStatusBadObject);
    }
    if (const auto device = connection->device(object)) {
        switch (address.selector) {
        case kDevicePropertyDeviceUID:
            return Answer{kStatusOk, device->info.uid};
        case kObjectPropertyName:
            return Answer{kStatusOk, device->info.name};
        case kDevicePropertyStreams:
            return Answer{kStatusOk, device->streams};
        case kDevicePropertyLoopbackDevicePath:
            // The path is optional, and a device without one reports the property as unknown
            // instead of giving empty text. objectHasProperty() follows the same rule.
            if (!device->info.loopbackDevicePath) {
                return Answer::failure(kStatusUnknownProperty);
            }
            return Answer{kStatusOk, *device->info.loopbackDevicePath};
        default:
            break;
        }
        const auto remote = remotePropertyFor(address, true);
        if (!remote) {
            return Answer::failure(kStatusUnknownProperty);
        }
        // The flag makes remoteValue() unpack the transport type into a plain 32-bit number; other
        // remote values are handed out as handles.
        return remoteValue(*connection, device->info.objectId, *remote,
                           address.selector == kDevicePropertyTransportType);
    }
    if (const auto stream = connection->stream(object)) {
        switch (address.selector) {
        case kObjectPropertyName:
            return Answer{kStatusOk, stream->info.name};
        case kStreamPropertyDirection:
            // The extension's sink (1) reads 0 here, its source (0) reads 1.
            return Answer{kStatusOk,
                          std::uint32_t(stream->info.direction == 1 ? kStreamDirectionSinkValue
                                                                    : kStreamDirectionOutputValue)};
        case kStreamPropertyFormatDescription: {
            StreamFormatInfo info;
            info.codecType = stream->info.format.codecType;
            info.width = stream->info.format.width;
            info.height = stream->info.format.height;
            // A duration that is not numeric has no usable value and timescale, so both fields
            // keep the defaults of StreamFormatInfo.
            if (stream->info.minFrameDuration.isNumeric()) {
                info.minFrameDurationValue = stream->info.minFrameDuration.value;
                info.minFrameDurationTimescale = stream->info.minFrameDuration.timescale;
            }
            return Answer{kStatusOk, info};
        }
        default:
            break;
        }
        const auto remote = remotePropertyFor(address, false);
        if (!remote) {
            return Answer::failure(kStatusUnknownProperty);
        }
        return remoteValue(*connection, stream->info.objectId, *remote, false);
    }
    // The id led to a connection, but that connection has neither a device nor a stream under it.
    return Answer::failure(kStatusBadObject);
}

} // namespace

// Follows the same steps as readProperty() without fetching a value, so a selector added to one
// must be added to the other. True is no promise that a read succeeds: the extension may list a
// name and still give no value for it.
bool objectHasProperty(ObjectID object, const PropertyAddress& address)
{
    auto& registry = ClientRegistry::shared();
    if (registry.isDeliveryThread()) {
        return false;
    }
    if (object == kSystemObject) {
        return address.selector == kHardwarePropertyDevices;
    }
    const auto connection = registry.connectionOf(object);
    if (!connection) {
        return false;
    }
    if (const auto device = connection->device(object)) {
        switch (address.selector) {
        case kDevicePropertyDeviceUID:
        case kObjectPropertyName:
        case kDevicePropertyStreams:
            return true;
        case kDevicePropertyLoopbackDevicePath:
            return device->info.loopbackDevicePath.has_value();
        default:
            break;
        }
        const auto remote = remotePropertyFor(address, true);
        // A selector with no remote name is answered without a round trip, because the right-hand
        // side is then not evaluated.
        return remote && remoteHasProperty(*connection, device->info.objectId, *remote);
    }
    if (const auto stream = connection->stream(object)) {
        switch (address.selector) {
        case kObjectPropertyName:
        case kStreamPropertyDirection:
        case kStreamPropertyFormatDescription:
            return true;
        default:
            break;
        }
        const auto remote = remotePropertyFor(address, false);
        return remote && remoteHasProperty(*connection, stream->info.objectId, *remote);
    }
    return false;
}

// Reads the whole value just to measure it, so for a remote property this costs the same requests
// as objectGetPropertyData(). On failure *dataSize is left untouched.
Status objectGetPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t,
                                 const void*, std::uint32_t* dataSize)
{
    if (dataSize == nullptr) {
        return kStatusBadPropertySize;
    }
    const Answer answer = readProperty(object, address);
    if (answer.status != kStatusOk) {
        return answer.status;
    }
    *dataSize = sizeOf(answer);
    return kStatusOk;
}

Status objectGetPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t,
                             const void*, std::uint32_t dataSize, std::uint32_t* dataUsed,
                             void* data)
{
    // Cleared before anything can fail, so a caller that ignores the status does not take an old
    // count for bytes written.
    if (dataUsed != nullptr) {
        *dataUsed = 0;
    }
    const Answer answer = readProperty(object, address);
    if (answer.status != kStatusOk) {
        return answer.status;
    }
    // A null buffer is accepted only with size 0. An array property then succeeds with 0 bytes
    // used, while the other kinds fail their own size checks below. As the read comes first, its
    // error takes precedence over this one.
    if (data == nullptr && dataSize > 0) {
        return kStatusBadPropertySize;
    }
    std::uint32_t used = 0;
    Status status = kStatusOk;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                status = kStatusUnknownProperty;
            } else if constexpr (std::is_same_v<T, std::vector<ObjectID>>) {
                // Rounds down to whole elements: a 10-byte buffer has room for two 4-byte ids, so
                // 8 bytes are used even if there are more devices. The shortened list still
                // returns kStatusOk.
                const std::size_t count =
                    std::min<std::size_t>(value.size(), dataSize / sizeof(ObjectID));
                // With nothing to copy, data or value.data() may be null, and std::memcpy must not
                // be given a null pointer even for 0 bytes.
                if (count > 0) {
                    std::memcpy(data, value.data(), count * sizeof(ObjectID));
                }
                used = std::uint32_t(count * sizeof(ObjectID));
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Checked before the handle is created, since a handle that cannot be delivered
                // would have no owner to release it.
                if (dataSize < sizeof(StringRef)) {
                    status = kStatusBadPropertySize;
                    return;
                }
                const StringRef string = stringCreate(value);
                // Copies the pointer itself, not the text, and with it passes ownership to the
                // caller. std::memcpy also works when the caller's buffer is not aligned for a
                // pointer.
                std::memcpy(data, &string, sizeof string);
                used = sizeof(StringRef);
            } else if constexpr (std::is_same_v<T, PropertyValue>) {
                if (dataSize < sizeof(StringRef)) {
                    status = kStatusBadPropertySize;
                    return;
                }
                const StringRef handle = makeHandle(value);
                // makeHandle() gives null for a value that holds nothing; reporting an error
                // spares the caller a null handle with a success status.
                if (handle == nullptr) {
                    status = kStatusUnknownProperty;
                    return;
                }
                std::memcpy(data, &handle, sizeof handle);
                used = sizeof(StringRef);
            } else {
                // Covers the fixed-size values, the 32-bit number and StreamFormatInfo, which are
                // copied out byte for byte and must therefore stay trivially copyable.
                if (dataSize < sizeof(T)) {
                    status = kStatusBadPropertySize;
                    return;
                }
                std::memcpy(data, &value, sizeof(T));
                used = sizeof(T);
            }
        },
        answer.value);
    // After a failed write *dataUsed keeps the 0 stored at the start.
    if (status == kStatusOk && dataUsed != nullptr) {
        *dataUsed = used;
    }
    return status;
}

// Adapts a plain function and its context pointer to the handler form. The context is captured as
// a bare pointer, so the caller must keep what it points to alive for as long as the callback may
// run.
Status streamCopyBufferQueue(ObjectID stream, QueueAlteredProc queueAlteredProc,
                             void* queueAlteredRefCon, media::SimpleQueueRef* queue)
{
    QueueAlteredHandler handler;
    // Without this test a null function would be wrapped in a non-empty handler and called later.
    // Left empty, the handler still shows that there is no callback.
    if (queueAlteredProc != nullptr) {
        handler = [queueAlteredProc, queueAlteredRefCon](ObjectID streamID, void* token) {
            queueAlteredProc(streamID, token, queueAlteredRefCon);
        };
    }
    return streamCopyBufferQueue(stream, std::move(handler), queue);
}

Status streamCopyBufferQueue(ObjectID stream, QueueAlteredHandler handler,
                             media::SimpleQueueRef* queue)
{
    // There is nowhere to put the result. Past this point *queue is cleared first, so each later
    // failure leaves the caller with a null queue and not an old one.
    if (queue == nullptr) {
        return kStatusIllegalOperation;
    }
    *queue = nullptr;
    const auto connection = ClientRegistry::shared().connectionOf(stream);
    if (!connection) {
        return kStatusBadObject;
    }
    auto copied = connection->copyBufferQueue(stream, std::move(handler));
    if (!copied) {
        return copied.error().code;
    }
    *queue = std::move(*copied);
    return kStatusOk;
}

namespace {

// The connection a start or stop of the device's stream goes to: the one
// both objects are on, asked from any thread but the delivery thread.
Result<std::shared_ptr<ClientConnection>> connectionOfStream(ObjectID device, ObjectID stream)
{
    // The result holds either an error or a non-null connection, which lets the callers
    // dereference it after one check.
    auto& registry = ClientRegistry::shared();
    if (registry.isDeliveryThread()) {
        return Error{kStatusBadThread, "a stream call on the delivery thread"};
    }
    auto connection = registry.connectionOf(device);
    // The null test must come first: two unknown ids would both give a null connection and compare
    // equal. A device of one provider paired with a stream of another is refused here too.
    if (!connection || registry.connectionOf(stream) != connection) {
        return Error{kStatusBadObject, "no such device and stream of one provider"};
    }
    return connection;
}

} // namespace

Status deviceStartStream(ObjectID device, ObjectID stream)
{
    // Passes on kStatusBadThread or kStatusBadObject before anything is asked of the connection.
    const auto connection = connectionOfStream(device, stream);
    if (!connection) {
        return connection.error().code;
    }
    return (*connection)->startStream(device, stream);
}

Status deviceStopStream(ObjectID device, ObjectID stream)
{
    const auto connection = connectionOfStream(device, stream);
    if (!connection) {
        return connection.error().code;
    }
    // Both ids go along as the application knows them; translating them for the extension is left
    // to the connection.
    return (*connection)->stopStream(device, stream);
}

// The returned token is the only way to remove the handler again, so a caller whose handler refers
// to its own data must keep it.
std::uint64_t addProviderConnectionLostHandler(ProviderConnectionLostHandler handler)
{
    return ClientRegistry::shared().addConnectionLostHandler(std::move(handler));
}

void removeProviderConnectionLostHandler(std::uint64_t token)
{
    ClientRegistry::shared().removeConnectionLostHandler(token);
}

} // namespace orvello::cmio
