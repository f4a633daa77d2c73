/*
 * Folds the monotonic clock's seconds and nanoseconds into one count: 2 s and 5 ns become
 * 2,000,000,005.
 */
#include "media/HostClock.h"

#include <time.h>

namespace orvello::media {

std::uint64_t HostClock::nowNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

MediaTime HostClock::now()
{
    return MediaTime::fromNanoseconds(std::int64_t(nowNanoseconds()));
}

} // namespace orvello::media
