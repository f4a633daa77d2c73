#pragma once

#include "foundation/Geometry.h"
#include "pipeline/PreviewImage.h"
#include "pipeline/VideoDeviceInfo.h"

#include <QString>
#include <optional>
#include <vector>

namespace orvello {

// What the camera pipeline reports to the application model. The pipeline
// holds its delegate weakly.
class CameraPipelineDelegate {
public:
    virtual ~CameraPipelineDelegate() = default;

    // A processed output frame: its bitmap, the face box that drove the
    // framing (normalised, unmirrored camera coordinates) and the crop.
    // Called on the main thread.
    virtual void didOutputFrame(const PreviewImage& image, const std::optional<Rect>& faceBox,
                                const Rect& crop) = 0;

    // A status text, already localised. Called on the pipeline's queues; the
    // receiver moves to the main thread itself.
    virtual void didUpdateStatus(const QString& message) = 0;

    // The usable cameras. Called on the main thread.
    virtual void didUpdateCameras(const std::vector<VideoDeviceInfo>& cameras) = 0;

    // True after the session started running, false after every stop.
    // Called on the session queue; the receiver moves to the main thread.
    virtual void didChangeCaptureActive(bool isActive) = 0;

    // A switch to another camera failed: the camera the session had goes on,
    // and the pipeline's selectedDeviceID names it again. The message,
    // already localised, names the camera that could not be opened; it is
    // not a status of the capture, which has not changed. Called on the
    // session queue; the receiver moves to the main thread itself. A
    // receiver that does not show it may leave it out.
    virtual void didFailCameraSwitch(const QString& /*message*/) {}
};

} // namespace orvello
