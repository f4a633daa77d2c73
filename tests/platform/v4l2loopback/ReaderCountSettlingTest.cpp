#include "v4l2loopback/ReaderCountSettling.h"

#include <gtest/gtest.h>

namespace orvello::v4l2loopback {
namespace {

using namespace std::chrono_literals;
using Clock = ReaderCountSettling::Clock;

TEST(ReaderCountSettlingTest, CountsOnlyOnceTheNodeHasBeenQuietForTheSettleTime)
{
    ReaderCountSettling settling(300ms);
    const auto start = Clock::time_point() + 10s;
    EXPECT_FALSE(settling.countDue());

    // A reader opens the node.
    settling.noteActivity(start);
    ASSERT_TRUE(settling.countDue());
    EXPECT_EQ(*settling.countDue(), start + 300ms);
    // A count before the settle time is not believed.
    EXPECT_EQ(settling.noteCount(start + 100ms, 1, false), std::nullopt);
    EXPECT_FALSE(settling.isReaderPresent());
    // After it, the reader is present, once.
    EXPECT_EQ(settling.noteCount(start + 300ms, 1, false), std::optional<bool>(true));
    EXPECT_FALSE(settling.countDue());
    EXPECT_TRUE(settling.isReaderPresent());
    // It leaves.
    settling.noteActivity(start + 2s);
    EXPECT_EQ(settling.noteCount(start + 2s + 300ms, 0, false), std::optional<bool>(false));
    EXPECT_FALSE(settling.isReaderPresent());
}

TEST(ReaderCountSettlingTest, AListerThatOpensAndClosesWithin15MillisecondsNeverCounts)
{
    ReaderCountSettling settling(300ms);
    const auto start = Clock::time_point() + 10s;
    // Open, then close 15 ms later: the count is due 300 ms after the close,
    // when the lister has gone.
    settling.noteActivity(start);
    settling.noteActivity(start + 15ms);
    EXPECT_EQ(*settling.countDue(), start + 315ms);
    EXPECT_EQ(settling.noteCount(start + 315ms, 0, false), std::nullopt);
    EXPECT_FALSE(settling.isReaderPresent());
}

TEST(ReaderCountSettlingTest, ACountDuringWhichTheNodeWasOpenedIsThrownAway)
{
    ReaderCountSettling settling(300ms);
    const auto start = Clock::time_point() + 10s;
    settling.noteActivity(start);
    // A lister held the node while it was counted.
    EXPECT_EQ(settling.noteCount(start + 300ms, 1, true), std::nullopt);
    EXPECT_FALSE(settling.isReaderPresent());
    ASSERT_TRUE(settling.countDue());
    EXPECT_EQ(*settling.countDue(), start + 600ms);
    EXPECT_EQ(settling.noteCount(start + 600ms, 0, false), std::nullopt);
    EXPECT_FALSE(settling.isReaderPresent());
}

TEST(ReaderCountSettlingTest, ACountIsWhatCountsNotTheNumberOfEvents)
{
    ReaderCountSettling settling(300ms);
    const auto start = Clock::time_point() + 10s;
    // Two readers open (inotify merges the two identical events into one),
    // one closes: one open event and one close event, yet a reader remains.
    settling.noteActivity(start);
    EXPECT_EQ(settling.noteCount(start + 300ms, 2, false), std::optional<bool>(true));
    settling.noteActivity(start + 1s);
    EXPECT_EQ(settling.noteCount(start + 1s + 300ms, 1, false), std::nullopt);
    EXPECT_TRUE(settling.isReaderPresent());
}

} // namespace
} // namespace orvello::v4l2loopback
