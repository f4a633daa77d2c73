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
};

} // namespace orvello
