#include "pipeline/CameraAuthorization.h"

#include "capture/CaptureAuthorization.h"
#include "capture/DeviceNodeAccess.h"
#include "shared/CommonConfig.h"

namespace orvello {

namespace {

// The capture stand-in's authorisation: on a plain desktop the camera's
// device nodes decide; in a sandbox the desktop's permission service will.
// Our own virtual camera is never proof of access: the pipeline does not
// capture from it.
class CaptureStandInAuthorization final : public CameraAuthorization {
public:
    CaptureStandInAuthorization()
        : authorization_(std::make_shared<capture::DeviceNodeAccess>(
              capture::CaptureDeviceDiscovery::systemDefault().sources(),
              std::vector<std::string>{CommonConfig::deviceUUID().toString()},
              capture::CaptureDeviceDiscovery::systemDefault().pipeWireSource()))
    {
    }

    CameraAuthorizationStatus status() const override
    {
        return CameraAuthorizationStatus(int(authorization_.status(capture::MediaType::Video)));
    }

    void requestAccess(std::function<void(bool)> completion) override
    {
        authorization_.requestAccess(capture::MediaType::Video, std::move(completion));
    }

private:
    capture::CaptureAuthorization authorization_;
};

} // namespace

std::shared_ptr<CameraAuthorization> CameraAuthorization::system()
{
    static const auto authorization = std::make_shared<CaptureStandInAuthorization>();
    return authorization;
}

} // namespace orvello
