#pragma once

#include "capture/CaptureDeviceDiscovery.h"
#include "capture/CaptureVideoDataOutput.h"
#include "capture/DeviceNotifications.h"
#include "foundation/Geometry.h"
#include "foundation/Mutex.h"
#include "media/SampleBuffer.h"
#include "pipeline/CameraAuthorization.h"
#include "pipeline/CameraPipelineControl.h"
#include "pipeline/CameraPipelineDelegate.h"
#include "pipeline/CaptureControl.h"
#include "pipeline/SmoothFaceTracker.h"
#include "pipeline/VideoEffects.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvello {

namespace dispatch {
class SerialQueue;
} // namespace dispatch
namespace cmio {
class HardwareCalls;
} // namespace cmio
class FrameRenderer;
class SinkLink;

// Owns the physical camera and the per-frame path: every camera frame is
// analysed for faces, framed by the tracker, given its effects, cropped and
// scaled to 1920 x 1080, handed to the virtual camera's sink and delivered as
// a preview to the delegate. It composes three units: the capture control
// (session queue), the frame renderer and the sink link (both on the video
// processing queue); the preview hand-off to the delegate is its own.
//
// Created on the main thread. Capture control (start, stop, switch,
// permission) runs on the serial session queue; frames and every use of the
// sink connector run on the serial video processing queue; the session queue
// hands work to the video queue synchronously, never the reverse. The scalar
// settings are atomics and the effects record is guarded by effectsLock, so
// the model may set them from the main thread at any time.
class CameraPipeline final : public CameraPipelineControl,
                             public capture::CaptureVideoDataOutputSampleBufferDelegate,
                             public std::enable_shared_from_this<CameraPipeline>,
                             private CaptureControl::Client {
public:
    // What the pipeline is built on. The defaults are the real platform; tests
    // replace the camera device service and the capture devices.
    struct Environment {
        // The camera device service the sink connector talks to.
        std::shared_ptr<cmio::HardwareCalls> cameraDevices;
        // The folder holding the face and segmentation models.
        std::filesystem::path modelDirectory;
        // Where cameras are found: V4L2 nodes and published cameras.
        const capture::CaptureDeviceDiscovery* discovery = nullptr;
        // Camera permission.
        std::shared_ptr<CameraAuthorization> authorization;
        // Connect and disconnect notifications; nothing: none.
        std::function<std::unique_ptr<capture::DeviceNotifications>()> makeDeviceNotifications;
    };
    static Environment defaultEnvironment();

    static std::shared_ptr<CameraPipeline> create(Environment environment = defaultEnvironment());
    ~CameraPipeline() override;

    CameraPipeline(const CameraPipeline&) = delete;
    CameraPipeline& operator=(const CameraPipeline&) = delete;

    // CameraPipelineControl
    void startCapture() override;
    void stopCapture() override;
    void finishBeforeExit() override;
    void selectCamera(const QString& uniqueID) override;
    void devicesChanged() override;
    void setZoomFactor(double zoomFactor) override;
    void setFaceTrackingEnabled(bool isEnabled) override;
    void setSmoothingFactor(double smoothingFactor) override;
    void setHeadPosition(HeadPosition headPosition) override;
    void setCurrentEffects(const VideoEffects& effects) override;
    std::optional<QString> selectedDeviceID() const override;
    void setDelegate(std::weak_ptr<CameraPipelineDelegate> delegate) override;

    // The usable cameras, without this system's own virtual camera. Runs on
    // the calling thread.
    std::vector<VideoDeviceInfo> discoverCameras() const;

    // One camera frame, on the video processing queue (the capture output's
    // callback).
    void processFrame(const media::SampleBuffer& sampleBuffer);

    // capture::CaptureVideoDataOutputSampleBufferDelegate
    void captureOutputDidOutputSampleBuffer(capture::CaptureVideoDataOutput& output,
                                            const media::SampleBufferRef& sampleBuffer) override;

    // Test hooks: not for the application.
    // The queues, to run a test's steps on them or wait for them.
    dispatch::SerialQueue& sessionQueueForTesting() { return *sessionQueue_; }
    dispatch::SerialQueue& videoProcessingQueueForTesting() { return *videoProcessingQueue_; }
    // Opens the frame path as a successful start does, without a camera
    // (on the video queue).
    void beginAcceptingFramesForTesting() { openFramePath(); }
    SmoothFaceTracker& faceTrackerForTesting();
    // The sink link's counters and connection; read on the video queue.
    std::int64_t reconnectFrameCounterForTesting() const;
    std::int64_t failedSendCounterForTesting() const;
    bool isSinkConnectedForTesting() const;
    // The capture state; read on the session queue.
    CaptureControl::State captureStateForTesting() const { return captureControl_->state(); }

private:
    explicit CameraPipeline(Environment environment);
    void registerForDeviceNotifications();

    // CaptureControl::Client
    void reportStatus(const QString& message) override;
    void reportCameraSwitchFailed(const QString& message) override;
    void reportCaptureActive(bool isActive) override;
    void reportCameras(std::vector<VideoDeviceInfo> cameras) override;
    void openFramePath() override;
    void closeFramePath() override;

    std::shared_ptr<CameraPipelineDelegate> delegate() const;

    Environment environment_;

    std::shared_ptr<dispatch::SerialQueue> sessionQueue_;
    std::shared_ptr<dispatch::SerialQueue> videoProcessingQueue_;
    // Session queue.
    std::unique_ptr<CaptureControl> captureControl_;
    std::unique_ptr<capture::DeviceNotifications> deviceNotifications_;
    std::uint64_t deviceObserver_ = 0;

    // Video processing queue. Frames are processed only while acceptsFrames_
    // is set: from before the session starts until after it stopped.
    bool acceptsFrames_ = false;
    std::unique_ptr<FrameRenderer> frameRenderer_;
    std::unique_ptr<SinkLink> sinkLink_;

    // Written by the model on the main thread, read per frame.
    std::atomic<double> zoomFactor_{1.6};
    std::atomic<bool> isFaceTrackingEnabled_{true};
    mutable Mutex effectsLock_;
    VideoEffects currentEffects_ GUARDED_BY(effectsLock_);

    mutable Mutex delegateLock_;
    std::weak_ptr<CameraPipelineDelegate> delegate_ GUARDED_BY(delegateLock_);
};

} // namespace orvello
