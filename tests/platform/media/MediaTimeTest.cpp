/*
 * Pins down the arithmetic of rational times, value / timescale: validity, conversion to seconds
 * and nanoseconds, and equality.
 */
#include "media/MediaTime.h"

#include <gtest/gtest.h>
#include <limits>

namespace orvello::media {
namespace {

TEST(MediaTimeTest, InvalidTimeIsAllZero)
{
    const MediaTime invalid = MediaTime::invalid();
    EXPECT_FALSE(invalid.isValid());
    EXPECT_EQ(invalid.value, 0);
    EXPECT_EQ(invalid.timescale, 0);
    EXPECT_EQ(invalid.flags, 0u);
    EXPECT_EQ(invalid.epoch, 0);
    EXPECT_EQ(invalid.seconds(), 0.0);
    // A timescale must be positive; zero or a negative one yields an invalid time.
    EXPECT_FALSE(MediaTime::make(1, 0).isValid());
    EXPECT_FALSE(MediaTime::make(1, -30).isValid());
}

TEST(MediaTimeTest, ConvertsToSecondsAndNanoseconds)
{
    const MediaTime frame = MediaTime::make(1, 30);
    EXPECT_DOUBLE_EQ(frame.seconds(), 1.0 / 30.0);
    // 1'000'000'000 / 30 is 33'333'333.3..., and the fraction is dropped.
    EXPECT_EQ(frame.nanoseconds(), 33'333'333);
    EXPECT_EQ(MediaTime::fromNanoseconds(1'500'000'000).seconds(), 1.5);
    // Saturates instead of overflowing.
    EXPECT_EQ(MediaTime::make(std::numeric_limits<std::int64_t>::max(), 1).nanoseconds(),
              std::numeric_limits<std::int64_t>::max());
}

TEST(MediaTimeTest, EqualityComparesRationalValues)
{
    // Equal as fractions although the fields differ: 1 * 60 == 2 * 30.
    EXPECT_EQ(MediaTime::make(1, 30), MediaTime::make(2, 60));
    EXPECT_FALSE(MediaTime::make(1, 30) == MediaTime::make(1, 29));
    // Cross-multiplying alone would call these equal, 0 * 0 == 0 * 1, so validity has to take part
    // in the comparison.
    EXPECT_FALSE(MediaTime::make(0, 1) == MediaTime::invalid());
    EXPECT_EQ(MediaTime::invalid(), MediaTime::invalid());
}

} // namespace
} // namespace orvello::media
