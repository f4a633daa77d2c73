#pragma once

#include <map>
#include <string>

namespace orvello::capture {

// What udev knows about one video4linux node.
struct V4L2NodeInfo {
    // "/dev/video0".
    std::string devnode;
    // "video0".
    std::string sysname;
    // The node's "index" attribute: which of the nodes a driver creates for
    // one device this is (0 for the first); -1 when the attribute is absent.
    int index = -1;
    // The USB port's "removable" attribute ("fixed", "removable",
    // "unknown"), empty when the device does not sit on a USB port.
    std::string portRemovable;
    // The udev properties: ID_PATH, ID_SERIAL, ID_VENDOR_ID, ID_MODEL_ID,
    // ID_V4L_CAPABILITIES, ID_V4L_PRODUCT, ...
    std::map<std::string, std::string> properties;

    std::string property(const std::string& key) const;
};

} // namespace orvello::capture
