/*
 * Checks the message codec from both directions: what encodeMessage writes, decodeMessage must
 * read back unchanged, and damaged or out-of-bounds bytes must be refused. everyMessage() supplies
 * the samples for the round trip and truncation tests, while the later tests mostly encode one
 * small message and alter single bytes of it. decodeMessage is also told how many file descriptors
 * came with the bytes, and that number has to match the message type. The byte offsets written by
 * hand depend on the wire layout, so a change of field order or width needs new offsets here.
 */
#include "cmio/Protocol.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvello::cmio::protocol {
namespace {

const media::MediaTime kFrame = media::MediaTime::make(1, 30);

// One message of every type, with fields that are not all zero.
std::vector<Message> everyMessage()
{
    DeviceInfo device{7,
                      "6F1C3A52-8E0B-4F3D-9B7A-2C5D1E4F6A80",
                      "Orvello Camera",
                      std::string("/dev/video7"),
                      {StreamInfo{8, "Orvello Camera Stream", 0, {0x42475241, 1920, 1080}, kFrame},
                       StreamInfo{9, "Orvello Camera Sink", 1, {0x42475241, 1920, 1080}, kFrame}}};
    // The third time is invalid, so the round trip also has to carry a time without a value.
    const SampleTiming timing{kFrame, media::MediaTime::fromNanoseconds(123456789),
                              media::MediaTime::invalid()};
    return {
        Message{1, Hello{}},
        Message{1, Topology{0, {device}}},
        Message{2, GetAvailableProperties{7}},
        Message{2, AvailableProperties{0, {"4cc_vcac_glob_0000", "cmio.device.model"}}},
        Message{3, GetProperties{7, {"4cc_vcac_glob_0000"}}},
        Message{3, Properties{0,
                              {NamedValue{"a", std::string("1")}, NamedValue{"b", std::int64_t(-5)},
                               NamedValue{"c", 2.5},
                               NamedValue{"d", std::vector<std::uint8_t>{1, 2, 3}},
                               NamedValue{"e", kFrame}, NamedValue{"f", std::monostate{}}}}},
        Message{4, StartStream{7, 8}},
        Message{5, StopStream{7, 8}},
        Message{5, Result{-12773}},
        Message{0, BufferAnnounce{99, {0x42475241, 1920, 1080}, 7680}},
        Message{0, BufferRetire{99}},
        Message{0, BufferRelease{99, 2}},
        Message{0, BufferRejected{99, 33}},
        Message{0, SinkFrame{9, 1000, 99, {0x42475241, 1920, 1080}, timing, true}},
        Message{0, FrameDone{9, 1000, 0}},
        Message{0, OutputFrame{8, 5, 99, {0x42475241, 1920, 1080}, timing, 2, 987654321}},
        Message{0, PropertiesChanged{7, {"4cc_vcac_glob_0000"}}},
    };
}

TEST(ProtocolTest, EveryMessageTypeSurvivesTheRoundTrip)
{
    const auto messages = everyMessage();
    // A payload type added to the variant without a sample above makes the counts differ and fails
    // here.
    ASSERT_EQ(messages.size(), std::variant_size_v<Payload>);
    for (const auto& message : messages) {
        SCOPED_TRACE(int(messageType(message.payload)));
        const auto bytes = encodeMessage(message);
        ASSERT_TRUE(bytes);
        const auto decoded =
            decodeMessage(*bytes, fileDescriptorCount(messageType(message.payload)));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, message);
    }
}

TEST(ProtocolTest, EveryTruncationIsRefused)
{
    for (const auto& message : everyMessage()) {
        const auto bytes = encodeMessage(message);
        ASSERT_TRUE(bytes);
        const std::size_t fds = fileDescriptorCount(messageType(message.payload));
        // Each proper prefix is tried, from no bytes to one byte short; the descriptor count stays
        // right, so the length alone is wrong.
        for (std::size_t length = 0; length < bytes->size(); ++length) {
            EXPECT_FALSE(decodeMessage(std::span(bytes->data(), length), fds))
                << "type " << int(messageType(message.payload)) << " cut to " << length;
        }
    }
}

TEST(ProtocolTest, MalformedHeadersAndPayloadsAreRefused)
{
    const auto good = *encodeMessage(Message{1, StartStream{7, 8}});
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        // StartStream carries no descriptor, so 0 is the right count and the byte damage is all
        // that is wrong.
        std::size_t fds = 0;
    };
    const Case cases[] = {
        {"bad magic",
         [](auto& b) {
             b[0] ^= 0xff;
         }},
        {"other version",
         [](auto& b) {
             b[2] = 2;
         }},
        {"unknown type 0",
         [](auto& b) {
             b[3] = 0;
         }},
        {"unknown type 200",
         [](auto& b) {
             b[3] = 200;
         }},
        {"length too long",
         [](auto& b) {
             // Just the low byte of the header's length changes; the payload stays as it was, so
             // the two disagree by one.
             b[8] += 1;
         }},
        {"length too short",
         [](auto& b) {
             b[8] -= 1;
         }},
        {"trailing byte",
         [](auto& b) {
             b.push_back(0);
         }},
        {"descriptor where none belongs", [](auto&) {}, 1},
    };
    for (const auto& c : cases) {
        auto bytes = good;
        c.damage(bytes);
        EXPECT_FALSE(decodeMessage(bytes, c.fds)) << c.name;
    }
    // An announcement without its descriptor.
    const auto announce = *encodeMessage(Message{0, BufferAnnounce{1, {0x42475241, 64, 64}, 256}});
    EXPECT_FALSE(decodeMessage(announce, 0));
    EXPECT_TRUE(decodeMessage(announce, 1));
    // A Boolean that is neither 0 nor 1.
    auto frame = *encodeMessage(Message{0, SinkFrame{}});
    // The flag is the last byte on the wire, so back() reaches it.
    frame.back() = 2;
    EXPECT_FALSE(decodeMessage(frame, 0));
}

TEST(ProtocolTest, OversizedMessagesAndFieldsAreRefused)
{
    std::vector<std::uint8_t> huge(kMaxMessageSize + 1, 0);
    EXPECT_FALSE(decodeMessage(huge, 0));
    // Fields beyond their bounds cannot be encoded...
    EXPECT_FALSE(
        encodeMessage(Message{0, GetProperties{1, {std::string(kMaxStringLength + 1, 'x')}}}));
    // No string is too long here; one entry too many is enough.
    EXPECT_FALSE(encodeMessage(
        Message{0, GetProperties{1, std::vector<std::string>(kMaxListLength + 1, "x")}}));
    // ...nor decoded when a peer writes them by hand: a list count of 300.
    auto bytes = *encodeMessage(Message{0, GetProperties{1, {}}});
    // After the header come the object id (4 bytes) and the count (2 bytes, low byte first): 300
    // is 0x012C, so 0x2C goes to offset 4 and 0x01 to offset 5.
    bytes[kHeaderSize + 4] = 300 & 0xff;
    bytes[kHeaderSize + 5] = 300 >> 8;
    EXPECT_FALSE(decodeMessage(bytes, 0));
    // A string length pointing past the end.
    auto strings = *encodeMessage(Message{0, GetProperties{1, {"abc"}}});
    // Offset 6 is the low byte of the first string's length, after id (4) and count (2); it said 3
    // and now claims 200 with three bytes left.
    strings[kHeaderSize + 6] = 200;
    EXPECT_FALSE(decodeMessage(strings, 0));
}

TEST(ProtocolTest, UnknownPropertyValueTagIsRefused)
{
    auto bytes = *encodeMessage(Message{3, Properties{0, {NamedValue{"a", std::int64_t(1)}}}});
    // header, status (4), count (2), name length (2), "a" (1), then the tag
    bytes[kHeaderSize + 9] = 9;
    EXPECT_FALSE(decodeMessage(bytes, 0));
}

} // namespace
} // namespace orvello::cmio::protocol
