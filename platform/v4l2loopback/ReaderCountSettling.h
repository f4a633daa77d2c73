#pragma once

#include <chrono>
#include <optional>

namespace orvello::v4l2loopback {

// When to believe a count of the processes holding the device open.
//
// Listing a V4L2 device (a browser enumerating cameras, v4l2-ctl, udev)
// opens and closes it within about 15 ms, so a count taken right after an
// open would see a reader that is already gone. A count is therefore taken
// only once the node has been quiet for the settle time, and thrown away if
// the node was opened or closed again while it was taken. inotify merges
// identical events, so the number of events says nothing: any activity just
// moves the next count later.
//
// Not thread-safe: one thread (the presence thread) drives it.
class ReaderCountSettling {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReaderCountSettling(Clock::duration settleTime = std::chrono::milliseconds(300));

    // The node was opened or closed (one event or many merged ones).
    void noteActivity(Clock::time_point now);

    // When the next count is due; nothing while the last count stands.
    std::optional<Clock::time_point> countDue() const { return countDue_; }

    // A count taken at `now`: the number of other processes holding the
    // node open, and whether the node was opened or closed while counting.
    // Returns the new presence when it changed; nothing when it did not, or
    // when the count is not believed.
    std::optional<bool> noteCount(Clock::time_point now, int readers, bool wasActivityDuringCount);

    bool isReaderPresent() const { return isReaderPresent_; }

private:
    Clock::duration settleTime_;
    std::optional<Clock::time_point> countDue_;
    bool isReaderPresent_ = false;
};

} // namespace orvello::v4l2loopback
