// libFuzzer target: the camera device service's message decoder.
//
// The first input byte says whether a descriptor came with the packet; the
// rest is the packet. Whatever decodes must encode back to exactly the same
// bytes (the encoding is canonical), and nothing may crash or read out of
// bounds on the way.
#include "cmio/Protocol.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvello::cmio::protocol;
    if (size < 1) {
        return 0;
    }
    const std::size_t descriptors = data[0] & 1;
    const std::span<const std::uint8_t> packet(data + 1, size - 1);
    const auto message = decodeMessage(packet, descriptors);
    if (!message) {
        return 0;
    }
    if (fileDescriptorCount(messageType(message->payload)) != descriptors) {
        __builtin_trap();
    }
    const auto bytes = encodeMessage(*message);
    if (!bytes || bytes->size() != packet.size() ||
        !std::equal(bytes->begin(), bytes->end(), packet.begin())) {
        __builtin_trap();
    }
    return 0;
}
