#pragma once

#include <chrono>
#include <optional>

namespace orvello::v4l2loopback {

// When to believe a count of the device's readers, and when to count again.
//
// Listing a V4L2 device (a browser enumerating cameras, v4l2-ctl, udev)
// opens and closes it within about 15 ms, so a count taken right after an
// open would see a process that is already gone. A count is therefore taken
// only once the node has been quiet for the settle time, and thrown away if
// the node was opened or closed again while it was taken. inotify merges
// identical events, so the number of events says nothing: any activity just
// moves the next count later.
//
// A reader is a process that streams from the node, not one that merely
// holds it open: a program may keep the device open for seconds while it
// shows its settings, and start or stop streaming without opening or closing
// it. While any process holds the node, it is therefore counted again every
// recheck interval; only the holders of the last full count are looked at
// then (a new holder opens the node, which asks for a full count).
//
// Not thread-safe: one thread (the presence thread) drives it.
class ReaderCountSettling {
public:
    using Clock = std::chrono::steady_clock;

    // What one count found: processes that stream from the node, and all
    // processes that hold it open (streaming or not).
    struct Count {
        int streamingReaders = 0;
        int holders = 0;
    };

    explicit ReaderCountSettling(Clock::duration settleTime = std::chrono::milliseconds(300),
                                 Clock::duration recheckInterval = std::chrono::milliseconds(500));

    // The node was opened or closed (one event or many merged ones).
    void noteActivity(Clock::time_point now);

    // When the next count is due; nothing while nobody holds the node and the
    // last count stands.
    std::optional<Clock::time_point> countDue() const { return countDue_; }
    // Whether the next count must look at every process (the node was opened
    // or closed since the last one), not only at the last count's holders.
    bool isFullCountDue() const { return isFullCountDue_; }

    // A count taken at `now`, and whether the node was opened or closed while
    // it was taken. Returns the new presence when it changed; nothing when it
    // did not, or when the count is not believed.
    std::optional<bool> noteCount(Clock::time_point now, Count count, bool wasActivityDuringCount);

    bool isReaderPresent() const { return isReaderPresent_; }

private:
    Clock::duration settleTime_;
    Clock::duration recheckInterval_;
    std::optional<Clock::time_point> countDue_;
    bool isFullCountDue_ = false;
    bool isReaderPresent_ = false;
};

} // namespace orvello::v4l2loopback
