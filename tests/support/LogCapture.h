/*
 * Swaps the log sink for one that stores lines in memory, lets a test query them, and puts the
 * former sink back at the end. One mutex guards the stored lines, so code under test may log from
 * other threads while the test reads.
 */
#pragma once

#include "foundation/Log.h"

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace orvello::testing {

// Captures every log line while it lives (tests).
class LogCapture {
public:
    struct Line {
        std::string category;
        LogLevel level;
        std::string message;
        friend bool operator==(const Line&, const Line&) = default;
    };

    LogCapture()
    {
        // The sink holds this object's address, so the capture must stay where it was built.
        // Former sinks receive nothing meanwhile.
        previous_ = setLogSink(
            [this](const std::string& category, LogLevel level, const std::string& message) {
                std::lock_guard lock(mutex_);
                lines_.push_back({category, level, message});
            });
    }
    // Nested captures must end in reverse order, or an ended one is installed again.
    ~LogCapture() { setLogSink(previous_); }

    std::vector<Line> lines() const
    {
        // Returns a copy, which later log lines cannot change.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Whether a line of the connector's log category has this level and text.
    bool hasConnectorLine(LogLevel level, const std::string& message) const
    {
        std::lock_guard lock(mutex_);
        for (const Line& line : lines_) {
            if (line.category == "io.orvello.MiranoApp.SinkConnector" && line.level == level &&
                line.message == message) {
                return true;
            }
        }
        return false;
    }

private:
    LogSink previous_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

inline void PrintTo(const LogCapture::Line& line, std::ostream* out)
{
    *out << line.category
         << (line.level == LogLevel::Error   ? " [error] "
             : line.level == LogLevel::Debug ? " [debug] "
                                             : " [info] ")
         << line.message;
}

} // namespace orvello::testing
