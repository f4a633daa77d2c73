#include "pipeline/CameraPipeline.h"

#include "capture/CaptureAuthorization.h"

namespace orvello {

namespace {

// The capture stand-in's authorisation: on a plain desktop the camera's
// device nodes decide; in a sandbox the desktop's permission service will.
class CaptureStandInAuthorization final : public CameraAuthorization {
public:
    CameraAuthorizationStatus status() const override
    {
        return CameraAuthorizationStatus(int(capture::CaptureAuthorization::systemDefault().status(capture::MediaType::Video)));
    }

    void requestAccess(std::function<void(bool)> completion) override
    {
        capture::CaptureAuthorization::systemDefault().requestAccess(capture::MediaType::Video, std::move(completion));
    }
};

} // namespace

std::shared_ptr<CameraAuthorization> CameraAuthorization::system()
{
    static const auto authorization = std::make_shared<CaptureStandInAuthorization>();
    return authorization;
}

} // namespace orvello
