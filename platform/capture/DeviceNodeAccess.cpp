#include "capture/DeviceNodeAccess.h"

#include "capture/PublishedCameras.h"
#include "capture/V4L2Camera.h"

#include <cerrno>

namespace orvello::capture {

DeviceNodeAccess::DeviceNodeAccess(const CaptureDeviceDiscovery::Sources& sources)
    : sources_(sources), answerQueue_(std::make_unique<dispatch::SerialQueue>("io.orvello.capture.access"))
{
}

DeviceNodeAccess::~DeviceNodeAccess() = default;

AuthorizationStatus DeviceNodeAccess::currentStatus()
{
    if (!sources_.v4l2 || !sources_.nodes) {
        return AuthorizationStatus::Authorized;
    }
    int refused = 0;
    for (const auto& node : sources_.nodes->enumerate()) {
        if (node.devnode.empty()) {
            continue;
        }
        int errorNumber = 0;
        if (V4L2Camera::open(sources_.v4l2, node.devnode, errorNumber) || errorNumber == ENODEV ||
            errorNumber == EBUSY) {
            // Opened (metadata nodes and busy cameras open as well: the
            // permission is there).
            return AuthorizationStatus::Authorized;
        }
        if (errorNumber == EACCES || errorNumber == EPERM) {
            ++refused;
        }
    }
    // Nodes that vanished or fail for other reasons say nothing about
    // permission; only refusals do.
    if (refused == 0) {
        return AuthorizationStatus::Authorized;
    }
    if (sources_.includesPublishedCameras && !listPublishedCameras().empty()) {
        return AuthorizationStatus::Authorized;
    }
    return AuthorizationStatus::Denied;
}

void DeviceNodeAccess::prompt(std::function<void(Answer)> completion)
{
    const AuthorizationStatus status = currentStatus();
    const Answer answer = status == AuthorizationStatus::Authorized ? Answer::Granted
                          : status == AuthorizationStatus::Restricted ? Answer::Unavailable
                                                                      : Answer::Refused;
    // Never inside the call: the caller may hold its own lock.
    answerQueue_->async([completion = std::move(completion), answer] { completion(answer); });
}

} // namespace orvello::capture
