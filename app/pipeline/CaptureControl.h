#pragma once

#include "capture/CaptureDeviceDiscovery.h"
#include "capture/CaptureDeviceInput.h"
#include "capture/CaptureSession.h"
#include "capture/CaptureVideoDataOutput.h"
#include "foundation/Mutex.h"
#include "foundation/ThreadChecks.h"
#include "pipeline/CameraAuthorization.h"
#include "pipeline/VideoDeviceInfo.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvello {

namespace dispatch {
class SerialQueue;
class TimerSource;
} // namespace dispatch

// The physical camera's side of the pipeline: the capture session with its
// camera input and video output, camera permission, start, stop, camera
// switching, and the camera watch that notices a camera that stopped
// delivering, lets go of it and opens the same camera again when it is back.
//
// Thread-bound to the pipeline's session queue, which owns its state;
// exceptions are named at each call. The pipeline that owns it also owns
// both queues and outlives every block that uses it: the blocks it posts
// hold the owner weakly (attach()).
class CaptureControl {
public:
    // The capture states. Changed only by setState(), which refuses (and
    // reports) a transition not in this list:
    //   idle               -> awaitingPermission, starting, idle
    //   awaitingPermission -> starting, idle
    //   starting           -> running, idle
    //   running            -> cameraLost, idle
    //   cameraLost         -> running, idle
    enum class State {
        // Capture is not wanted: construction, every stop, a refused or
        // unavailable permission, a failed start.
        idle,
        // Capture is wanted; the permission prompt is open.
        awaitingPermission,
        // Capture is wanted and allowed; the session is being configured.
        starting,
        // The session runs and its camera delivers frames.
        running,
        // The session should run, but its camera ended its stream or sent no
        // frame for a while; the watch opens the same camera again when it
        // is listed again. Another camera is opened only when the user
        // picks it.
        cameraLost,
    };

    // What the capture control tells its owner.
    class Client {
    public:
        // On the session queue.
        virtual void reportStatus(const QString& message) = 0;
        virtual void reportCaptureActive(bool isActive) = 0;
        // A switch to another camera failed; the camera the session had
        // goes on and selectedDeviceID() names it again. The message says
        // which camera could not be opened.
        virtual void reportCameraSwitchFailed(const QString& message) = 0;
        // On the session queue; the owner posts the list to the main queue.
        virtual void reportCameras(std::vector<VideoDeviceInfo> cameras) = 0;
        // Run on the video processing queue, synchronously from the session
        // queue: frames are accepted from before the session starts until
        // after it stopped.
        virtual void openFramePath() = 0;
        virtual void closeFramePath() = 0;

    protected:
        ~Client() = default;
    };

    // Created on the owner's thread, with the owner's queues (held weakly:
    // the owner destroys them) and its environment.
    CaptureControl(Client& client, const capture::CaptureDeviceDiscovery* discovery,
                   std::shared_ptr<CameraAuthorization> authorization,
                   const std::shared_ptr<dispatch::SerialQueue>& sessionQueue,
                   const std::shared_ptr<dispatch::SerialQueue>& videoProcessingQueue);
    ~CaptureControl();

    CaptureControl(const CaptureControl&) = delete;
    CaptureControl& operator=(const CaptureControl&) = delete;

    // Once, on the owner's thread, before any request: the owner that every
    // posted block holds weakly, and the receiver of the camera's frames.
    void attach(std::weak_ptr<const void> owner,
                std::weak_ptr<capture::CaptureVideoDataOutputSampleBufferDelegate> frameReceiver);

    // Session queue.
    void handleStartRequest();
    // Stops and reports "Camera stopped", even when nothing ran.
    void handleStopRequest();
    // Records the camera; while the session runs, switches to it.
    void handleSelectCamera(const QString& uniqueID);
    // A camera came or went: a camera that ended is let go, and a lost
    // camera that is listed again is opened again, at once.
    void handleDevicesChanged();
    State state() const { return state_; }

    // The owner's destructor: the camera watch ends before the owner drains
    // the session queue, and the session stops running after it did.
    void releaseCameraWatch();
    void stopRunning();

    // Any thread.
    // The usable cameras, without this system's own virtual camera.
    std::vector<VideoDeviceInfo> discoverCameras() const;
    // The camera in use or to be used; synchronised with the session
    // queue's writes.
    std::optional<QString> selectedDeviceID() const;

    // Video processing queue: a camera frame begins and ends its processing.
    void frameBegan();
    void frameEnded();

private:
    void setState(State state);
    void startSession();
    bool configureSession();
    void stopSession();
    void switchCamera(const QString& uniqueID);
    void setSelectedDeviceID(std::optional<QString> uniqueID);
    void answerPermission(bool isGranted, std::uint64_t stopsAtPrompt);
    // While the session runs, notices a camera that ended its stream or
    // stopped delivering frames (gone, or its process stopped), reports the
    // capture inactive with "No usable camera available.", lets go of a
    // camera that ended or is no longer listed, opens the same camera again
    // (by its unique identifier) once it is listed again, and reports it
    // running when frames flow.
    void startCameraWatch();
    void stopCameraWatch();
    void watchCamera();
    // The session keeps running without a camera input: the input is
    // removed and released, so nothing holds the camera while it is away.
    void releaseLostInput();
    // A fresh input for the camera in use, added to the running session.
    void reopenCamera(const QString& uniqueID);
    // Aborts, in builds with thread checks, unless called on the session queue.
    void assertOnSessionQueue(CallSite where = CallSite::current()) const;

    // A block for another queue that runs function(*this) only while the
    // owner exists.
    template <typename Function> auto weakly(Function function);

    Client& client_;
    const capture::CaptureDeviceDiscovery* const discovery_;
    const std::shared_ptr<CameraAuthorization> authorization_;
    const std::weak_ptr<dispatch::SerialQueue> sessionQueue_;
    const std::weak_ptr<dispatch::SerialQueue> videoProcessingQueue_;
    std::weak_ptr<const void> owner_;
    std::weak_ptr<capture::CaptureVideoDataOutputSampleBufferDelegate> frameReceiver_;

    // Session queue.
    std::unique_ptr<capture::CaptureSession> captureSession_;
    capture::CaptureVideoDataOutputRef videoOutput_;
    capture::CaptureDeviceInputRef currentInput_;
    State state_ = State::idle;
    // Stops so far; an answer to a prompt opened before the latest stop is
    // ignored, even when capture was requested again meanwhile.
    std::uint64_t stopCount_ = 0;
    std::unique_ptr<dispatch::TimerSource> cameraWatch_;
    std::int64_t lastReopenAt_ = 0; // host clock, nanoseconds

    // Host time (ns) at which the last camera frame began or ended its
    // processing, and whether one is being processed; written by the frame
    // callback, read by the camera watch.
    std::atomic<std::int64_t> lastFrameAt_{0};
    std::atomic<bool> isFrameInProgress_{false};

    mutable Mutex selectedDeviceLock_;
    std::optional<QString> selectedDeviceID_ GUARDED_BY(selectedDeviceLock_);
};

} // namespace orvello
