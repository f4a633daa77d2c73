#pragma once

#include "cmio/PropertyAddress.h"
#include "media/SampleBuffer.h"
#include "media/SimpleQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvello::bench {

// Reads a device's output stream as a consumer program does: every frame is
// noted, in the queue's callback, with its presentation time and the host
// time of its arrival. The frame itself is let go at once, or, with
// Samples::Keep, handed on in take() so that the caller decides when its
// buffer goes back to the writer's pool.
//
// start(), stop() and take() from one thread; the callback runs on the
// camera device service's delivery thread.
class OutputStreamReader {
public:
    enum class Samples { Release, Keep };

    struct Arrival {
        std::int64_t presentedNanoseconds = 0;
        std::int64_t arrivedNanoseconds = 0;
        media::SampleBufferRef sample; // null unless Samples::Keep
    };

    explicit OutputStreamReader(Samples samples = Samples::Release) : samples_(samples) {}
    ~OutputStreamReader() { stop(); }
    OutputStreamReader(const OutputStreamReader&) = delete;
    OutputStreamReader& operator=(const OutputStreamReader&) = delete;

    // Starts the device's output stream; false when it has none or it does
    // not start.
    bool start(cmio::ObjectID device);
    void stop();

    // The arrivals since the last take().
    std::vector<Arrival> take();
    // Every arrival since start.
    std::uint64_t count() const { return count_.load(); }
    bool waitForCount(std::uint64_t count, std::chrono::milliseconds timeout);

private:
    void onArrival();

    const Samples samples_;
    cmio::ObjectID device_ = 0;
    cmio::ObjectID stream_ = 0;
    bool started_ = false;
    media::SimpleQueueRef queue_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Arrival> arrivals_;
    std::atomic<std::uint64_t> count_ = 0;
};

} // namespace orvello::bench
