#pragma once

#include "capture/CaptureDevice.h"
#include "capture/CaptureDeviceConnection.h"
#include "cmio/PropertyAddress.h"
#include "foundation/Mutex.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvello::capture {

// A camera some program publishes through the camera device service.
struct PublishedCamera {
    cmio::ObjectID device = cmio::kObjectUnknown;
    // The device's output stream (the one applications read).
    cmio::ObjectID outputStream = cmio::kObjectUnknown;
    // The device UID, exactly as the service reports it.
    std::string uid;
    std::string localizedName;
    // The V4L2 loopback node through which the provider republishes the
    // device ('v4ln'), empty when there is none.
    std::string loopbackDevicePath;
};

// Every published device that has an output stream, in the service's order
// (providers by socket name, then the order their devices were added).
// Devices whose properties cannot be read (the provider went away meanwhile,
// or does not answer) are left out.
//
// Thread-safe; waits for the providers (bounded by the service's time-outs).
std::vector<PublishedCamera> listPublishedCameras();

// The published camera with this UID now, if any (exact comparison).
std::optional<PublishedCamera> findPublishedCamera(const std::string& uid);

// Opens a published camera: looks its UID up again, so a provider that was
// restarted meanwhile is found under its new object ids.
//
// Immutable; thread-safe.
class PublishedDeviceBackend final : public CaptureDeviceBackend {
public:
    PublishedDeviceBackend(std::string uid, std::string localizedName);

    Result<std::unique_ptr<CaptureDeviceConnection>> open() const override;

private:
    std::string uid_;
    std::string localizedName_;
};

// Reads a published camera's output stream: the service delivers each
// sample buffer the provider sends into the stream's buffer queue, and the
// connection hands it on as it came — the pixel buffer is the provider's
// shared memory, mapped read-only, never copied.
//
// Created and started on the session's thread; frames are handed on from
// the service's delivery thread; a watch thread of the connection's own
// notices when the device disappears (the providing process ended) and
// ends the stream.
class PublishedDeviceConnection final : public CaptureDeviceConnection {
public:
    PublishedDeviceConnection(PublishedCamera camera);
    ~PublishedDeviceConnection() override;

    Result<void> start(Callbacks callbacks) override;
    void stop() override;

    // How often the watch thread checks that the device is still there.
    static constexpr int kWatchIntervalMilliseconds = 250;

private:
    struct Delivery;
    void watch();

    PublishedCamera camera_;
    std::shared_ptr<Delivery> delivery_;
    Mutex watchLock_;
    ConditionVariable watchWakeUp_;
    bool isWatching_ GUARDED_BY(watchLock_) = false;
    std::thread watchThread_;
    bool isStarted_ = false;
};

} // namespace orvello::capture
