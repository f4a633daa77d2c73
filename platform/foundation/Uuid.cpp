/*
 * Makes, reads, writes and hashes 16-byte identifiers. random() fills the bytes and then stamps
 * the version and variant bits, while parse() and toString() convert between the bytes and the
 * 36-character text. parse() accepts either letter case but toString() writes upper case, so text
 * that went in as lower case comes back changed.
 */
#include "foundation/Uuid.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/random.h>

namespace orvello {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr bool isDashPosition(std::size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

Uuid Uuid::random()
{
    Bytes bytes{};
    std::size_t filled = 0;
    // getrandom() may deliver fewer bytes than asked for, so the loop requests the rest; an
    // interrupted call (EINTR) is simply repeated.
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) {
            filled += std::size_t(n);
        } else if (errno != EINTR) {
            // getrandom() only fails on kernels older than 3.17; fall back to
            // the library's source so a UUID is still unique in practice.
            std::random_device device;
            for (auto& byte : bytes) {
                byte = std::uint8_t(device());
            }
            break;
        }
    }
    // The masks run after either source has filled the array: 0xAB in byte 6 becomes 0x4B, and
    // byte 8 ends up in 0x80 to 0xBF.
    bytes[6] = std::uint8_t((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = std::uint8_t((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36) {
        return std::nullopt;
    }
    Bytes bytes{};
    std::size_t byte = 0;
    // The groups have even lengths (8, 4, 4, 4, 12), so digit pairs start at an even offset within
    // a group. The last pair is at 34 and 35, which keeps text[i + 1] in range and fills exactly
    // 16 bytes.
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0 || isDashPosition(i + 1)) {
            return std::nullopt;
        }
        bytes[byte++] = std::uint8_t(high << 4 | low);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::toString() const
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Counted in bytes here, not characters: 4, 6, 8 and 10 bytes precede the dashes at text
        // positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0f]);
    }
    return text;
}

bool Uuid::isNil() const
{
    for (auto byte : bytes_) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

} // namespace orvello

std::size_t std::hash<orvello::Uuid>::operator()(const orvello::Uuid& uuid) const noexcept
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, uuid.bytes().data(), 8);
    std::memcpy(&low, uuid.bytes().data() + 8, 8);
    // Multiplying one half keeps identifiers with equal halves from all hashing the same value, as
    // a plain XOR would give 0. The halves are read in the machine's byte order, so the hash is
    // not portable between machines.
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9e3779b97f4a7c15ULL));
}
