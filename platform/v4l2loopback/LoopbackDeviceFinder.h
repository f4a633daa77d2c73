#pragma once

#include "v4l2loopback/LoopbackSystem.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvello::v4l2loopback {

// Where the kernel lists its V4L2 nodes: one directory per node ("video3"),
// each with a "name" attribute holding the card label.
inline constexpr std::string_view kVideo4LinuxClassDirectory = "/sys/class/video4linux";

// The card label that marks Orvello's v4l2loopback device.
inline constexpr std::string_view kLoopbackCardLabel = "Orvello Camera";

// The device node ("/dev/video3") of the V4L2 device whose card label is the
// given one, or nothing. With several, the lowest node number wins, so the
// answer does not depend on the order the kernel lists them in. Reentrant.
std::optional<std::string> findLoopbackDevice(LoopbackSystem& system,
                                              std::string_view cardLabel = kLoopbackCardLabel);

} // namespace orvello::v4l2loopback
