#pragma once

#include "capture/V4L2NodeInfo.h"

#include <memory>
#include <vector>

namespace orvello::capture {

// Lists the video4linux nodes of the machine.
//
// Thread-safe.
class V4L2NodeEnumerator {
public:
    virtual ~V4L2NodeEnumerator() = default;

    // Every video node (videoN) of the video4linux subsystem, ordered by
    // node number (video0, video1, ..., video10). Radio, VBI and sub-device
    // nodes are not cameras and are left out.
    virtual std::vector<V4L2NodeInfo> enumerate() const = 0;

    // The udev database through libudev. One instance for the process.
    static std::shared_ptr<V4L2NodeEnumerator> system();
};

// Orders nodes by the number at the end of their name ("video2" before
// "video10"); names without a number after those with one, by name.
void sortV4L2Nodes(std::vector<V4L2NodeInfo>& nodes);

} // namespace orvello::capture
