#include "capture/CaptureDevice.h"

#include "capture/CaptureDeviceConnection.h"
#include "capture/CaptureDeviceDiscovery.h"

namespace orvello::capture {

CaptureDevice::CaptureDevice(std::string uniqueID, std::string localizedName,
                             CaptureDeviceType deviceType,
                             std::shared_ptr<const CaptureDeviceBackend> backend)
    : uniqueID_(std::move(uniqueID)), localizedName_(std::move(localizedName)),
      deviceType_(deviceType), backend_(std::move(backend))
{
}

std::unique_ptr<CaptureDeviceConnection> CaptureDevice::open(std::string& errorDescription) const
{
    if (!backend_) {
        errorDescription = "The camera \u201c" + localizedName_ + "\u201d cannot be opened.";
        return nullptr;
    }
    return backend_->open(errorDescription);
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
