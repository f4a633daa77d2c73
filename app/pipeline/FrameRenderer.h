#pragma once

#include "foundation/Geometry.h"
#include "foundation/ThreadChecks.h"
#include "media/PixelBuffer.h"
#include "media/PixelBufferPool.h"
#include "pipeline/SmoothFaceTracker.h"
#include "pipeline/VideoEffects.h"
#include "vision/FaceObservation.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvello {

namespace imaging {
class RenderContext;
}
namespace vision {
class SequenceRequestHandler;
}
class VideoEffectsRenderer;

// One camera frame made into one output frame: the faces are found (and,
// with blur on, the person mask made), the tracker frames the largest face,
// the effects are applied at camera resolution, and the picture is cropped,
// scaled to 1920 x 1080, mirrored if asked and rendered into a pooled
// shareable buffer. It owns the heavy objects made once and reused (the
// sequence handler, the effects renderer with its segmentation request, the
// rendering context and the buffer pool) and the state that lives from frame
// to frame (the face box, the tracker, the reusable mask).
//
// Thread-bound: the owner calls it on one thread at a time (the pipeline's
// video processing queue); it has no queue or thread of its own. The face
// tracker's settings alone may be written from any thread.
class FrameRenderer {
public:
    // What a frame is rendered with; copied once per frame by the caller.
    struct Settings {
        VideoEffects effects;
        bool isFaceTrackingEnabled = true;
        double zoomFactor = 1.6;
    };

    // One output frame: the 1920 x 1080 BGRA buffer, the face box that drove
    // the framing and the crop (both normalised, unmirrored camera
    // coordinates, origin bottom-left).
    struct Output {
        media::PixelBufferRef frame;
        std::optional<Rect> faceBox;
        Rect crop;
    };

    // The face and segmentation models are read from modelDirectory; missing
    // models mean no face and no mask.
    explicit FrameRenderer(const std::filesystem::path& modelDirectory);
    ~FrameRenderer();

    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;

    // Renders one camera frame. Nothing when no output buffer can be had
    // (no pool, or the pool is exhausted); the framing state has advanced
    // all the same.
    std::optional<Output> render(const media::PixelBufferRef& frame, const Settings& settings);

    // Capture starts: no person mask of an earlier capture is reused.
    void beginCapture();
    // Capture stops: the face box that drove the framing is forgotten.
    void endCapture();

    SmoothFaceTracker& faceTracker() { return faceTracker_; }

    // The face that drives the framing and the eye lift: the one with the
    // largest bounding box. A later face replaces the chosen one only if its
    // area is strictly greater, so of equal areas the first reported wins.
    // None for no faces.
    static std::optional<vision::FaceObservation>
    largestFace(const std::vector<vision::FaceObservation>& faces);

private:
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
    std::unique_ptr<VideoEffectsRenderer> effectsRenderer_;
    media::PixelBufferPoolRef bufferPool_;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello
