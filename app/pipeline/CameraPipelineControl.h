#pragma once

#include "pipeline/HeadPosition.h"
#include "pipeline/VideoEffects.h"

#include <QString>
#include <memory>
#include <optional>

namespace orvello {

class CameraPipelineDelegate;

// The operations through which the application model steers the camera
// pipeline. CameraPipeline is the real one; tests of the model use a
// recording double.
//
// Called from the main thread. Every operation returns at once; the work
// happens on the pipeline's own queues. Settings take effect from the next
// processed frame.
class CameraPipelineControl {
public:
    virtual ~CameraPipelineControl() = default;

    virtual void startCapture() = 0;
    virtual void stopCapture() = 0;
    // Called once, on the main thread, when the application ends, after
    // stopCapture: returns when every request queued so far has run, so the
    // camera is stopped, no frame is being processed and no queue of the
    // pipeline holds it. Its work thus ends before the process tears down
    // the libraries' thread-local state, and the pipeline is destroyed on
    // the main thread. Camera notifications are no longer followed.
    virtual void finishBeforeExit() {}
    virtual void selectCamera(const QString& uniqueID) = 0;
    // Rediscovers the cameras now and posts the list to the delegate's
    // didUpdateCameras on the main queue.
    virtual void devicesChanged() = 0;

    virtual void setZoomFactor(double zoomFactor) = 0;
    virtual void setFaceTrackingEnabled(bool isEnabled) = 0;
    // The face tracker's settings.
    virtual void setSmoothingFactor(double smoothingFactor) = 0;
    virtual void setHeadPosition(HeadPosition headPosition) = 0;
    // Replaces the effects in force as a whole, under the pipeline's
    // effects lock.
    virtual void setCurrentEffects(const VideoEffects& effects) = 0;

    // The camera the pipeline uses or will use; synchronised with the
    // session queue's writes.
    virtual std::optional<QString> selectedDeviceID() const = 0;

    // Held weakly.
    virtual void setDelegate(std::weak_ptr<CameraPipelineDelegate> delegate) = 0;
};

} // namespace orvello
