#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvello::capture {

// A camera that came or went.
struct DeviceNotification {
    enum class Event { Connected, Disconnected };
    Event event = Event::Connected;
    // The camera's unique id, as the discovery lists it.
    std::string uniqueID;
};

// Camera nodes appearing and vanishing: the udev monitor on a real machine.
//
// Thread-bound: the notification thread reads it.
class V4L2HotplugMonitor {
public:
    virtual ~V4L2HotplugMonitor() = default;

    // Readable while events are waiting.
    virtual int fileDescriptor() const = 0;

    // The events waiting now (capture nodes only); never blocks.
    virtual std::vector<DeviceNotification> readEvents() = 0;

    // The udev monitor for the video4linux subsystem; nothing (with one log
    // line) where there is no udev to listen to.
    static std::unique_ptr<V4L2HotplugMonitor> createUdevMonitor();
};

} // namespace orvello::capture
