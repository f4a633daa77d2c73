#include "capture/PipeWireCameras.h"

#include "foundation/Log.h"
#include "pipewire/PipeWireCameraNode.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "PipeWire");
    return logger;
}

constexpr std::size_t kMaxIdLength = 200;

std::string property(const PipeWireProperties& properties, const std::string& key)
{
    const auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

// Printable ASCII only: names come from other programs and must not bring
// control characters into lists, logs and settings.
std::string sanitised(const std::string& text, std::size_t limit)
{
    std::string result;
    for (const char c : text) {
        if (result.size() >= limit) {
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        result.push_back(byte >= 0x20 && byte < 0x7f ? c : '_');
    }
    return result;
}

// A name for people: any UTF-8, without control characters.
std::string displayName(const std::string& text)
{
    std::string result;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            result.push_back(c);
        }
    }
    return result.substr(0, 256);
}

std::optional<PipeWireCameraNode> findNodeForDevnode(const PipeWireNodeSource& source,
                                                     const std::string& devnode)
{
    const std::string wanted = canonicalDevicePath(devnode);
    for (const auto& node : source.nodes()) {
        auto camera = pipeWireCameraFromNode(node, {});
        if (camera && !camera->v4l2Path.empty() &&
            canonicalDevicePath(camera->v4l2Path) == wanted) {
            return camera;
        }
    }
    return std::nullopt;
}

// The V4L2 connection, and the PipeWire node's in its place when the V4L2
// node is busy at start. While the PipeWire node streams, the V4L2 node is
// closed: a device this process does not read is not held open (the driver
// could not be unloaded, a replugged camera would find it still taken).
class FallbackConnection final : public CaptureDeviceConnection {
public:
    FallbackConnection(std::unique_ptr<CaptureDeviceConnection> v4l2,
                       std::shared_ptr<const CaptureDeviceBackend> v4l2Backend,
                       std::shared_ptr<const PipeWireNodeSource> pipewire, std::string devnode,
                       std::string localizedName)
        : v4l2_(std::move(v4l2)), v4l2Backend_(std::move(v4l2Backend)),
          pipewire_(std::move(pipewire)), devnode_(std::move(devnode)),
          localizedName_(std::move(localizedName))
    {
    }
    ~FallbackConnection() override { stop(); }

    Result<void> start(Callbacks callbacks) override
    {
        if (pipewireConnection_) {
            return pipewireConnection_->start(std::move(callbacks));
        }
        Error failure;
        if (!v4l2_) {
            // Closed for the fallback the last time: the direct node first.
            auto reopened = v4l2Backend_->open();
            if (reopened) {
                v4l2_ = std::move(reopened).value();
            } else {
                failure = reopened.error();
            }
        }
        if (v4l2_) {
            auto started = v4l2_->start(callbacks);
            if (started) {
                return started;
            }
            failure = started.error();
        }
        if (!V4L2WithPipeWireFallbackBackend::fallsBackOn(failure.code)) {
            return failure;
        }
        const auto node = pipewire_ ? findNodeForDevnode(*pipewire_, devnode_) : std::nullopt;
        if (!node) {
            return failure;
        }
        log().info("%s is busy or refused (%s); capturing from its PipeWire node %s instead",
                   devnode_.c_str(), std::strerror(failure.code), node->nodeName.c_str());
        auto opened = PipeWireDeviceBackend(node->nodeName, localizedName_).open();
        if (!opened) {
            return failure;
        }
        auto fallbackStarted = (*opened)->start(std::move(callbacks));
        if (!fallbackStarted) {
            log().info("The PipeWire node %s did not stream either: %s", node->nodeName.c_str(),
                       fallbackStarted.error().message.c_str());
            return failure;
        }
        if (v4l2_) {
            v4l2_->stop();
            v4l2_.reset();
        }
        pipewireConnection_ = std::move(opened).value();
        return {};
    }

    void stop() override
    {
        if (pipewireConnection_) {
            pipewireConnection_->stop();
            // The next start tries the direct node first again.
            pipewireConnection_.reset();
        }
        if (v4l2_) {
            v4l2_->stop();
        }
    }

private:
    std::unique_ptr<CaptureDeviceConnection> v4l2_;
    std::shared_ptr<const CaptureDeviceBackend> v4l2Backend_;
    std::shared_ptr<const PipeWireNodeSource> pipewire_;
    std::string devnode_;
    std::string localizedName_;
    std::unique_ptr<CaptureDeviceConnection> pipewireConnection_;
};

} // namespace

std::string canonicalDevicePath(const std::string& path)
{
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    return error ? path : canonical.string();
}

std::string derivePipeWireUniqueId(const PipeWireProperties& properties)
{
    const std::pair<const char*, const char*> sources[] = {
        {"api.libcamera.path", "libcamera:"},
        {"device.bus-path", "bus:"},
        {"node.name", "node:"},
        {"object.path", "path:"},
    };
    for (const auto& [key, prefix] : sources) {
        const std::string value = property(properties, key);
        if (!value.empty()) {
            return "pipewire:" + sanitised(prefix + value, kMaxIdLength);
        }
    }
    return "pipewire:unnamed";
}

std::optional<PipeWireCameraNode>
pipeWireCameraFromNode(const PipeWireNode& node, const std::set<std::string>& excludedV4L2Paths)
{
    const auto& properties = node.properties;
    if (property(properties, "media.class") != "Video/Source" ||
        property(properties, "media.role") != "Camera") {
        return std::nullopt;
    }
    const std::string nodeName = property(properties, "node.name");
    if (nodeName.empty() || nodeName == pipewire::kNodeName) {
        return std::nullopt;
    }
    const std::string v4l2Path = property(properties, "api.v4l2.path");
    if (!v4l2Path.empty() && (excludedV4L2Paths.count(v4l2Path) != 0 ||
                              excludedV4L2Paths.count(canonicalDevicePath(v4l2Path)) != 0)) {
        return std::nullopt;
    }
    PipeWireCameraNode camera;
    camera.id = node.id;
    camera.uniqueID = derivePipeWireUniqueId(properties);
    camera.nodeName = nodeName;
    camera.v4l2Path = v4l2Path;
    camera.libcameraPath = property(properties, "api.libcamera.path");
    for (const char* key : {"node.description", "node.nick", "device.description"}) {
        camera.localizedName = displayName(property(properties, key));
        if (!camera.localizedName.empty()) {
            break;
        }
    }
    if (camera.localizedName.empty()) {
        camera.localizedName = displayName(nodeName);
    }
    return camera;
}

V4L2WithPipeWireFallbackBackend::V4L2WithPipeWireFallbackBackend(
    std::shared_ptr<const CaptureDeviceBackend> v4l2,
    std::shared_ptr<const PipeWireNodeSource> pipewire, std::string devnode,
    std::string localizedName)
    : v4l2_(std::move(v4l2)), pipewire_(std::move(pipewire)), devnode_(std::move(devnode)),
      localizedName_(std::move(localizedName))
{
}

bool V4L2WithPipeWireFallbackBackend::fallsBackOn(int errorNumber)
{
    return errorNumber == EBUSY || errorNumber == EACCES || errorNumber == EPERM;
}

Result<std::unique_ptr<CaptureDeviceConnection>> V4L2WithPipeWireFallbackBackend::open() const
{
    auto opened = v4l2_->open();
    if (opened) {
        return std::unique_ptr<CaptureDeviceConnection>(std::make_unique<FallbackConnection>(
            std::move(opened).value(), v4l2_, pipewire_, devnode_, localizedName_));
    }
    if (!fallsBackOn(opened.error().code) || !pipewire_) {
        return opened;
    }
    const auto node = findNodeForDevnode(*pipewire_, devnode_);
    if (!node) {
        return opened;
    }
    log().info("%s cannot be opened (%s); capturing from its PipeWire node %s instead",
               devnode_.c_str(), std::strerror(opened.error().code), node->nodeName.c_str());
    return PipeWireDeviceBackend(node->nodeName, localizedName_).open();
}

} // namespace orvello::capture
