#pragma once

#include "capture/CaptureDevice.h"
#include "capture/PipeWireCameras.h"
#include "capture/V4L2Interface.h"
#include "capture/V4L2NodeEnumerator.h"

#include <memory>
#include <string_view>
#include <vector>

namespace orvello::capture {

// Finds the cameras of the machine. Three sources:
//
//  - V4L2 capture nodes found through udev (video4linux nodes that can
//    capture video; metadata nodes are left out), built-in or external;
//  - PipeWire camera nodes (Video/Source, role Camera: libcamera cameras,
//    other programs' cameras), built-in (libcamera) or external. A node of
//    a V4L2 camera listed above is that camera: not listed again, it is
//    the V4L2 camera's fallback path (see PipeWireCameras.h);
//  - cameras that programs publish through the camera device service
//    (virtual), our own virtual camera among them.
//
// The two ways of asking map onto them like this:
//
//  - discoverySession(types, ...): the devices of the given types, V4L2
//    cameras first, then PipeWire cameras, then published ones, each in its
//    source's order. A session for built-in and external cameras therefore
//    sees the V4L2 and PipeWire cameras;
//  - devicesWithMediaType(Video), the older enumeration: every camera of
//    the three sources, in that order.
//
// A camera's uniqueID is the same in both lists. Nothing is filtered out:
// leaving our own virtual camera out of a camera list is the caller's rule.
//
// Immutable; thread-safe. Every call looks at the machine afresh (udev,
// opening each node once, asking the camera device service), so it may
// take a moment; call it off the main thread where that matters.
class CaptureDeviceDiscovery {
public:
    struct Sources {
        std::shared_ptr<V4L2Interface> v4l2;
        std::shared_ptr<const V4L2NodeEnumerator> nodes;
        // Whether the camera device service is asked too.
        bool includesPublishedCameras = true;
    };

    // pipewire: the PipeWire graph's nodes; nothing: PipeWire is not asked.
    explicit CaptureDeviceDiscovery(Sources sources,
                                    std::shared_ptr<const PipeWireNodeSource> pipewire = nullptr);

    // The machine's: the kernel's V4L2, udev, PipeWire, the camera device
    // service.
    static const CaptureDeviceDiscovery& systemDefault();

    // The V4L2 cameras, by node number.
    std::vector<CaptureDeviceRef> v4l2Devices() const;
    // The PipeWire cameras, by registry id: neither Orvello Camera's own
    // node, nor the node of a V4L2 camera that udev lists, nor the node of a
    // loopback device that republishes a published camera.
    std::vector<CaptureDeviceRef> pipeWireDevices() const;
    // The published cameras, in the service's order.
    std::vector<CaptureDeviceRef> publishedDevices() const;

    // The devices a discovery session for these types, media type and
    // position finds.
    std::vector<CaptureDeviceRef>
    discoverySession(const std::vector<CaptureDeviceType>& deviceTypes, MediaType mediaType,
                     CaptureDevicePosition position) const;

    // Every device of the media type (older enumeration).
    std::vector<CaptureDeviceRef> devicesWithMediaType(MediaType mediaType) const;

    // The device with this unique id now (exact comparison), or nothing.
    CaptureDeviceRef deviceWithUniqueID(std::string_view uniqueID) const;

    const Sources& sources() const { return sources_; }
    const std::shared_ptr<const PipeWireNodeSource>& pipeWireSource() const { return pipewire_; }

private:
    Sources sources_;
    std::shared_ptr<const PipeWireNodeSource> pipewire_;
};

} // namespace orvello::capture
