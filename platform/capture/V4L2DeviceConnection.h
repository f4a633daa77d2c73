#pragma once

#include "capture/CaptureDevice.h"
#include "capture/CaptureDeviceConnection.h"
#include "capture/V4L2Camera.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace orvello::capture {

// Opens a V4L2 capture node for a device input.
//
// Immutable; thread-safe.
class V4L2DeviceBackend final : public CaptureDeviceBackend {
public:
    V4L2DeviceBackend(std::shared_ptr<V4L2Interface> v4l2, std::string devnode,
                      std::string localizedName);

    Result<std::unique_ptr<CaptureDeviceConnection>> open() const override;

private:
    std::shared_ptr<V4L2Interface> v4l2_;
    std::string devnode_;
    std::string localizedName_;
};

// A V4L2 camera streaming into BGRA sample buffers: chooses the capture
// format for the process's size preference, maps the driver's buffers and
// converts each frame on a capture thread of its own.
//
// A camera that goes away while streaming (the driver reports the device
// gone) is let go at once, by the capture thread: its buffers are unmapped
// and its descriptor closed before `ended` runs, so nothing holds the node
// and its driver can be unloaded. A later start() opens the node afresh and
// streams if the same camera (same card and bus) is there again; otherwise
// it fails with "is not connected". A camera that comes back at another
// node is a new device input's work.
//
// Created and started on the session's thread; the camera is then used only
// by the capture thread until stop() has joined it.
class V4L2DeviceConnection final : public CaptureDeviceConnection {
public:
    // Buffers the driver cycles through: one being filled, one being
    // converted, the rest to ride out a slow frame.
    static constexpr unsigned kBufferCount = 4;

    V4L2DeviceConnection(std::shared_ptr<V4L2Interface> v4l2, std::unique_ptr<V4L2Camera> camera,
                         std::string localizedName);
    ~V4L2DeviceConnection() override;

    Result<void> start(Callbacks callbacks) override;
    void stop() override;

    // The format the camera streams in; valid after a successful start.
    const V4L2ActiveFormat& activeFormat() const { return activeFormat_; }

private:
    Result<void> reopen();
    void run(Callbacks callbacks);

    std::shared_ptr<V4L2Interface> v4l2_;
    std::string devnode_;
    V4L2Capabilities capabilities_;
    // Null once the capture thread has let a lost camera go.
    std::unique_ptr<V4L2Camera> camera_;
    std::string localizedName_;
    V4L2ActiveFormat activeFormat_;
    int wakeFd_ = -1;
    std::atomic<bool> isStopping_{false};
    // Cleared by the capture thread when it ends by itself (camera gone).
    std::atomic<bool> isCapturing_{false};
    std::thread captureThread_;
};

} // namespace orvello::capture
