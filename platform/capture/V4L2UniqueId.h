#pragma once

#include "capture/CaptureDevice.h"
#include "capture/V4L2NodeInfo.h"

#include <string>

namespace orvello::capture {

// The unique id of a V4L2 camera, derived from udev properties so that it
// stays the same across reboots (the /dev/videoN number does not) and when
// the camera is plugged into the same port again:
//
//     v4l2:<model>[:<serial>]@<path>#<index>
//
//   model   ID_VENDOR_ID:ID_MODEL_ID in lower-case hexadecimal ("046d:0825");
//           without both, ID_MODEL, else "unknown"
//   serial  ID_SERIAL_SHORT, when the device has one
//   path    ID_PATH, the bus topology down to the USB interface
//           ("pci-0000:00:14.0-usb-0:1:1.0"): it tells two identical
//           cameras without serial numbers apart. Without ID_PATH,
//           "@<path>" is left out; without ID_PATH and serial, the node name
//           stands in ("@node-video0"), which is stable only until the
//           next boot
//   index   the node's index attribute: a camera creates a capture node and
//           a metadata node, and the capture node is not always the first
//
// Every component is sanitised to [A-Za-z0-9._-] (":" allowed in the path)
// and cut to 64 characters, so an id never holds '@', '#' or white space
// from the device. A different camera model plugged into the same port gets
// a different id, so a stored selection does not silently move to it.
std::string deriveV4L2UniqueId(const V4L2NodeInfo& node);

// Built-in when the USB port is marked fixed (firmware says the camera is
// wired inside the machine) or the camera is not a USB device at all (PCI or
// platform cameras); external otherwise. Virtual cameras of other programs
// (v4l2loopback and friends) count as external, as they do on other systems.
CaptureDeviceType deriveV4L2DeviceType(const V4L2NodeInfo& node, const std::string& driver);

} // namespace orvello::capture
