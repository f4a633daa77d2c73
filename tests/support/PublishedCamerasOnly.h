#pragma once

#include "capture/CaptureDeviceDiscovery.h"
#include "capture/DeviceNotifications.h"
#include "pipeline/CameraPipeline.h"

#include <functional>
#include <memory>

namespace orvello::testing {

// Camera permission that is always given: the cameras of these tests are
// published by test processes of the same user, which need no permission.
class GrantedCameraAccess final : public CameraAuthorization {
public:
    CameraAuthorizationStatus status() const override
    {
        return CameraAuthorizationStatus::authorized;
    }
    void requestAccess(std::function<void(bool)> completion) override { completion(true); }
};

// The cameras the camera device service publishes, and no V4L2 node: the
// machine's own webcams, whatever is plugged in, stay out of the test.
inline const capture::CaptureDeviceDiscovery& publishedCameraDiscovery()
{
    static const capture::CaptureDeviceDiscovery discovery({nullptr, nullptr, true});
    return discovery;
}

// The pipeline's real platform with the cameras limited to published ones:
// discovery, permission and connect notifications alike.
inline CameraPipeline::Environment publishedCamerasOnly(CameraPipeline::Environment environment)
{
    environment.discovery = &publishedCameraDiscovery();
    environment.authorization = std::make_shared<GrantedCameraAccess>();
    environment.makeDeviceNotifications = [] {
        return std::make_unique<capture::DeviceNotifications>(
            capture::DeviceNotifications::Options{nullptr, true, {}});
    };
    return environment;
}

} // namespace orvello::testing
