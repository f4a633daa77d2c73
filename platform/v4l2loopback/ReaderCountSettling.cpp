/*
 * Keeps a due time that activity pushes back, and reports a presence change only from a count
 * taken once that time has come.
 */
#include "v4l2loopback/ReaderCountSettling.h"

namespace orvello::v4l2loopback {

ReaderCountSettling::ReaderCountSettling(Clock::duration settleTime) : settleTime_(settleTime)
{
}

void ReaderCountSettling::noteActivity(Clock::time_point now)
{
    countDue_ = now + settleTime_;
}

std::optional<bool> ReaderCountSettling::noteCount(Clock::time_point now, int readers,
                                                   bool wasActivityDuringCount)
{
    if (wasActivityDuringCount) {
        noteActivity(now);
        return std::nullopt;
    }
    // With a 300 ms settle time, activity at 0 and 200 ms makes the count due at 500, so one at
    // 400 is ignored.
    if (!countDue_ || now < *countDue_) {
        // Not quiet for long enough yet (or nothing asked for a count).
        return std::nullopt;
    }
    countDue_.reset();
    const bool isPresent = readers > 0;
    if (isPresent == isReaderPresent_) {
        return std::nullopt;
    }
    isReaderPresent_ = isPresent;
    return isPresent;
}

} // namespace orvello::v4l2loopback
