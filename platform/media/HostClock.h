#pragma once

#include "media/MediaTime.h"

#include <cstdint>

namespace orvello::media {

// The host clock: CLOCK_MONOTONIC, in nanoseconds. It never goes backwards
// and does not count time the machine spends suspended. Both processes of the
// system read the same clock, so a host time can be compared across them.
//
// Thread-safe.
class HostClock {
public:
    // Now, as a media time with a timescale of 1,000,000,000.
    static MediaTime now();

    // Now, in nanoseconds.
    static std::uint64_t nowNanoseconds();
};

} // namespace orvello::media
