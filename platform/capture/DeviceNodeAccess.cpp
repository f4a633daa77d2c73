#include "capture/DeviceNodeAccess.h"

#include "capture/PipeWireCameras.h"
#include "capture/PublishedCameras.h"
#include "capture/V4L2Camera.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <strings.h>

namespace orvello::capture {

DeviceNodeAccess::DeviceNodeAccess(const CaptureDeviceDiscovery::Sources& sources,
                                   std::vector<std::string> ignoredCameraUids,
                                   std::shared_ptr<const PipeWireNodeSource> pipewire)
    : sources_(sources), ignoredCameraUids_(std::move(ignoredCameraUids)),
      pipewire_(std::move(pipewire)),
      answerQueue_(std::make_unique<dispatch::SerialQueue>("io.orvello.capture.access"))
{
}

DeviceNodeAccess::~DeviceNodeAccess() = default;

AuthorizationStatus DeviceNodeAccess::currentStatus()
{
    if (!sources_.v4l2 || !sources_.nodes) {
        return AuthorizationStatus::Authorized;
    }
    // The published cameras that could be captured from, and the loopback
    // nodes of those that could not.
    const auto isIgnored = [this](const PublishedCamera& camera) {
        return std::any_of(ignoredCameraUids_.begin(), ignoredCameraUids_.end(),
                           [&](const std::string& uid) {
                               return strcasecmp(uid.c_str(), camera.uid.c_str()) == 0;
                           });
    };
    bool hasCapturablePublishedCamera = false;
    std::vector<std::string> ignoredNodes;
    if (sources_.includesPublishedCameras) {
        for (const auto& camera : listPublishedCameras()) {
            if (!isIgnored(camera)) {
                hasCapturablePublishedCamera = true;
            } else if (!camera.loopbackDevicePath.empty()) {
                ignoredNodes.push_back(camera.loopbackDevicePath);
            }
        }
    }
    int refused = 0;
    for (const auto& node : sources_.nodes->enumerate()) {
        if (node.devnode.empty() || std::find(ignoredNodes.begin(), ignoredNodes.end(),
                                              node.devnode) != ignoredNodes.end()) {
            continue;
        }
        const auto camera = V4L2Camera::open(sources_.v4l2, node.devnode);
        const int errorNumber = camera ? 0 : camera.error().code;
        if (camera || errorNumber == ENODEV || errorNumber == EBUSY) {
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
    if (hasCapturablePublishedCamera) {
        return AuthorizationStatus::Authorized;
    }
    // A PipeWire camera node: the daemon opens the device for us (the node
    // of a refused V4L2 camera is exactly the path capture falls back to).
    // Orvello Camera's own node and the node of the loopback device that
    // republishes it do not count.
    if (pipewire_) {
        std::set<std::string> excluded;
        for (const auto& path : ignoredNodes) {
            excluded.insert(canonicalDevicePath(path));
        }
        for (const auto& node : pipewire_->nodes()) {
            if (pipeWireCameraFromNode(node, excluded)) {
                return AuthorizationStatus::Authorized;
            }
        }
    }
    return AuthorizationStatus::Denied;
}

void DeviceNodeAccess::prompt(std::function<void(Answer)> completion)
{
    // The nodes are probed on the calling thread, before prompt() returns; only the completion
    // runs later, on the answer queue.
    const AuthorizationStatus status = currentStatus();
    const Answer answer = status == AuthorizationStatus::Authorized   ? Answer::Granted
                          : status == AuthorizationStatus::Restricted ? Answer::Unavailable
                                                                      : Answer::Refused;
    // Never inside the call: the caller may hold its own lock.
    answerQueue_->async([completion = std::move(completion), answer] { completion(answer); });
}

} // namespace orvello::capture
