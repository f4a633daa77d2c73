/*
 * Compares the host clock with direct readings of CLOCK_MONOTONIC and checks that successive
 * readings never decrease.
 */
#include "media/HostClock.h"

#include <gtest/gtest.h>
#include <time.h>

namespace orvello::media {
namespace {

TEST(HostClockTest, IsTheMonotonicClockInNanoseconds)
{
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const std::uint64_t host = HostClock::nowNanoseconds();
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    const auto toNs = [](const timespec& t) {
        return std::uint64_t(t.tv_sec) * 1'000'000'000u + std::uint64_t(t.tv_nsec);
    };
    // The reading is bracketed by two system readings, so no tolerance is needed however long the
    // thread is preempted in between.
    EXPECT_LE(toNs(before), host);
    EXPECT_LE(host, toNs(after));
}

TEST(HostClockTest, NeverGoesBackwards)
{
    MediaTime previous = HostClock::now();
    ASSERT_TRUE(previous.isValid());
    EXPECT_EQ(previous.timescale, 1'000'000'000);
    for (int i = 0; i < 10000; ++i) {
        const MediaTime now = HostClock::now();
        // Equal neighbours are allowed, and comparing value alone relies on both times having the
        // same timescale.
        ASSERT_GE(now.value, previous.value);
        previous = now;
    }
}

} // namespace
} // namespace orvello::media
