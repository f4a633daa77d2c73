#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvello {

// A four-character code packed big-endian: the first character is the most
// significant byte, so fourCharCode("vcac") == 0x76636163.
using FourCharCode = std::uint32_t;

constexpr FourCharCode fourCharCode(const char (&code)[5])
{
    return (FourCharCode(std::uint8_t(code[0])) << 24) |
           (FourCharCode(std::uint8_t(code[1])) << 16) |
           (FourCharCode(std::uint8_t(code[2])) << 8) | FourCharCode(std::uint8_t(code[3]));
}

// Parses exactly four characters; anything else gives 0.
FourCharCode fourCharCodeFromString(std::string_view code);

// The four characters of a code, most significant byte first.
std::string fourCharCodeToString(FourCharCode code);

} // namespace orvello
