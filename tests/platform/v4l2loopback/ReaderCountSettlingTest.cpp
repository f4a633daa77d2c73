#include "v4l2loopback/ReaderCountSettling.h"

#include <gtest/gtest.h>

namespace orvello::v4l2loopback {
namespace {

using namespace std::chrono_literals;
using Clock = ReaderCountSettling::Clock;
using Count = ReaderCountSettling::Count;

constexpr Count kNobody{0, 0};
constexpr Count kOneStreaming{1, 1};

TEST(ReaderCountSettlingTest, CountsOnlyOnceTheNodeHasBeenQuietForTheSettleTime)
{
    ReaderCountSettling settling(300ms, 500ms);
    const auto start = Clock::time_point() + 10s;
    EXPECT_FALSE(settling.countDue());

    // A reader opens the node.
    settling.noteActivity(start);
    ASSERT_TRUE(settling.countDue());
    EXPECT_EQ(*settling.countDue(), start + 300ms);
    EXPECT_TRUE(settling.isFullCountDue());
    // A count before the settle time is not believed.
    EXPECT_EQ(settling.noteCount(start + 100ms, kOneStreaming, false), std::nullopt);
    EXPECT_FALSE(settling.isReaderPresent());
    // After it, the reader is present, once; its holder is looked at again.
    EXPECT_EQ(settling.noteCount(start + 300ms, kOneStreaming, false), std::optional<bool>(true));
    EXPECT_TRUE(settling.isReaderPresent());
    ASSERT_TRUE(settling.countDue());
    EXPECT_EQ(*settling.countDue(), start + 800ms);
    EXPECT_FALSE(settling.isFullCountDue());
    EXPECT_EQ(settling.noteCount(start + 800ms, kOneStreaming, false), std::nullopt);
    // It leaves: nobody holds the node, nothing more to look at.
    settling.noteActivity(start + 2s);
    EXPECT_EQ(settling.noteCount(start + 2s + 300ms, kNobody, false), std::optional<bool>(false));
    EXPECT_FALSE(settling.isReaderPresent());
    EXPECT_FALSE(settling.countDue());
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
    EXPECT_EQ(settling.noteCount(start + 315ms, kNobody, false), std::nullopt);
    EXPECT_FALSE(settling.isReaderPresent());
}

TEST(ReaderCountSettlingTest, ACountDuringWhichTheNodeWasOpenedIsThrownAway)
{
    ReaderCountSettling settling(300ms);
    const auto start = Clock::time_point() + 10s;
    settling.noteActivity(start);
    // A lister held the node while it was counted.
    EXPECT_EQ(settling.noteCount(start + 300ms, kOneStreaming, true), std::nullopt);
    EXPECT_FALSE(settling.isReaderPresent());
    ASSERT_TRUE(settling.countDue());
    EXPECT_EQ(*settling.countDue(), start + 600ms);
    EXPECT_TRUE(settling.isFullCountDue());
    EXPECT_EQ(settling.noteCount(start + 600ms, kNobody, false), std::nullopt);
    EXPECT_FALSE(settling.isReaderPresent());
}

TEST(ReaderCountSettlingTest, ACountIsWhatCountsNotTheNumberOfEvents)
{
    ReaderCountSettling settling(300ms);
    const auto start = Clock::time_point() + 10s;
    // Two readers open (inotify merges the two identical events into one),
    // one closes: one open event and one close event, yet a reader remains.
    settling.noteActivity(start);
    EXPECT_EQ(settling.noteCount(start + 300ms, Count{2, 2}, false), std::optional<bool>(true));
    settling.noteActivity(start + 1s);
    EXPECT_EQ(settling.noteCount(start + 1s + 300ms, kOneStreaming, false), std::nullopt);
    EXPECT_TRUE(settling.isReaderPresent());
}

// A program that holds the node without streaming is no reader, however long
// it holds it; it becomes one when it starts streaming, which opens nothing:
// the recheck finds it, and finds it again when it stops.
TEST(ReaderCountSettlingTest, AHolderCountsOnlyWhileItStreams)
{
    ReaderCountSettling settling(300ms, 500ms);
    const auto start = Clock::time_point() + 10s;
    settling.noteActivity(start);
    const Count holdingOnly{0, 1};
    EXPECT_EQ(settling.noteCount(start + 300ms, holdingOnly, false), std::nullopt);
    EXPECT_FALSE(settling.isReaderPresent());
    ASSERT_TRUE(settling.countDue());
    EXPECT_EQ(settling.noteCount(start + 800ms, holdingOnly, false), std::nullopt);
    EXPECT_EQ(settling.noteCount(start + 1300ms, kOneStreaming, false), std::optional<bool>(true));
    EXPECT_EQ(settling.noteCount(start + 1800ms, holdingOnly, false), std::optional<bool>(false));
    EXPECT_EQ(*settling.countDue(), start + 2300ms);
}

} // namespace
} // namespace orvello::v4l2loopback
