#pragma once

#include <cstdint>

namespace orvello::media {

// A rational time: value / timescale seconds, with validity flags and an
// epoch. The all-zero time is the invalid time.
//
// Value type.
struct MediaTime {
    enum Flags : std::uint32_t {
        kFlagValid = 1u << 0,
        kFlagPositiveInfinity = 1u << 2,
        kFlagNegativeInfinity = 1u << 3,
        kFlagIndefinite = 1u << 4,
    };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    // value / timescale seconds; nothing valid for a timescale <= 0.
    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale)
    {
        if (timescale <= 0) {
            return invalid();
        }
        return MediaTime{value, timescale, kFlagValid, 0};
    }
    static constexpr MediaTime invalid() { return MediaTime{}; }
    static constexpr MediaTime zero() { return make(0, 1); }
    static constexpr MediaTime fromNanoseconds(std::int64_t nanoseconds)
    {
        return make(nanoseconds, 1'000'000'000);
    }

    // Valid and finite, with a positive timescale.
    bool isValid() const;
    bool isNumeric() const;

    // Seconds as a double; 0 for a time that is not numeric.
    double seconds() const;

    // The time in nanoseconds, rounded towards zero, saturating at the limits
    // of int64; 0 for a time that is not numeric.
    std::int64_t nanoseconds() const;

    // Exact comparison of two numeric times (cross-multiplied in 128 bits);
    // times that are not numeric compare equal only to an identical time.
    friend bool operator==(const MediaTime& a, const MediaTime& b);
};

} // namespace orvello::media
