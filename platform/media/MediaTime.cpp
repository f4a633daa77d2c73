/*
 * Classifies rational times by flags and timescale, and converts and compares them on that basis.
 * Conversions test isNumeric() first, so they never divide by a zero timescale.
 */
#include "media/MediaTime.h"

#include <limits>

namespace orvello::media {

namespace {

__extension__ typedef __int128 Int128;

constexpr std::uint32_t kNonNumericFlags = MediaTime::kFlagPositiveInfinity |
                                           MediaTime::kFlagNegativeInfinity |
                                           MediaTime::kFlagIndefinite;

} // namespace

bool MediaTime::isValid() const
{
    return (flags & kFlagValid) != 0 && timescale > 0;
}

bool MediaTime::isNumeric() const
{
    return isValid() && (flags & kNonNumericFlags) == 0;
}

double MediaTime::seconds() const
{
    if (!isNumeric()) {
        return 0;
    }
    return double(value) / double(timescale);
}

std::int64_t MediaTime::nanoseconds() const
{
    if (!isNumeric()) {
        return 0;
    }
    // Multiplying before dividing keeps the fraction: 1/3 s gives 1,000,000,000 / 3 = 333,333,333.
    // The product needs 128 bits, since a value above about 9.2 billion would overflow 64.
    const Int128 scaled = Int128(value) * 1'000'000'000 / timescale;
    if (scaled > std::numeric_limits<std::int64_t>::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled < std::numeric_limits<std::int64_t>::min()) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return std::int64_t(scaled);
}

bool operator==(const MediaTime& a, const MediaTime& b)
{
    if (a.isNumeric() && b.isNumeric()) {
        // Equal times may differ in timescale: 1/2 and 500/1000 match because 1 * 1000 == 500 * 2.
        return a.epoch == b.epoch && Int128(a.value) * b.timescale == Int128(b.value) * a.timescale;
    }
    return a.value == b.value && a.timescale == b.timescale && a.flags == b.flags &&
           a.epoch == b.epoch;
}

} // namespace orvello::media
