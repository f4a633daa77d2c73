/*
 * Pairs a camera's description with the backend that can open it, and forwards the work: opening
 * goes to that backend, the static lookups to the system's default discovery.
 */
#include "capture/CaptureDevice.h"

#include "capture/CaptureDeviceConnection.h"
#include "capture/CaptureDeviceDiscovery.h"

#include <cerrno>

namespace orvello::capture {

CaptureDevice::CaptureDevice(std::string uniqueID, std::string localizedName,
                             CaptureDeviceType deviceType,
                             std::shared_ptr<const CaptureDeviceBackend> backend)
    : uniqueID_(std::move(uniqueID)), localizedName_(std::move(localizedName)),
      deviceType_(deviceType), backend_(std::move(backend))
{
}

Result<std::unique_ptr<CaptureDeviceConnection>> CaptureDevice::open() const
{
    // A device built without a backend can still be described; opening it gives ENODEV with the
    // camera's name in the message, rather than a call through a null pointer.
    if (!backend_) {
        return Error{ENODEV, "The camera \u201c" + localizedName_ + "\u201d cannot be opened."};
    }
    return backend_->open();
}

CaptureDeviceRef CaptureDevice::deviceWithUniqueID(std::string_view uniqueID)
{
    return CaptureDeviceDiscovery::systemDefault().deviceWithUniqueID(uniqueID);
}

std::vector<CaptureDeviceRef> CaptureDevice::devicesWithMediaType(MediaType mediaType)
{
    return CaptureDeviceDiscovery::systemDefault().devicesWithMediaType(mediaType);
}

} // namespace orvello::capture
