#include "pipeline/CameraPipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace orvello {

namespace {

// Outside a sandbox the camera's device nodes are the permission: the
// application may use the camera when it can open one. Only when camera
// nodes exist and every one refuses for lack of rights is access denied.
// Published cameras need no permission.
class DeviceNodeAuthorization final : public CameraAuthorization {
public:
    CameraAuthorizationStatus status() const override
    {
        std::error_code error;
        bool sawNode = false;
        for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("video", 0) != 0) {
                continue;
            }
            sawNode = true;
            const int fd = ::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return CameraAuthorizationStatus::authorized;
            }
            if (errno != EACCES && errno != EPERM) {
                return CameraAuthorizationStatus::authorized; // busy or gone: not a permission matter
            }
        }
        return sawNode ? CameraAuthorizationStatus::denied : CameraAuthorizationStatus::authorized;
    }

    void requestAccess(std::function<void(bool)> completion) override
    {
        completion(status() == CameraAuthorizationStatus::authorized);
    }
};

} // namespace

std::shared_ptr<CameraAuthorization> CameraAuthorization::system()
{
    static const auto authorization = std::make_shared<DeviceNodeAuthorization>();
    return authorization;
}

} // namespace orvello
