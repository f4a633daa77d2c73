#pragma once

#include "capture/CaptureDeviceDiscovery.h"
#include "capture/CaptureDeviceInput.h"
#include "capture/CaptureSession.h"
#include "capture/CaptureVideoDataOutput.h"
#include "capture/DeviceNotifications.h"
#include "foundation/Geometry.h"
#include "media/PixelBuffer.h"
#include "media/PixelBufferPool.h"
#include "media/SampleBuffer.h"
#include "pipeline/CameraPipelineControl.h"
#include "pipeline/CameraPipelineDelegate.h"
#include "pipeline/SmoothFaceTracker.h"
#include "pipeline/VideoEffects.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvello {

namespace dispatch {
class SerialQueue;
class TimerSource;
} // namespace dispatch
namespace imaging {
class RenderContext;
}
namespace vision {
class SequenceRequestHandler;
}
class CameraDeviceInterface;
class ExtensionSinkConnector;

// Camera permission for video. Linux knows no per-application prompt outside
// a sandbox; the desktop camera portal can answer here later.
enum class CameraAuthorizationStatus {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3
};

// Thread-safe. requestAccess() answers once, on any thread.
class CameraAuthorization {
public:
    virtual ~CameraAuthorization() = default;
    virtual CameraAuthorizationStatus status() const = 0;
    virtual void requestAccess(std::function<void(bool isGranted)> completion) = 0;

    // The machine's: authorised when a camera can be opened.
    static std::shared_ptr<CameraAuthorization> system();
};
class VideoEffectsRenderer;

// Owns the physical camera and the per-frame path: every camera frame is
// analysed for faces, framed by the tracker, given its effects, cropped and
// scaled to 1920 x 1080, handed to the virtual camera's sink and delivered as
// a preview to the delegate.
//
// Created on the main thread. Capture control (start, stop, switch,
// permission) runs on the serial session queue; frames and every use of the
// sink connector run on the serial video processing queue; the session queue
// hands work to the video queue synchronously, never the reverse. The scalar
// settings are atomics and the effects record is guarded by effectsLock, so
// the model may set them from the main thread at any time.
class CameraPipeline final : public CameraPipelineControl,
                             public capture::CaptureVideoDataOutputSampleBufferDelegate,
                             public std::enable_shared_from_this<CameraPipeline> {
public:
    // What the pipeline is built on. The defaults are the real platform; tests
    // replace the camera device service and the capture devices.
    struct Environment {
        // The camera device service the sink connector talks to.
        std::shared_ptr<CameraDeviceInterface> cameraDevices;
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

    SmoothFaceTracker& faceTracker() { return faceTracker_; }
    dispatch::SerialQueue& sessionQueue() { return *sessionQueue_; }
    dispatch::SerialQueue& videoProcessingQueue() { return *videoProcessingQueue_; }

    // The frame path's counters; read on the video queue (tests).
    std::int64_t reconnectFrameCounter() const { return reconnectFrameCounter_; }
    std::int64_t failedSendCounter() const { return failedSendCounter_; }
    ExtensionSinkConnector& sinkConnector() { return *sinkConnector_; }

    // Opens the frame path as a successful start does, without a camera
    // (video queue; tests of the frame path).
    void beginAcceptingFrames();

private:
    explicit CameraPipeline(Environment environment);
    void registerForDeviceNotifications();

    // Session queue.
    void handleStartRequest();
    void startSession();
    bool configureSession();
    void stopSession();
    void switchCamera(const QString& uniqueID);
    void setSelectedDeviceID(std::optional<QString> uniqueID);
    void reportStatus(const QString& message);
    void reportCaptureActive(bool isActive);
    // The camera watch: while the session runs, notices a camera that
    // stopped delivering frames (gone, or its process stopped), reports the
    // capture inactive with "No usable camera available.", opens a camera
    // again once one is there, and reports it running when frames flow.
    void startCameraWatch();
    void stopCameraWatch();
    void watchCamera();

    std::shared_ptr<CameraPipelineDelegate> delegate() const;

    Environment environment_;

    // Session queue.
    std::unique_ptr<capture::CaptureSession> captureSession_;
    capture::CaptureVideoDataOutputRef videoOutput_;
    capture::CaptureDeviceInputRef currentInput_;
    bool captureRequested_ = false;
    // Stops so far; an answer to a prompt opened before the latest stop is
    // ignored, even when capture was requested again meanwhile.
    std::uint64_t stopCount_ = 0;
    std::shared_ptr<dispatch::SerialQueue> sessionQueue_;
    std::shared_ptr<dispatch::SerialQueue> videoProcessingQueue_;
    std::unique_ptr<capture::DeviceNotifications> deviceNotifications_;
    std::uint64_t deviceObserver_ = 0;
    std::unique_ptr<dispatch::TimerSource> cameraWatch_;
    bool isCameraLost_ = false;
    std::int64_t lastReopenAt_ = 0; // host clock, nanoseconds

    // Host time (ns) at which the last camera frame began or ended its
    // processing, and whether one is being processed; written by the capture
    // output's callback, read by the camera watch.
    std::atomic<std::int64_t> lastFrameAt_{0};
    std::atomic<bool> isFrameInProgress_{false};

    // Video processing queue.
    std::unique_ptr<imaging::RenderContext> ciContext_;
    SmoothFaceTracker faceTracker_;
    std::unique_ptr<vision::SequenceRequestHandler> sequenceHandler_;
    std::optional<Rect> lastFaceBox_;
    // The person mask is made on every second frame and serves the frame in
    // between; none is reused after blur was switched on, a new capture, a
    // new frame size or a failed segmentation.
    int maskAge_ = 0;
    bool hasReusableMask_ = false;
    std::pair<int, int> maskFrameSize_{0, 0};
    bool acceptsFrames_ = false;
    std::unique_ptr<VideoEffectsRenderer> effectsRenderer_;
    std::unique_ptr<ExtensionSinkConnector> sinkConnector_;
    std::int64_t reconnectFrameCounter_ = 0;
    std::int64_t failedSendCounter_ = 0;
    media::PixelBufferPoolRef bufferPool_;

    // Written by the model on the main thread, read per frame.
    std::atomic<double> zoomFactor_{1.6};
    std::atomic<bool> isFaceTrackingEnabled_{true};
    mutable std::mutex effectsLock_;
    VideoEffects currentEffects_; // guarded by effectsLock_

    mutable std::mutex selectedDeviceLock_;
    std::optional<QString> selectedDeviceID_; // guarded by selectedDeviceLock_

    mutable std::mutex delegateLock_;
    std::weak_ptr<CameraPipelineDelegate> delegate_; // guarded by delegateLock_
};

} // namespace orvello
