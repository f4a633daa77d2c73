#include "capture/UdevNodeEnumerator.h"
#include "capture/V4L2HotplugMonitor.h"
#include "capture/V4L2UniqueId.h"
#include "foundation/Log.h"

#include <cstring>
#include <libudev.h>

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "Udev");
    return logger;
}

// Events read per call at most, so a flood cannot starve the thread.
constexpr int kMaxEventsPerRead = 64;

class UdevHotplugMonitor final : public V4L2HotplugMonitor {
public:
    // Takes over one reference to each argument; the destructor releases them, the monitor before
    // its context.
    UdevHotplugMonitor(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor)
    {
    }
    ~UdevHotplugMonitor() override
    {
        udev_monitor_unref(monitor_);
        udev_unref(context_);
    }

    int fileDescriptor() const override { return udev_monitor_get_fd(monitor_); }

    std::vector<DeviceNotification> readEvents() override
    {
        std::vector<DeviceNotification> events;
        for (int i = 0; i < kMaxEventsPerRead; ++i) {
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (!device) {
                break;
            }
            const char* action = udev_device_get_action(device);
            const bool isAdd = action && std::strcmp(action, "add") == 0;
            const bool isRemove = action && std::strcmp(action, "remove") == 0;
            if (isAdd || isRemove) {
                const V4L2NodeInfo node = UdevNodeEnumerator::nodeInfo(device);
                // Output-only nodes too: a v4l2loopback node keeps udev's
                // first answer after a writer turned it into a camera, and
                // the discovery lists it then.
                const auto capabilities = node.properties.find("ID_V4L_CAPABILITIES");
                const bool isCapture =
                    capabilities == node.properties.end() ||
                    capabilities->second.find(":capture:") != std::string::npos ||
                    capabilities->second.find(":video_output:") != std::string::npos;
                if (isCapture && !node.devnode.empty() && node.sysname.rfind("video", 0) == 0) {
                    events.push_back({isAdd ? DeviceNotification::Event::Connected
                                            : DeviceNotification::Event::Disconnected,
                                      deriveV4L2UniqueId(node)});
                }
            }
            udev_device_unref(device);
        }
        return events;
    }

private:
    udev* context_;
    udev_monitor* monitor_;
};

} // namespace

std::unique_ptr<V4L2HotplugMonitor> V4L2HotplugMonitor::createUdevMonitor()
{
    udev* context = udev_new();
    if (!context) {
        log().error("udev_new failed; camera hot-plugging is not noticed");
        return nullptr;
    }
    // Events from "udev" arrive after its rules have run, so they carry properties such as the one
    // readEvents() looks up; "kernel" events would come before that.
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    // The filter has to be added before receiving is enabled, or it would not apply to the socket
    // from the start.
    if (!monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        log().error("The udev monitor cannot be had; camera hot-plugging is not noticed");
        if (monitor) {
            udev_monitor_unref(monitor);
        }
        udev_unref(context);
        return nullptr;
    }
    return std::make_unique<UdevHotplugMonitor>(context, monitor);
}

} // namespace orvello::capture
