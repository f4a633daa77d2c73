#pragma once

#include "foundation/Uuid.h"
#include "shared/VirtualCameraDemand.h"

#include <functional>
#include <memory>

namespace orvello {

class ExtensionSinkConnector;

namespace dispatch {
class SerialQueue;
class TimerSource;
} // namespace dispatch

// Polls the virtual camera's consumer-active property once a second on a
// queue of its own and hands every result to the main thread.
//
// Thread-bound to the main thread: start(), stop() and destruction, and the
// handler runs there. Polls run on the monitor's serial queue
// ("io.orvello.demand"), one at a time. The timer's handler and the blocks it
// posts hold the monitor weakly, so the monitor must be owned by a
// std::shared_ptr (create()); without one, start() polls nothing. Only the
// main thread holds it strongly, so it is destroyed there; destruction waits
// for a poll under way (bounded by the service's call timeouts).
class VirtualCameraMonitor : public std::enable_shared_from_this<VirtualCameraMonitor> {
public:
    using ChangeHandler = std::function<void(VirtualCameraDemand)>;

    static std::shared_ptr<VirtualCameraMonitor> create();
    // A monitor that polls through the given connector (tests).
    static std::shared_ptr<VirtualCameraMonitor>
    create(std::shared_ptr<ExtensionSinkConnector> connector);

    explicit VirtualCameraMonitor(std::shared_ptr<ExtensionSinkConnector> connector);
    ~VirtualCameraMonitor();

    VirtualCameraMonitor(const VirtualCameraMonitor&) = delete;
    VirtualCameraMonitor& operator=(const VirtualCameraMonitor&) = delete;

    // Polls at once and then every second; every result goes to onChange on
    // the main thread, changed or not. Ignored while already started.
    void start(ChangeHandler onChange);

    // Ends the polling. After it returns, onChange is not called again, also
    // not for a poll under way at this moment. Never waits for that poll.
    void stop();

    bool isStarted() const { return timer_ != nullptr; }

private:
    std::unique_ptr<dispatch::SerialQueue> queue_;
    const std::shared_ptr<ExtensionSinkConnector> connector_;
    std::shared_ptr<dispatch::TimerSource> timer_;
    Uuid generation_;
};

} // namespace orvello
