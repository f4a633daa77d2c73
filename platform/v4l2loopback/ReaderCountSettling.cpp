#include "v4l2loopback/ReaderCountSettling.h"

namespace orvello::v4l2loopback {

ReaderCountSettling::ReaderCountSettling(Clock::duration settleTime,
                                         Clock::duration recheckInterval)
    : settleTime_(settleTime), recheckInterval_(recheckInterval)
{
}

void ReaderCountSettling::noteActivity(Clock::time_point now)
{
    countDue_ = now + settleTime_;
    isFullCountDue_ = true;
}

std::optional<bool> ReaderCountSettling::noteCount(Clock::time_point now, Count count,
                                                   bool wasActivityDuringCount)
{
    if (wasActivityDuringCount) {
        noteActivity(now);
        return std::nullopt;
    }
    if (!countDue_ || now < *countDue_) {
        // Not quiet for long enough yet (or nothing asked for a count).
        return std::nullopt;
    }
    isFullCountDue_ = false;
    // A process that holds the node may start or stop streaming at any time.
    if (count.holders > 0) {
        countDue_ = now + recheckInterval_;
    } else {
        countDue_.reset();
    }
    const bool isPresent = count.streamingReaders > 0;
    if (isPresent == isReaderPresent_) {
        return std::nullopt;
    }
    isReaderPresent_ = isPresent;
    return isPresent;
}

} // namespace orvello::v4l2loopback
