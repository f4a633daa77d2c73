#include "capture/CaptureDeviceDiscovery.h"

#include "capture/PublishedCameras.h"
#include "capture/V4L2Camera.h"
#include "capture/V4L2DeviceConnection.h"
#include "capture/V4L2UniqueId.h"
#include "foundation/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace orvello::capture {

namespace {

const Logger& log()
{
    // Allocated and never deleted, so that logging still works while other static objects are
    // destroyed at exit.
    static const Logger& logger = *new Logger("io.orvello.capture", "Discovery");
    return logger;
}

// What udev's v4l_id says about a node, when it ran: ":capture:" for nodes
// that capture video (metadata nodes do not have it).
enum class UdevCaptureHint { Unknown, Capture, NotCapture };

// A missing property gives Unknown, which is not the same as NotCapture: v4l2Devices() still tries
// to open an Unknown node, but skips a NotCapture one unopened. A property that is present without
// ":capture:" gives NotCapture.
UdevCaptureHint captureHint(const V4L2NodeInfo& node)
{
    const auto it = node.properties.find("ID_V4L_CAPABILITIES");
    if (it == node.properties.end()) {
        return UdevCaptureHint::Unknown;
    }
    return it->second.find(":capture:") != std::string::npos ? UdevCaptureHint::Capture
                                                             : UdevCaptureHint::NotCapture;
}

// Resolves symbolic links, so that a link and the node it points to compare equal: a link to
// /dev/video4 and /dev/video4 itself both give /dev/video4. A path that cannot be resolved comes
// back unchanged instead of throwing.
std::string canonicalNodePath(const std::string& path)
{
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    return error ? path : canonical.string();
}

bool isPermissionError(int errorNumber)
{
    return errorNumber == EACCES || errorNumber == EPERM;
}

} // namespace

CaptureDeviceDiscovery::CaptureDeviceDiscovery(Sources sources,
                                               std::shared_ptr<const PipeWireNodeSource> pipewire)
    : sources_(std::move(sources)), pipewire_(std::move(pipewire))
{
}

const CaptureDeviceDiscovery& CaptureDeviceDiscovery::systemDefault()
{
    static const CaptureDeviceDiscovery instance(
        Sources{V4L2Interface::system(), V4L2NodeEnumerator::system(), true},
        PipeWireNodeSource::system());
    return instance;
}

std::vector<CaptureDeviceRef> CaptureDeviceDiscovery::v4l2Devices() const
{
    std::vector<CaptureDeviceRef> devices;
    if (!sources_.v4l2 || !sources_.nodes) {
        return devices;
    }
    // A loopback node through which a provider republishes one of its
    // cameras is that camera: it is listed once, as the published camera.
    std::set<std::string> bridgedNodes;
    if (sources_.includesPublishedCameras) {
        for (const auto& camera : listPublishedCameras()) {
            if (!camera.loopbackDevicePath.empty()) {
                bridgedNodes.insert(canonicalNodePath(camera.loopbackDevicePath));
            }
        }
    }
    std::set<std::string> seenIds;
    for (const V4L2NodeInfo& node : sources_.nodes->enumerate()) {
        if (node.devnode.empty() || captureHint(node) == UdevCaptureHint::NotCapture ||
            bridgedNodes.count(canonicalNodePath(node.devnode)) != 0) {
            continue;
        }
        std::string name;
        std::string driver;
        const auto camera = V4L2Camera::open(sources_.v4l2, node.devnode);
        const int errorNumber = camera ? 0 : camera.error().code;
        if (camera) {
            name = (*camera)->capabilities().card;
            driver = (*camera)->capabilities().driver;
        } else if (isPermissionError(errorNumber) &&
                   captureHint(node) == UdevCaptureHint::Capture) {
            // The camera is there but this user may not open it: list it
            // from what udev knows, so the refusal shows up where it is
            // opened, not as a missing camera.
            name = node.property("ID_V4L_PRODUCT");
        } else {
            if (errorNumber != ENODEV) {
                log().debug("%s left out: %s", node.devnode.c_str(), std::strerror(errorNumber));
            }
            continue;
        }
        if (name.empty()) {
            name = node.property("ID_V4L_PRODUCT");
        }
        if (name.empty()) {
            name = node.sysname;
        }
        std::string uniqueID = deriveV4L2UniqueId(node);
        if (!seenIds.insert(uniqueID).second) {
            log().error("%s has the same id as another camera (%s); left out", node.devnode.c_str(),
                        uniqueID.c_str());
            continue;
        }
        std::shared_ptr<const CaptureDeviceBackend> backend =
            std::make_shared<V4L2DeviceBackend>(sources_.v4l2, node.devnode, name);
        if (pipewire_) {
            backend = std::make_shared<V4L2WithPipeWireFallbackBackend>(
                std::move(backend), pipewire_, node.devnode, name);
        }
        devices.push_back(std::make_shared<CaptureDevice>(
            std::move(uniqueID), name, deriveV4L2DeviceType(node, driver), std::move(backend)));
    }
    return devices;
}

std::vector<CaptureDeviceRef> CaptureDeviceDiscovery::pipeWireDevices() const
{
    std::vector<CaptureDeviceRef> devices;
    if (!pipewire_) {
        return devices;
    }
    const auto nodes = pipewire_->nodes();
    if (nodes.empty()) {
        return devices;
    }
    // Left out: the loopback nodes of published cameras (they are those
    // cameras), and the V4L2 capture nodes udev lists (they are listed as
    // V4L2 cameras, with this node as their fallback).
    std::set<std::string> excluded;
    if (sources_.includesPublishedCameras) {
        for (const auto& camera : listPublishedCameras()) {
            if (!camera.loopbackDevicePath.empty()) {
                excluded.insert(canonicalNodePath(camera.loopbackDevicePath));
            }
        }
    }
    if (sources_.nodes && sources_.v4l2) {
        for (const V4L2NodeInfo& node : sources_.nodes->enumerate()) {
            if (!node.devnode.empty() && captureHint(node) != UdevCaptureHint::NotCapture) {
                excluded.insert(canonicalNodePath(node.devnode));
            }
        }
    }
    std::set<std::string> seenIds;
    for (const auto& node : nodes) {
        auto camera = pipeWireCameraFromNode(node, excluded);
        if (!camera) {
            continue;
        }
        if (!seenIds.insert(camera->uniqueID).second) {
            log().error("PipeWire node %u has the same id as another camera (%s); left out",
                        camera->id, camera->uniqueID.c_str());
            continue;
        }
        const auto type = camera->libcameraPath.empty() ? CaptureDeviceType::External
                                                        : CaptureDeviceType::BuiltInWideAngleCamera;
        devices.push_back(std::make_shared<CaptureDevice>(
            camera->uniqueID, camera->localizedName, type,
            std::make_shared<PipeWireDeviceBackend>(camera->nodeName, camera->localizedName)));
    }
    return devices;
}

std::vector<CaptureDeviceRef> CaptureDeviceDiscovery::publishedDevices() const
{
    std::vector<CaptureDeviceRef> devices;
    if (!sources_.includesPublishedCameras) {
        return devices;
    }
    for (auto& camera : listPublishedCameras()) {
        devices.push_back(std::make_shared<CaptureDevice>(
            camera.uid, camera.localizedName, CaptureDeviceType::Virtual,
            std::make_shared<PublishedDeviceBackend>(camera.uid, camera.localizedName)));
    }
    return devices;
}

std::vector<CaptureDeviceRef>
CaptureDeviceDiscovery::discoverySession(const std::vector<CaptureDeviceType>& deviceTypes,
                                         MediaType mediaType, CaptureDevicePosition position) const
{
    std::vector<CaptureDeviceRef> devices;
    if (mediaType != MediaType::Video || deviceTypes.empty()) {
        return devices;
    }
    const auto wanted = [&](const CaptureDeviceRef& device) {
        return std::find(deviceTypes.begin(), deviceTypes.end(), device->deviceType()) !=
                   deviceTypes.end() &&
               (position == CaptureDevicePosition::Unspecified || device->position() == position);
    };
    const bool wantsV4L2 =
        std::any_of(deviceTypes.begin(), deviceTypes.end(),
                    [](CaptureDeviceType type) { return type != CaptureDeviceType::Virtual; });
    const bool wantsPublished = std::find(deviceTypes.begin(), deviceTypes.end(),
                                          CaptureDeviceType::Virtual) != deviceTypes.end();
    if (wantsV4L2) {
        for (auto& device : v4l2Devices()) {
            if (wanted(device)) {
                devices.push_back(std::move(device));
            }
        }
        for (auto& device : pipeWireDevices()) {
            if (wanted(device)) {
                devices.push_back(std::move(device));
            }
        }
    }
    if (wantsPublished) {
        for (auto& device : publishedDevices()) {
            if (wanted(device)) {
                devices.push_back(std::move(device));
            }
        }
    }
    return devices;
}

std::vector<CaptureDeviceRef>
CaptureDeviceDiscovery::devicesWithMediaType(MediaType mediaType) const
{
    if (mediaType != MediaType::Video) {
        return {};
    }
    std::vector<CaptureDeviceRef> devices = v4l2Devices();
    for (auto& device : pipeWireDevices()) {
        devices.push_back(std::move(device));
    }
    for (auto& device : publishedDevices()) {
        devices.push_back(std::move(device));
    }
    return devices;
}

// Builds the full list on each call, with the cost that has, and returns the first match; V4L2
// cameras are searched before published ones.
CaptureDeviceRef CaptureDeviceDiscovery::deviceWithUniqueID(std::string_view uniqueID) const
{
    for (auto& device : devicesWithMediaType(MediaType::Video)) {
        if (device->uniqueID() == uniqueID) {
            return device;
        }
    }
    return nullptr;
}

} // namespace orvello::capture
