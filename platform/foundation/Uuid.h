#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvello {

// A 128-bit universally unique identifier. Its text form is the canonical
// 8-4-4-4-12 layout of upper-case hexadecimal digits.
//
// Value type; thread-safe as any value is.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    constexpr Uuid() = default;
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A random (version 4, RFC 4122 variant) UUID from the kernel's entropy.
    static Uuid random();

    // Parses the 8-4-4-4-12 form, hexadecimal digits in either case; anything
    // else (braces, missing dashes, other lengths) gives nothing.
    static std::optional<Uuid> parse(std::string_view text);

    std::string toString() const;
    const Bytes& bytes() const { return bytes_; }
    bool isNil() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

} // namespace orvello

template <> struct std::hash<orvello::Uuid> {
    std::size_t operator()(const orvello::Uuid& uuid) const noexcept;
};
