#pragma once

#include "capture/V4L2NodeEnumerator.h"

struct udev_device;

namespace orvello::capture {

// V4L2NodeEnumerator on libudev: the devices of the video4linux subsystem,
// with their udev properties, index attribute and USB port.
//
// Thread-safe: each call uses its own udev context.
class UdevNodeEnumerator final : public V4L2NodeEnumerator {
public:
    std::vector<V4L2NodeInfo> enumerate() const override;

    // What udev knows about one device (also used for monitor events).
    static V4L2NodeInfo nodeInfo(udev_device* device);
};

} // namespace orvello::capture
