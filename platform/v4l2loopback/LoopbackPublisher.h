#pragma once

#include "cmio/provider/Stream.h"
#include "v4l2loopback/LoopbackBridge.h"
#include "v4l2loopback/LoopbackSystem.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvello::dispatch {
class SerialQueue;
class TimerSource;
} // namespace orvello::dispatch

namespace orvello::v4l2loopback {

// Publishes an output stream on Orvello's v4l2loopback device whenever one
// exists: looks for the device by its card label at start and then every
// check interval (a directory listing of /sys/class/video4linux and a few
// small reads), runs a LoopbackBridge while the device is there, and drops
// it when the device stops taking frames. Without a device nothing else
// changes. A device that refuses to open is tried again after the retry
// interval.
//
// Thread-safe; the checks run on a queue of the publisher's own. The
// destructor stops the checks and the bridge.
class LoopbackPublisher {
public:
    struct Options {
        std::chrono::milliseconds checkInterval{2'000};
        std::chrono::milliseconds retryInterval{30'000};
        LoopbackBridge::Options bridge;
        // Told the node being written whenever that changes (nothing once it
        // is dropped), on the publisher's queue: the device publishes it, so
        // programs that list V4L2 devices know the node is this camera (the
        // application leaves its own output out of its cameras).
        std::function<void(const std::optional<std::string>&)> devicePathChanged;
    };

    LoopbackPublisher(cmio::StreamRef outputStream, std::shared_ptr<LoopbackSystem> system);
    LoopbackPublisher(cmio::StreamRef outputStream, std::shared_ptr<LoopbackSystem> system,
                      Options options);
    ~LoopbackPublisher();
    LoopbackPublisher(const LoopbackPublisher&) = delete;
    LoopbackPublisher& operator=(const LoopbackPublisher&) = delete;

    void start();

    // The node being written now, if any.
    std::optional<std::string> devicePath() const;
    // Whether a reader of the node is attached to the stream now.
    bool isReaderAttached() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<dispatch::SerialQueue> queue_;
    std::unique_ptr<dispatch::TimerSource> timer_;
};

} // namespace orvello::v4l2loopback
