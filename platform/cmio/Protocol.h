#pragma once

#include "cmio/PropertyState.h"
#include "media/MediaTime.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// The wire protocol of the camera device service (see
// docs/camera-device-service.md). One message per SOCK_SEQPACKET packet:
// a 12-byte header (magic "OC", version, type, request id, payload length)
// and a payload of little-endian fields. Strings and lists carry a 16-bit
// length; every length is bounded. A buffer announcement carries exactly one
// file descriptor; every other message none.
//
// decodeMessage() is a pure function over the bytes and the number of
// descriptors that came with them, so it can be fuzzed; encodeMessage() is
// its inverse.
namespace orvello::cmio::protocol {

inline constexpr std::uint16_t kMagic = 0x434f; // "OC" in little-endian byte order
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxMessageSize = 65536;
inline constexpr std::size_t kMaxStringLength = 1024;
inline constexpr std::size_t kMaxDataLength = 16384;
inline constexpr std::size_t kMaxListLength = 256;
inline constexpr std::size_t kMaxFileDescriptors = 1;

enum class MessageType : std::uint8_t {
    Hello = 1,                  // client → service, request
    Topology = 2,               // service → client, reply to Hello or unsolicited
    GetAvailableProperties = 3, // client → service, request
    AvailableProperties = 4,    // service → client, reply
    GetProperties = 5,          // client → service, request
    Properties = 6,             // service → client, reply
    StartStream = 7,            // client → service, request
    StopStream = 8,             // client → service, request
    Result = 9,                 // service → client, reply with a status only
    BufferAnnounce = 10,        // either way, with one memfd
    BufferRetire = 11,          // either way
    BufferRelease = 12,         // either way
    BufferRejected = 13,        // either way
    SinkFrame = 14,             // client → service
    FrameDone = 15,             // service → client
    OutputFrame = 16,           // service → client
    PropertiesChanged = 17,     // service → client, unsolicited
};

// Object 0 in property requests is the provider itself.
inline constexpr std::uint32_t kProviderObject = 0;

struct SampleTiming {
    media::MediaTime duration;
    media::MediaTime presentationTimeStamp;
    media::MediaTime decodeTimeStamp;
    friend bool operator==(const SampleTiming&, const SampleTiming&) = default;
};

struct FrameFormat {
    std::uint32_t codecType = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const FrameFormat&, const FrameFormat&) = default;
};

struct Hello {
    std::uint32_t clientVersion = kVersion;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct StreamInfo {
    std::uint32_t objectId = 0;
    std::string name;
    std::uint32_t direction = 0; // StreamDirection
    FrameFormat format;
    media::MediaTime minFrameDuration;
    friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

struct DeviceInfo {
    std::uint32_t objectId = 0;
    std::string uid;
    std::string name;
    std::optional<std::string> loopbackDevicePath;
    std::vector<StreamInfo> streams;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Topology {
    std::int32_t status = 0;
    std::vector<DeviceInfo> devices;
    friend bool operator==(const Topology&, const Topology&) = default;
};

struct GetAvailableProperties {
    std::uint32_t objectId = 0;
    friend bool operator==(const GetAvailableProperties&, const GetAvailableProperties&) = default;
};

struct AvailableProperties {
    std::int32_t status = 0;
    std::vector<std::string> names;
    friend bool operator==(const AvailableProperties&, const AvailableProperties&) = default;
};

struct GetProperties {
    std::uint32_t objectId = 0;
    std::vector<std::string> names;
    friend bool operator==(const GetProperties&, const GetProperties&) = default;
};

struct NamedValue {
    std::string name;
    PropertyValue value;
    friend bool operator==(const NamedValue&, const NamedValue&) = default;
};

struct Properties {
    std::int32_t status = 0;
    std::vector<NamedValue> values;
    friend bool operator==(const Properties&, const Properties&) = default;
};

struct StartStream {
    std::uint32_t deviceId = 0;
    std::uint32_t streamId = 0;
    friend bool operator==(const StartStream&, const StartStream&) = default;
};

struct StopStream {
    std::uint32_t deviceId = 0;
    std::uint32_t streamId = 0;
    friend bool operator==(const StopStream&, const StopStream&) = default;
};

struct Result {
    std::int32_t status = 0;
    friend bool operator==(const Result&, const Result&) = default;
};

struct BufferAnnounce {
    std::uint64_t bufferId = 0;
    FrameFormat format;
    std::uint32_t bytesPerRow = 0;
    friend bool operator==(const BufferAnnounce&, const BufferAnnounce&) = default;
};

struct BufferRetire {
    std::uint64_t bufferId = 0;
    friend bool operator==(const BufferRetire&, const BufferRetire&) = default;
};

struct BufferRelease {
    std::uint64_t bufferId = 0;
    std::uint32_t count = 0;
    friend bool operator==(const BufferRelease&, const BufferRelease&) = default;
};

struct BufferRejected {
    std::uint64_t bufferId = 0;
    std::int32_t status = 0;
    friend bool operator==(const BufferRejected&, const BufferRejected&) = default;
};

struct SinkFrame {
    std::uint32_t streamId = 0;
    std::uint64_t sequenceNumber = 0;
    std::uint64_t bufferId = 0;
    FrameFormat format;
    SampleTiming timing;
    bool isDataReady = true;
    friend bool operator==(const SinkFrame&, const SinkFrame&) = default;
};

struct FrameDone {
    std::uint32_t streamId = 0;
    std::uint64_t sequenceNumber = 0;
    std::int32_t status = 0;
    friend bool operator==(const FrameDone&, const FrameDone&) = default;
};

struct OutputFrame {
    std::uint32_t streamId = 0;
    std::uint64_t sequenceNumber = 0;
    std::uint64_t bufferId = 0;
    FrameFormat format;
    SampleTiming timing;
    std::uint32_t discontinuity = 0;
    std::uint64_t hostTimeInNanoseconds = 0;
    friend bool operator==(const OutputFrame&, const OutputFrame&) = default;
};

struct PropertiesChanged {
    std::uint32_t objectId = 0;
    std::vector<std::string> names;
    friend bool operator==(const PropertiesChanged&, const PropertiesChanged&) = default;
};

using Payload = std::variant<Hello, Topology, GetAvailableProperties, AvailableProperties,
                             GetProperties, Properties, StartStream, StopStream, Result,
                             BufferAnnounce, BufferRetire, BufferRelease, BufferRejected, SinkFrame,
                             FrameDone, OutputFrame, PropertiesChanged>;

struct Message {
    // Matches a reply to its request; 0 for messages that are neither.
    std::uint32_t requestId = 0;
    Payload payload;
    friend bool operator==(const Message&, const Message&) = default;
};

MessageType messageType(const Payload& payload);

// How many file descriptors travel with a message of the type.
std::size_t fileDescriptorCount(MessageType type);

// The message the bytes hold, or nothing if they are not exactly one
// well-formed message of a known type with the right number of descriptors.
std::optional<Message> decodeMessage(std::span<const std::uint8_t> bytes,
                                     std::size_t fileDescriptorCount);

// The bytes of a message; nothing if a field is out of the protocol's bounds
// (a string, list or data too long, a message above kMaxMessageSize).
std::optional<std::vector<std::uint8_t>> encodeMessage(const Message& message);

} // namespace orvello::cmio::protocol
