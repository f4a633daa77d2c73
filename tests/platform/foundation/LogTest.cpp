/*
 * Swaps in a sink that records what a Logger sends, logs at several levels with debug output off
 * and on, and compares the recorded lines with the formatted text.
 */
#include "foundation/Log.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace orvello;

TEST(LogTest, MessagesReachTheSinkWithCategoryAndLevel)
{
    struct Line {
        std::string category;
        LogLevel level;
        std::string message;
    };
    std::vector<Line> lines;
    // The sink holds a reference to the local vector, so the previous sink has to be back in place
    // before this function returns, also when the ASSERT below ends it early.
    const LogSink previous =
        setLogSink([&](const std::string& category, LogLevel level, const std::string& message) {
            lines.push_back({category, level, message});
        });
    const Logger logger("io.orvello.MiranoApp", "SinkConnector");
    logger.error("Sink start failed: %d, device %u, stream %u", -5, 3u, 4u);
    logger.info("Frames accepted by sink queue: %ld", 300L);
    setDebugLogging(false);
    logger.debug("not written: %d", 1);
    setDebugLogging(true);
    logger.debug("written: %d", 2);
    setDebugLogging(false);
    setLogSink(previous);

    // Four calls leave three lines, because the first debug message is dropped. Stopping here on a
    // mismatch keeps the indexing below in range.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].category, "io.orvello.MiranoApp.SinkConnector");
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[0].message, "Sink start failed: -5, device 3, stream 4");
    EXPECT_EQ(lines[1].level, LogLevel::Info);
    EXPECT_EQ(lines[1].message, "Frames accepted by sink queue: 300");
    EXPECT_EQ(lines[2].level, LogLevel::Debug);
    EXPECT_EQ(lines[2].message, "written: 2");
}
