/*
 * Converts between four-character text and its packed 32-bit code.
 */
#include "foundation/FourCharCode.h"

namespace orvello {

FourCharCode fourCharCodeFromString(std::string_view code)
{
    if (code.size() != 4) {
        return 0;
    }
    FourCharCode value = 0;
    for (char c : code) {
        // Without the unsigned cast, a negative char would sign-extend and overwrite the bytes
        // already packed.
        value = (value << 8) | std::uint8_t(c);
    }
    return value;
}

std::string fourCharCodeToString(FourCharCode code)
{
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) {
        text[std::size_t(i)] = char((code >> (24 - 8 * i)) & 0xff);
    }
    return text;
}

} // namespace orvello
