/*
 * Builds the messages that describe the provider's objects to its clients. buildTopology() walks
 * the devices and their streams into one Topology, while the two answer functions look an object
 * id up as the provider, then a device, then a stream, and ask the source they find. Nothing is
 * kept between calls. Names, lists and values over the protocol's limits are shortened or left
 * out, so one oversized item does not cost the client the rest of the reply.
 */
#include "cmio/detail/PropertyAnswers.h"

#include "cmio/detail/ObjectStates.h"

#include <optional>

namespace orvello::cmio::detail {

using namespace protocol;

protocol::Topology buildTopology(const std::vector<DeviceRef>& devices)
{
    Topology topology;
    for (const auto& device : devices) {
        DeviceInfo info;
        info.objectId = device->state()->objectId;
        // A legacy id, where the device has one, takes the place of its UUID text.
        info.uid = device->legacyDeviceID().value_or(device->deviceID().toString());
        info.name = device->localizedName();
        info.loopbackDevicePath = device->loopbackDevicePath();
        for (const auto& stream : device->streams()) {
            StreamInfo streamInfo;
            streamInfo.objectId = stream->state()->objectId;
            streamInfo.name = stream->localizedName();
            streamInfo.direction = std::uint32_t(stream->direction());
            const auto formats = stream->source().formats();
            // Index 0 stands unless the source names another format in range: with three formats,
            // an active index of 2 is taken, while 3, -1, no index or no answer at all leave 0.
            std::size_t index = 0;
            if (const auto properties = stream->source().streamPropertiesForProperties(
                    {kPropertyStreamActiveFormatIndex}, nullptr)) {
                const auto active = properties->activeFormatIndex().value_or(0);
                if (active > 0 && std::size_t(active) < formats.size()) {
                    index = std::size_t(active);
                }
            }
            // With no formats, index 0 already fails the size test and the stream is listed
            // without a format; a null entry ends the same way.
            if (index < formats.size() && formats[index] && formats[index]->formatDescription()) {
                const auto& description = formats[index]->formatDescription();
                streamInfo.format =
                    FrameFormat{description->mediaSubType(), description->dimensions().width,
                                description->dimensions().height};
                streamInfo.minFrameDuration = formats[index]->minFrameDuration();
            }
            if (streamInfo.name.size() > kMaxStringLength) {
                streamInfo.name.resize(kMaxStringLength);
            }
            info.streams.push_back(std::move(streamInfo));
        }
        if (info.name.size() > kMaxStringLength) {
            info.name.resize(kMaxStringLength);
        }
        // Unlike a name, the uid is not cut, since a shortened one would no longer identify the
        // device. The device is left out with all its streams.
        if (info.uid.size() > kMaxStringLength) {
            continue; // cannot be named on the wire
        }
        topology.devices.push_back(std::move(info));
    }
    return topology;
}

protocol::Message answerAvailableProperties(ProviderSource& provider,
                                            const std::vector<DeviceRef>& devices,
                                            std::uint32_t requestId,
                                            const GetAvailableProperties& request)
{
    PropertySet available;
    if (request.objectId == kProviderObject) {
        available = provider.availableProperties();
    } else if (const auto device = findDevice(devices, request.objectId)) {
        available = device->source().availableProperties();
    } else if (const auto stream = findStream(devices, request.objectId)) {
        available = stream->source().availableProperties();
    } else {
        return Message{requestId, AvailableProperties{kStatusBadObject, {}}};
    }
    AvailableProperties reply;
    for (const auto& name : available) {
        // A name that is too long is passed over and shorter ones after it still go in, until the
        // list is full.
        if (reply.names.size() < kMaxListLength && name.size() <= kMaxStringLength) {
            reply.names.push_back(name);
        }
    }
    return Message{requestId, reply};
}

protocol::Message answerProperties(ProviderSource& provider, const std::vector<DeviceRef>& devices,
                                   std::uint32_t requestId, const GetProperties& request)
{
    PropertySet requested(request.names.begin(), request.names.end());
    ExtensionError error;
    // Stays empty when the source returns nothing, which sets a refusal apart from an answer with
    // no properties in it.
    std::optional<PropertyStates> states;
    if (request.objectId == kProviderObject) {
        if (auto answer = provider.providerPropertiesForProperties(requested, &error)) {
            states = answer->propertiesDictionary();
        }
    } else if (const auto device = findDevice(devices, request.objectId)) {
        if (auto answer = device->source().devicePropertiesForProperties(requested, &error)) {
            states = answer->propertiesDictionary();
        }
    } else if (const auto stream = findStream(devices, request.objectId)) {
        if (auto answer = stream->source().streamPropertiesForProperties(requested, &error)) {
            states = answer->propertiesDictionary();
        }
    } else {
        return Message{requestId, Properties{kStatusBadObject, {}}};
    }
    if (!states) {
        return Message{requestId, Properties{statusOf(error), {}}};
    }
    Properties reply;
    for (const auto& name : requested) {
        const auto it = states->find(name);
        // A property the source left out or gave no value is just missing from the reply; the
        // request still succeeds.
        if (it == states->end() || !it->second.hasValue()) {
            continue;
        }
        const PropertyValue& value = it->second.value();
        const auto* text = std::get_if<std::string>(&value);
        const auto* data = std::get_if<std::vector<std::uint8_t>>(&value);
        if ((text && text->size() > kMaxDataLength) || (data && data->size() > kMaxDataLength)) {
            continue; // too large for the wire: reported as absent
        }
        reply.values.push_back(NamedValue{name, value});
    }
    // Keep the reply within one packet.
    while (!reply.values.empty() && !encodeMessage(Message{requestId, reply})) {
        // Each pass drops the last value and encodes again: if three values are too big together
        // but two fit, the first two are sent.
        reply.values.pop_back();
    }
    return Message{requestId, reply};
}

} // namespace orvello::cmio::detail
