#pragma once

#include "capture/V4L2HotplugMonitor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace orvello::capture {

// Tells when cameras are connected and disconnected: V4L2 nodes through the
// hot-plug monitor (udev), published cameras through the provider directory
// ($XDG_RUNTIME_DIR/camera-providers: sockets appearing and vanishing) and
// the provider connections of this process ending (a provider that was
// killed leaves its socket behind). For published cameras the list is read
// again on each such change and compared with the last one, so each camera
// is announced once, with its UID. PipeWire camera nodes through the
// registry of the session's daemon: each camera node that comes or goes is
// announced with the unique id the camera list gives it (see
// PipeWireCameras.h), except nodes of V4L2 cameras (their device node
// exists; udev announces them) and of loopback devices that republish a
// published camera.
//
// Observers run on the notification thread, one at a time, in order; they
// may call discovery (it runs on the calling thread) but should not block
// for long.
//
// Thread-safe. Destruction stops every source and joins the threads; no
// observer runs after it returns.
class DeviceNotifications {
public:
    using Observer = std::function<void(const DeviceNotification&)>;

    struct Options {
        // Nothing: V4L2 nodes are not watched.
        std::unique_ptr<V4L2HotplugMonitor> hotplug;
        bool watchesPublishedCameras = true;
        // Empty: $XDG_RUNTIME_DIR/camera-providers.
        std::filesystem::path providerDirectory;
        bool watchesPipeWireCameras = false;
    };

    // Reads the published cameras once (bounded by the service's
    // time-outs): changes from then on are announced.
    explicit DeviceNotifications(Options options);
    ~DeviceNotifications();
    DeviceNotifications(const DeviceNotifications&) = delete;
    DeviceNotifications& operator=(const DeviceNotifications&) = delete;

    // The machine's: the udev monitor, the camera device service and
    // PipeWire.
    static DeviceNotifications& systemDefault();

    // Returns a token for removeObserver(). After removeObserver() returns,
    // the observer is not running (unless it removes itself) and never runs
    // again.
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t token);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orvello::capture
