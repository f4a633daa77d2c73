#pragma once

#include "shared/VirtualCameraDemand.h"

namespace orvello {

// Whether the physical camera should run: automatic capture must be on, and
// either a preview is wanted or some program reads the virtual camera.
struct CaptureDemand {
    bool isEnabled = true;
    bool previewRequested = false;
    VirtualCameraDemand virtualCamera = VirtualCameraDemand::unavailable;

    constexpr bool shouldCapture() const
    {
        return isEnabled && (previewRequested || virtualCamera == VirtualCameraDemand::streaming);
    }
};

} // namespace orvello
