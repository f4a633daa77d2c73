// The wire codec in one file, although over 600 lines: each message's encoder
// stands next to its decoder, so a field changed in one is seen in the other,
// and the fuzzer builds this file alone.
#include "cmio/Protocol.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace orvello::cmio::protocol {

namespace {

// Reads little-endian fields from a byte span; every read checks the bounds
// and a failed read poisons the reader, so a decoder checks once at the end.
class Reader {
public:
    // The span is borrowed, so the bytes must outlive the reader. The string and data reads copy
    // out of it, so decoded values do not depend on the buffer afterwards.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool isOk() const { return isOk_; }
    // Compared with the full span so that decodeAs() can turn away trailing bytes. It says nothing
    // about failure: a poisoned reader may have stopped anywhere.
    bool isAtEnd() const { return position_ == bytes_.size(); }

    // Assembles the value byte by byte, so neither host byte order nor alignment matters. With T =
    // uint16_t, bytes 2c 01 give 0x2c | 0x01 << 8 = 300. A short read consumes nothing and yields
    // 0, as does every later read.
    template <typename T> T integer()
    {
        static_assert(std::is_integral_v<T>);
        // position_ never passes the end, so the subtraction cannot wrap; writing the test as
        // position_ + sizeof(T) > size would lose that guarantee for large lengths.
        if (!isOk_ || bytes_.size() - position_ < sizeof(T)) {
            isOk_ = false;
            return T{};
        }
        // Built in the unsigned type so that shifting into the top bit stays well defined; the
        // cast on return restores the sign, so four ff bytes read as int32_t become -1.
        std::make_unsigned_t<T> value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= std::make_unsigned_t<T>(bytes_[position_ + i]) << (8 * i);
        }
        position_ += sizeof(T);
        return static_cast<T>(value);
    }

    bool boolean()
    {
        const auto value = integer<std::uint8_t>();
        // Only 0 and 1 are accepted, which gives each boolean a single encoding. A byte of 2
        // poisons the reader instead of counting as true.
        if (value > 1) {
            isOk_ = false;
        }
        return value == 1;
    }

    // Carries the bit pattern rather than the number, so NaN payloads and negative zero survive
    // the trip. After a failed read the result is 0.0.
    double real() { return std::bit_cast<double>(integer<std::uint64_t>()); }

    // Reads a 16-bit length, then that many raw bytes. The length is explicit, so embedded zero
    // bytes are kept. Callers that pass another maxLength must pass the same one to
    // Writer::string(), or one side refuses what the other produces.
    std::string string(std::size_t maxLength = kMaxStringLength)
    {
        const std::size_t length = integer<std::uint16_t>();
        // isOk_ is tested first because a failed length read returns 0, which would otherwise pass
        // as a valid empty string. Checking the remaining bytes before constructing also keeps a
        // false length from causing an allocation.
        if (!isOk_ || length > maxLength || bytes_.size() - position_ < length) {
            isOk_ = false;
            return {};
        }
        std::string text(reinterpret_cast<const char*>(bytes_.data() + position_), length);
        position_ += length;
        return text;
    }

    std::vector<std::uint8_t> data()
    {
        const std::size_t length = integer<std::uint16_t>();
        if (!isOk_ || length > kMaxDataLength || bytes_.size() - position_ < length) {
            isOk_ = false;
            return {};
        }
        std::vector<std::uint8_t> out(bytes_.begin() + std::ptrdiff_t(position_),
                                      bytes_.begin() + std::ptrdiff_t(position_ + length));
        position_ += length;
        return out;
    }

    // Returns 0 on any failure, including one from an earlier read, so the caller's loop does not
    // run. The count is not compared with the bytes left; loops therefore also test isOk() and
    // stop at the first element that runs out of input.
    std::size_t listLength()
    {
        const std::size_t length = integer<std::uint16_t>();
        if (length > kMaxListLength) {
            isOk_ = false;
            return 0;
        }
        return isOk_ ? length : 0;
    }

    // Takes 8 + 4 + 4 + 8 = 24 bytes. Each field is read in its own statement, which fixes the
    // order; Writer::time() must emit the same order and widths.
    media::MediaTime time()
    {
        media::MediaTime t;
        t.value = integer<std::int64_t>();
        t.timescale = integer<std::int32_t>();
        t.flags = integer<std::uint32_t>();
        t.epoch = integer<std::int64_t>();
        return t;
    }

    void fail() { isOk_ = false; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool isOk_ = true;
};

// Appends little-endian fields to a growing buffer. An oversized string, data block or list only
// clears isOk_, and later writes still append, so the bytes are meaningful only if isOk() holds
// once everything is written.
class Writer {
public:
    bool isOk() const { return isOk_; }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

    // T is deduced from the argument, so a field's declared type decides how many bytes go out.
    // Changing a member's type in the header changes the wire format here, while the decoder keeps
    // the width it names explicitly.
    template <typename T> void integer(T value)
    {
        static_assert(std::is_integral_v<T>);
        auto raw = static_cast<std::make_unsigned_t<T>>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes_.push_back(std::uint8_t(raw & 0xff));
            // The two shifts add up to 8 bits and bring the next byte down. For a one-byte T this
            // leaves 0 and the loop ends.
            raw = static_cast<std::make_unsigned_t<T>>(raw >> 7 >> 1);
        }
    }

    void boolean(bool value) { integer<std::uint8_t>(value ? 1 : 0); }
    void real(double value) { integer<std::uint64_t>(std::bit_cast<std::uint64_t>(value)); }

    // An overlong string is refused whole, never truncated. maxLength must stay at or below 65535,
    // or the cast to the 16-bit length would drop high bits.
    void string(const std::string& text, std::size_t maxLength = kMaxStringLength)
    {
        if (text.size() > maxLength) {
            isOk_ = false;
            return;
        }
        integer<std::uint16_t>(std::uint16_t(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }

    void data(const std::vector<std::uint8_t>& data)
    {
        if (data.size() > kMaxDataLength) {
            isOk_ = false;
            return;
        }
        integer<std::uint16_t>(std::uint16_t(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }

    // On false no length was written, so the caller must skip its elements too; isOk_ is already
    // cleared and the message will be discarded.
    bool listLength(std::size_t length)
    {
        if (length > kMaxListLength) {
            isOk_ = false;
            return false;
        }
        integer<std::uint16_t>(std::uint16_t(length));
        return true;
    }

    void time(const media::MediaTime& t)
    {
        integer(t.value);
        integer(t.timescale);
        integer(t.flags);
        integer(t.epoch);
    }

private:
    std::vector<std::uint8_t> bytes_;
    bool isOk_ = true;
};

// Every payload type is read and written by one pair of functions; the
// decoder and the encoder dispatch on the type.

void write(Writer& w, const FrameFormat& f)
{
    // 4 + 4 + 4 = 12 bytes, in the order readFormat() expects. Width and height are signed and are
    // carried without a range check, so a receiver can see zero or negative sizes.
    w.integer(f.codecType);
    w.integer(f.width);
    w.integer(f.height);
}

FrameFormat readFormat(Reader& r)
{
    FrameFormat f;
    f.codecType = r.integer<std::uint32_t>();
    f.width = r.integer<std::int32_t>();
    f.height = r.integer<std::int32_t>();
    return f;
}

void write(Writer& w, const SampleTiming& t)
{
    // Three times of 24 bytes each, 72 in total. All three have the same shape, so swapping two of
    // them on one side would still decode without an error, only with wrong values.
    w.time(t.duration);
    w.time(t.presentationTimeStamp);
    w.time(t.decodeTimeStamp);
}

SampleTiming readTiming(Reader& r)
{
    SampleTiming t;
    t.duration = r.time();
    t.presentationTimeStamp = r.time();
    t.decodeTimeStamp = r.time();
    return t;
}

void writeNames(Writer& w, const std::vector<std::string>& names)
{
    if (!w.listLength(names.size())) {
        return;
    }
    for (const auto& name : names) {
        w.string(name);
    }
}

std::vector<std::string> readNames(Reader& r)
{
    std::vector<std::string> names;
    const std::size_t count = r.listLength();
    // If a name fails to read, string() returns an empty one, which is still appended before the
    // loop stops. That is harmless because decodeAs() throws the whole payload away when the
    // reader is poisoned.
    for (std::size_t i = 0; i < count && r.isOk(); ++i) {
        names.push_back(r.string());
    }
    return names;
}

// These numbers are on the wire, one byte before each property value, so existing ones must keep
// their meaning. The encoder picks the tag by type, not by variant index, so reordering
// PropertyValue does not change the encoding.
enum class ValueTag : std::uint8_t {
    None = 0,
    Integer = 1,
    Real = 2,
    String = 3,
    Data = 4,
    Time = 5
};

void write(Writer& w, const PropertyValue& value)
{
    std::visit(
        [&w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                w.integer(std::uint8_t(ValueTag::None));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                w.integer(std::uint8_t(ValueTag::Integer));
                w.integer(v);
            } else if constexpr (std::is_same_v<T, double>) {
                w.integer(std::uint8_t(ValueTag::Real));
                w.real(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                w.integer(std::uint8_t(ValueTag::String));
                // String values get the larger data limit of 16384 bytes instead of the 1024 used
                // for names. readValue() passes the same limit.
                w.string(v, kMaxDataLength);
            } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                w.integer(std::uint8_t(ValueTag::Data));
                // A byte vector and a string have the same layout after the tag; the tag alone
                // decides which alternative comes back.
                w.data(v);
            } else {
                // Reached by whatever type is left, which today is the media time alone. A new
                // alternative in PropertyValue needs its own branch above, a tag, and a case in
                // readValue().
                w.integer(std::uint8_t(ValueTag::Time));
                w.time(v);
            }
        },
        value);
}

PropertyValue readValue(Reader& r)
{
    // The enum has a fixed underlying type, so any byte can be cast to it. An unlisted tag such as
    // 6 matches no case and falls through to fail(). If the tag itself cannot be read, 0 selects
    // None, but the reader is already poisoned.
    switch (ValueTag(r.integer<std::uint8_t>())) {
    case ValueTag::None:
        return std::monostate{};
    case ValueTag::Integer:
        return r.integer<std::int64_t>();
    case ValueTag::Real:
        return r.real();
    case ValueTag::String:
        return r.string(kMaxDataLength);
    case ValueTag::Data:
        return r.data();
    case ValueTag::Time:
        return r.time();
    }
    r.fail();
    return std::monostate{};
}

void writePayload(Writer& w, const Hello& m)
{
    w.integer(m.clientVersion);
}
void readPayload(Reader& r, Hello& m)
{
    // Any version number is accepted here. This field is separate from the version byte in the
    // header, which decodeMessage() does compare.
    m.clientVersion = r.integer<std::uint32_t>();
}

// Nests two counted lists: devices, each with its streams. Each list may hold 256 entries, but the
// limit on the whole message usually bites first, since a stream takes at least 46 bytes: id 4,
// name length 2, direction 4, format 12, time 24.
void writePayload(Writer& w, const Topology& m)
{
    w.integer(m.status);
    if (!w.listLength(m.devices.size())) {
        return;
    }
    for (const auto& device : m.devices) {
        w.integer(device.objectId);
        w.string(device.uid);
        w.string(device.name);
        // A presence byte precedes the path, so a missing path (0) stays distinct from an empty
        // one (1 followed by length 0).
        w.boolean(device.loopbackDevicePath.has_value());
        if (device.loopbackDevicePath) {
            w.string(*device.loopbackDevicePath);
        }
        if (!w.listLength(device.streams.size())) {
            // Leaves the whole message, not just this device; the writer has already failed, so
            // encodeMessage() returns nothing.
            return;
        }
        for (const auto& stream : device.streams) {
            w.integer(stream.objectId);
            w.string(stream.name);
            w.integer(stream.direction);
            write(w, stream.format);
            w.time(stream.minFrameDuration);
        }
    }
}

// Appends to m.devices, so it relies on being given a fresh Topology, as decodeAs() does. Both
// loops stop once the reader is poisoned, and the partly filled device is dropped with the rest of
// the payload.
void readPayload(Reader& r, Topology& m)
{
    m.status = r.integer<std::int32_t>();
    const std::size_t deviceCount = r.listLength();
    for (std::size_t i = 0; i < deviceCount && r.isOk(); ++i) {
        DeviceInfo device;
        device.objectId = r.integer<std::uint32_t>();
        device.uid = r.string();
        device.name = r.string();
        if (r.boolean()) {
            device.loopbackDevicePath = r.string();
        }
        const std::size_t streamCount = r.listLength();
        for (std::size_t j = 0; j < streamCount && r.isOk(); ++j) {
            StreamInfo stream;
            stream.objectId = r.integer<std::uint32_t>();
            stream.name = r.string();
            // Kept as a raw number; values outside the direction enumeration are not rejected by
            // the decoder.
            stream.direction = r.integer<std::uint32_t>();
            stream.format = readFormat(r);
            stream.minFrameDuration = r.time();
            device.streams.push_back(std::move(stream));
        }
        m.devices.push_back(std::move(device));
    }
}

void writePayload(Writer& w, const GetAvailableProperties& m)
{
    w.integer(m.objectId);
}
void readPayload(Reader& r, GetAvailableProperties& m)
{
    m.objectId = r.integer<std::uint32_t>();
}

void writePayload(Writer& w, const AvailableProperties& m)
{
    w.integer(m.status);
    // An empty list is valid and is written as a zero count, two bytes in all.
    writeNames(w, m.names);
}
void readPayload(Reader& r, AvailableProperties& m)
{
    m.status = r.integer<std::int32_t>();
    m.names = readNames(r);
}

void writePayload(Writer& w, const GetProperties& m)
{
    w.integer(m.objectId);
    writeNames(w, m.names);
}
void readPayload(Reader& r, GetProperties& m)
{
    m.objectId = r.integer<std::uint32_t>();
    m.names = readNames(r);
}

// Entries are name and tagged value pairs in vector order. Order and duplicate names survive the
// round trip, since nothing here sorts or merges them.
void writePayload(Writer& w, const Properties& m)
{
    w.integer(m.status);
    if (!w.listLength(m.values.size())) {
        return;
    }
    for (const auto& value : m.values) {
        w.string(value.name);
        write(w, value.value);
    }
}
void readPayload(Reader& r, Properties& m)
{
    m.status = r.integer<std::int32_t>();
    const std::size_t count = r.listLength();
    for (std::size_t i = 0; i < count && r.isOk(); ++i) {
        NamedValue value;
        value.name = r.string();
        // An unknown tag poisons the reader, so one unreadable value rejects the whole reply
        // rather than being skipped. It could not be skipped anyway: without a known tag, the
        // value's length is unknown.
        value.value = readValue(r);
        m.values.push_back(std::move(value));
    }
}

// Has the same 8-byte layout as StopStream; only the type byte in the header tells the two apart.
void writePayload(Writer& w, const StartStream& m)
{
    w.integer(m.deviceId);
    w.integer(m.streamId);
}
void readPayload(Reader& r, StartStream& m)
{
    m.deviceId = r.integer<std::uint32_t>();
    m.streamId = r.integer<std::uint32_t>();
}

void writePayload(Writer& w, const StopStream& m)
{
    w.integer(m.deviceId);
    w.integer(m.streamId);
}
void readPayload(Reader& r, StopStream& m)
{
    m.deviceId = r.integer<std::uint32_t>();
    m.streamId = r.integer<std::uint32_t>();
}

void writePayload(Writer& w, const Result& m)
{
    w.integer(m.status);
}
void readPayload(Reader& r, Result& m)
{
    m.status = r.integer<std::int32_t>();
}

void writePayload(Writer& w, const BufferAnnounce& m)
{
    // Only the description of the buffer is in the bytes, 8 + 12 + 4 = 24 of them. The descriptor
    // travels beside the packet, and decodeMessage() sees just how many came.
    w.integer(m.bufferId);
    write(w, m.format);
    w.integer(m.bytesPerRow);
}
void readPayload(Reader& r, BufferAnnounce& m)
{
    m.bufferId = r.integer<std::uint64_t>();
    m.format = readFormat(r);
    m.bytesPerRow = r.integer<std::uint32_t>();
}

void writePayload(Writer& w, const BufferRetire& m)
{
    w.integer(m.bufferId);
}
void readPayload(Reader& r, BufferRetire& m)
{
    m.bufferId = r.integer<std::uint64_t>();
}

void writePayload(Writer& w, const BufferRelease& m)
{
    w.integer(m.bufferId);
    w.integer(m.count);
}
void readPayload(Reader& r, BufferRelease& m)
{
    m.bufferId = r.integer<std::uint64_t>();
    m.count = r.integer<std::uint32_t>();
}

void writePayload(Writer& w, const BufferRejected& m)
{
    w.integer(m.bufferId);
    w.integer(m.status);
}
void readPayload(Reader& r, BufferRejected& m)
{
    m.bufferId = r.integer<std::uint64_t>();
    m.status = r.integer<std::int32_t>();
}

// Fixed size: 4 + 8 + 8 + 12 + 72 + 1 = 105 bytes. Frames refer to their pixels by bufferId, so
// this size does not grow with the image.
void writePayload(Writer& w, const SinkFrame& m)
{
    w.integer(m.streamId);
    w.integer(m.sequenceNumber);
    w.integer(m.bufferId);
    write(w, m.format);
    write(w, m.timing);
    w.boolean(m.isDataReady);
}
void readPayload(Reader& r, SinkFrame& m)
{
    m.streamId = r.integer<std::uint32_t>();
    m.sequenceNumber = r.integer<std::uint64_t>();
    m.bufferId = r.integer<std::uint64_t>();
    m.format = readFormat(r);
    m.timing = readTiming(r);
    // The last byte must be 0 or 1; any other value rejects the frame.
    m.isDataReady = r.boolean();
}

void writePayload(Writer& w, const FrameDone& m)
{
    w.integer(m.streamId);
    w.integer(m.sequenceNumber);
    w.integer(m.status);
}
void readPayload(Reader& r, FrameDone& m)
{
    m.streamId = r.integer<std::uint32_t>();
    m.sequenceNumber = r.integer<std::uint64_t>();
    m.status = r.integer<std::int32_t>();
}

// Shares its first five fields with SinkFrame, then differs: 4 + 8 + 8 + 12 + 72 + 4 + 8 = 116
// bytes, or 128 with the header.
void writePayload(Writer& w, const OutputFrame& m)
{
    w.integer(m.streamId);
    w.integer(m.sequenceNumber);
    w.integer(m.bufferId);
    write(w, m.format);
    write(w, m.timing);
    w.integer(m.discontinuity);
    w.integer(m.hostTimeInNanoseconds);
}
void readPayload(Reader& r, OutputFrame& m)
{
    m.streamId = r.integer<std::uint32_t>();
    m.sequenceNumber = r.integer<std::uint64_t>();
    m.bufferId = r.integer<std::uint64_t>();
    m.format = readFormat(r);
    m.timing = readTiming(r);
    m.discontinuity = r.integer<std::uint32_t>();
    m.hostTimeInNanoseconds = r.integer<std::uint64_t>();
}

void writePayload(Writer& w, const PropertiesChanged& m)
{
    w.integer(m.objectId);
    writeNames(w, m.names);
}
void readPayload(Reader& r, PropertiesChanged& m)
{
    m.objectId = r.integer<std::uint32_t>();
    m.names = readNames(r);
}

// The one place where a payload's outcome is judged. The readers above carry on with zeros after a
// failure, so their results must not be used before this check. Leftover bytes fail as well: a
// Hello payload of 5 bytes reads 4 and is refused.
template <typename T> std::optional<Payload> decodeAs(Reader& reader)
{
    T payload;
    readPayload(reader, payload);
    if (!reader.isOk() || !reader.isAtEnd()) {
        return std::nullopt;
    }
    return Payload(std::move(payload));
}

} // namespace

MessageType messageType(const Payload& payload)
{
    // Relies on Payload listing its alternatives in the order of MessageType, with numbers running
    // from 1 without gaps. BufferAnnounce is at index 9 and so gets type 10. Inserting an
    // alternative in the middle would renumber every later message.
    return MessageType(payload.index() + 1);
}

std::size_t fileDescriptorCount(MessageType type)
{
    return type == MessageType::BufferAnnounce ? 1 : 0;
}

std::optional<Message> decodeMessage(std::span<const std::uint8_t> bytes,
                                     std::size_t fileDescriptorCount)
{
    // Must come first: first(kHeaderSize) needs at least 12 bytes, and the later subtraction of
    // kHeaderSize would wrap on a shorter input.
    if (bytes.size() < kHeaderSize || bytes.size() > kMaxMessageSize) {
        return std::nullopt;
    }
    // The header gets a reader of its own, limited to its 2 + 1 + 1 + 4 + 4 = 12 bytes; the
    // payload reader then starts at zero, so isAtEnd() refers to the payload alone.
    Reader header(bytes.first(kHeaderSize));
    const auto magic = header.integer<std::uint16_t>();
    const auto version = header.integer<std::uint8_t>();
    const auto rawType = header.integer<std::uint8_t>();
    const auto requestId = header.integer<std::uint32_t>();
    const auto payloadLength = header.integer<std::uint32_t>();
    // The stated length must match exactly, in both directions: a 16-byte packet has to state 4.
    if (!header.isOk() || magic != kMagic || version != kVersion ||
        payloadLength != bytes.size() - kHeaderSize) {
        return std::nullopt;
    }
    // Valid types run from 1 to the number of Payload alternatives, now 17, so 0 and 18 are
    // refused before the cast.
    if (rawType < 1 || rawType > std::variant_size_v<Payload>) {
        return std::nullopt;
    }
    const auto type = MessageType(rawType);
    // The parameter hides the function of the same name, hence the qualified call. Too many
    // descriptors are refused as well as too few. Nothing is closed here; the descriptors stay
    // with the caller.
    if (fileDescriptorCount != protocol::fileDescriptorCount(type)) {
        return std::nullopt;
    }
    Reader reader(bytes.subspan(kHeaderSize));
    std::optional<Payload> payload;
    // There is no default case. A type without a case leaves payload empty and its messages are
    // refused below, so a new message needs an entry here besides its pair of payload functions.
    switch (type) {
    case MessageType::Hello:
        payload = decodeAs<Hello>(reader);
        break;
    case MessageType::Topology:
        payload = decodeAs<Topology>(reader);
        break;
    case MessageType::GetAvailableProperties:
        payload = decodeAs<GetAvailableProperties>(reader);
        break;
    case MessageType::AvailableProperties:
        payload = decodeAs<AvailableProperties>(reader);
        break;
    case MessageType::GetProperties:
        payload = decodeAs<GetProperties>(reader);
        break;
    case MessageType::Properties:
        payload = decodeAs<Properties>(reader);
        break;
    case MessageType::StartStream:
        payload = decodeAs<StartStream>(reader);
        break;
    case MessageType::StopStream:
        payload = decodeAs<StopStream>(reader);
        break;
    case MessageType::Result:
        payload = decodeAs<Result>(reader);
        break;
    case MessageType::BufferAnnounce:
        payload = decodeAs<BufferAnnounce>(reader);
        break;
    case MessageType::BufferRetire:
        payload = decodeAs<BufferRetire>(reader);
        break;
    case MessageType::BufferRelease:
        payload = decodeAs<BufferRelease>(reader);
        break;
    case MessageType::BufferRejected:
        payload = decodeAs<BufferRejected>(reader);
        break;
    case MessageType::SinkFrame:
        payload = decodeAs<SinkFrame>(reader);
        break;
    case MessageType::FrameDone:
        payload = decodeAs<FrameDone>(reader);
        break;
    case MessageType::OutputFrame:
        payload = decodeAs<OutputFrame>(reader);
        break;
    case MessageType::PropertiesChanged:
        payload = decodeAs<PropertiesChanged>(reader);
        break;
    }
    if (!payload) {
        return std::nullopt;
    }
    return Message{requestId, std::move(*payload)};
}

std::optional<std::vector<std::uint8_t>> encodeMessage(const Message& message)
{
    Writer writer;
    writer.integer(kMagic);
    writer.integer(kVersion);
    // One byte, taken from the alternative the payload holds, so the type and the payload cannot
    // disagree.
    writer.integer(std::uint8_t(messageType(message.payload)));
    writer.integer(message.requestId);
    // The cast fixes the width at four bytes, which keeps the header at 12 and the length at
    // offset 2 + 1 + 1 + 4 = 8.
    writer.integer(std::uint32_t(0)); // payload length, filled in below
    std::visit([&writer](const auto& payload) { writePayload(writer, payload); }, message.payload);
    auto& bytes = writer.bytes();
    // Checked only after everything is written, because the total is known only then; many fields
    // within their own limits can still add up to more than 65536 bytes.
    if (!writer.isOk() || bytes.size() > kMaxMessageSize) {
        return std::nullopt;
    }
    const auto payloadLength = std::uint32_t(bytes.size() - kHeaderSize);
    for (std::size_t i = 0; i < 4; ++i) {
        // Overwrites the placeholder, low byte first. A payload of 300 bytes (0x12c) stores 2c 01
        // 00 00 at offsets 8 to 11.
        bytes[8 + i] = std::uint8_t((payloadLength >> (8 * i)) & 0xff);
    }
    // bytes is a reference into the writer, so without std::move the buffer would be copied into
    // the result.
    return std::move(bytes);
}

} // namespace orvello::cmio::protocol
