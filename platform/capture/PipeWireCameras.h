#pragma once

#include "capture/CaptureDevice.h"
#include "capture/CaptureDeviceConnection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvello::capture {

// The properties of a PipeWire object, as its registry global announces
// them.
using PipeWireProperties = std::map<std::string, std::string>;

// One node of the PipeWire graph: its registry id (valid while the node
// exists, and reused afterwards) and its properties.
struct PipeWireNode {
    std::uint32_t id = 0;
    PipeWireProperties properties;
};

// A node that is a camera: a Video/Source node with the camera role, as
// WirePlumber makes one for every V4L2 and libcamera camera, and as other
// programs publish theirs.
struct PipeWireCameraNode {
    std::uint32_t id = 0;
    // Stable for the same camera, unlike the registry id; see
    // derivePipeWireUniqueId.
    std::string uniqueID;
    std::string localizedName;
    // node.name, which capture streams name as their target.
    std::string nodeName;
    // api.v4l2.path: the V4L2 node behind it, empty for other cameras.
    std::string v4l2Path;
    // api.libcamera.path, empty for other cameras.
    std::string libcameraPath;
};

// Whether the node is a camera we may list: media.class "Video/Source" and
// media.role "Camera", not Orvello Camera's own node (node.name
// "orvello-camera"), and not a node whose api.v4l2.path is one of
// excludedV4L2Paths (compared after resolving symbolic links), the loopback
// devices that republish published cameras, ours among them.
std::optional<PipeWireCameraNode>
pipeWireCameraFromNode(const PipeWireNode& node, const std::set<std::string>& excludedV4L2Paths);

// The unique id of a PipeWire camera, "pipewire:" and the first of:
//   libcamera:<api.libcamera.path>   the camera's id in libcamera (stable)
//   bus:<device.bus-path>            the port a V4L2 camera is plugged into
//   node:<node.name>                 WirePlumber names nodes after the
//                                    device, other programs name theirs
//   path:<object.path>               the last resort
// sanitised to printable ASCII and cut to 200 characters. Never the registry
// id, which changes whenever the node is made again.
std::string derivePipeWireUniqueId(const PipeWireProperties& properties);

// Resolves symbolic links; the path as it is when it cannot be resolved.
std::string canonicalDevicePath(const std::string& path);

// The PipeWire nodes present now.
//
// Thread-safe.
class PipeWireNodeSource {
public:
    virtual ~PipeWireNodeSource() = default;
    // Every node of the graph now; nothing when no PipeWire daemon answers.
    virtual std::vector<PipeWireNode> nodes() const = 0;

    // The session's daemon ($PIPEWIRE_REMOTE, $XDG_RUNTIME_DIR/pipewire-0):
    // each call connects, reads the registry and disconnects, bounded by a
    // time-out of two seconds.
    static std::shared_ptr<const PipeWireNodeSource> system();
};

// Watches the registry of the session's daemon for camera nodes coming and
// going. The handler gets every node of the graph whenever a node is added
// or removed, on the watcher's own thread; it must not block for long.
// Reconnects when the daemon comes back.
//
// Thread-safe. Destruction stops the thread; no handler runs after it
// returns.
class PipeWireNodeWatcher {
public:
    using Handler = std::function<void(const std::vector<PipeWireNode>&)>;
    virtual ~PipeWireNodeWatcher() = default;
    // Nothing without PipeWire in the build.
    static std::unique_ptr<PipeWireNodeWatcher> create(Handler handler);
};

// Opens a PipeWire camera node: finds it again by node.name when it is
// opened, so a node made again meanwhile (a new registry id) is found.
//
// Immutable; thread-safe.
class PipeWireDeviceBackend final : public CaptureDeviceBackend {
public:
    PipeWireDeviceBackend(std::string nodeName, std::string localizedName);

    Result<std::unique_ptr<CaptureDeviceConnection>> open() const override;

private:
    std::string nodeName_;
    std::string localizedName_;
};

// A V4L2 camera that WirePlumber also publishes as a PipeWire node: the
// direct V4L2 node is opened (no graph in between: lower latency, one copy
// less), and the PipeWire node when the V4L2 node is busy or refuses this
// user — another program may hold the camera through PipeWire, which shares
// it, or a sandbox may hide the device.
//
// Immutable; thread-safe.
class V4L2WithPipeWireFallbackBackend final : public CaptureDeviceBackend {
public:
    V4L2WithPipeWireFallbackBackend(std::shared_ptr<const CaptureDeviceBackend> v4l2,
                                    std::shared_ptr<const PipeWireNodeSource> pipewire,
                                    std::string devnode, std::string localizedName);

    Result<std::unique_ptr<CaptureDeviceConnection>> open() const override;

    // Whether a V4L2 error means the PipeWire node should be tried: busy, or
    // no permission.
    static bool fallsBackOn(int errorNumber);

private:
    std::shared_ptr<const CaptureDeviceBackend> v4l2_;
    std::shared_ptr<const PipeWireNodeSource> pipewire_;
    std::string devnode_;
    std::string localizedName_;
};

} // namespace orvello::capture
