/*
 * Subscribes to a device's output stream and collects a record of each frame for the thread that
 * measures. The callback drains the queue and appends under the mutex; take() swaps the list out,
 * while the running count goes on growing and is what waitForCount() compares.
 */
#include "OutputStreamReader.h"

#include "cmio/client/Hardware.h"
#include "cmio/client/HardwareCalls.h"
#include "cmio/client/HardwareView.h"
#include "media/HostClock.h"

#include <utility>

namespace orvello::bench {

bool OutputStreamReader::start(cmio::ObjectID device)
{
    const auto calls = cmio::HardwareCalls::system();
    device_ = device;
    stream_ = cmio::HardwareView(*calls).firstStream(device, cmio::StreamRole::Output);
    // The callback is installed before the stream starts, so the first frames are not missed.
    if (stream_ == cmio::kObjectUnknown ||
        cmio::streamCopyBufferQueue(
            stream_, [this](cmio::ObjectID, void*) { onArrival(); }, &queue_) != 0 ||
        !queue_) {
        return false;
    }
    started_ = cmio::deviceStartStream(device_, stream_) == 0;
    return started_;
}

void OutputStreamReader::stop()
{
    if (started_) {
        cmio::deviceStopStream(device_, stream_);
        started_ = false;
    }
}

std::vector<OutputStreamReader::Arrival> OutputStreamReader::take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(arrivals_, {});
}

bool OutputStreamReader::waitForCount(std::uint64_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return count_.load() >= count; });
}

void OutputStreamReader::onArrival()
{
    while (auto sample = queue_->dequeue()) {
        Arrival arrival{sample->presentationTimeStamp().nanoseconds(),
                        std::int64_t(media::HostClock::nowNanoseconds()), nullptr};
        if (samples_ == Samples::Keep) {
            arrival.sample = std::move(sample);
        } else {
            // Released before the lock is taken, so waiting for it does not hold up the buffer.
            sample.reset();
        }
        {
            std::lock_guard lock(mutex_);
            arrivals_.push_back(std::move(arrival));
            // Changed under the mutex, so a waiter cannot miss it between testing the count and
            // going to sleep.
            ++count_;
        }
        arrived_.notify_all();
    }
}

} // namespace orvello::bench
