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

// A V4L2 camera streaming into BGRA sample buffers: chooses the high-preset
// format, maps the driver's buffers and converts each frame on a capture
// thread of its own.
//
// Created and started on the session's thread; the camera is then used only
// by the capture thread until stop() has joined it.
class V4L2DeviceConnection final : public CaptureDeviceConnection {
public:
    // Buffers the driver cycles through: one being filled, one being
    // converted, the rest to ride out a slow frame.
    static constexpr unsigned kBufferCount = 4;

    V4L2DeviceConnection(std::unique_ptr<V4L2Camera> camera, std::string localizedName);
    ~V4L2DeviceConnection() override;

    Result<void> start(Callbacks callbacks) override;
    void stop() override;

    // The format the camera streams in; valid after a successful start.
    const V4L2ActiveFormat& activeFormat() const { return camera_->activeFormat(); }

private:
    void run(Callbacks callbacks);

    std::unique_ptr<V4L2Camera> camera_;
    std::string localizedName_;
    int wakeFd_ = -1;
    std::atomic<bool> isStopping_{false};
    // Cleared by the capture thread when it ends by itself (camera gone).
    std::atomic<bool> isCapturing_{false};
    std::thread captureThread_;
};

} // namespace orvello::capture
