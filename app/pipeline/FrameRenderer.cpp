#include "pipeline/FrameRenderer.h"

#include "imaging/AffineTransform.h"
#include "imaging/Image.h"
#include "imaging/RenderContext.h"
#include "pipeline/VideoEffectsRenderer.h"
#include "shared/CommonConfig.h"
#include "vision/FaceLandmarksRequest.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <vector>

namespace orvello {

namespace {

constexpr int kOutputWidth = CommonConfig::defaultWidth;
constexpr int kOutputHeight = CommonConfig::defaultHeight;

// The person mask is made on every second frame and reused on the next: the
// segmentation is the most expensive network, and at 30 frames/s a mask one
// frame old lags a moving person by one frame only.
constexpr int kMaskInterval = 2;

// Face tracking alone runs the face detector on every second frame; the frame
// in between keeps the boxes of the one before. The tracker only moves its
// target for moves beyond its deadband and then glides, so a box one frame
// (1/30 s) old frames the face as a fresh one does.
constexpr int kFaceDetectionInterval = 2;

} // namespace

FrameRenderer::FrameRenderer(const std::filesystem::path& modelDirectory)
{
    ciContext_ = std::make_unique<imaging::RenderContext>();
    sequenceHandler_ = std::make_unique<vision::SequenceRequestHandler>(modelDirectory);
    sequenceHandler_->setFaceDetectionInterval(kFaceDetectionInterval);
    lastFaceBox_.reset();
    effectsRenderer_ = std::make_unique<VideoEffectsRenderer>();
    bufferPool_ = media::PixelBufferPool::create(
        media::PixelBufferAttributes{kOutputWidth, kOutputHeight, media::kPixelFormat32BGRA, true});
}

FrameRenderer::~FrameRenderer() = default;

void FrameRenderer::beginCapture()
{
    const auto use = useChecker_.use();
    hasReusableMask_ = false;
}

void FrameRenderer::endCapture()
{
    const auto use = useChecker_.use();
    lastFaceBox_.reset();
}

std::optional<vision::FaceObservation>
FrameRenderer::largestFace(const std::vector<vision::FaceObservation>& faces)
{
    std::optional<vision::FaceObservation> largest;
    for (const vision::FaceObservation& candidate : faces) {
        if (!largest || candidate.boundingBox.area() > largest->boundingBox.area()) {
            largest = candidate;
        }
    }
    return largest;
}

std::optional<FrameRenderer::Output> FrameRenderer::render(const media::PixelBufferRef& frame,
                                                           const Settings& settings)
{
    const auto use = useChecker_.use();
    // Whatever the settings hold, the frame gets a picture.
    const VideoEffects effects = settings.effects.withinControlRanges();
    const bool isTracking = settings.isFaceTrackingEnabled;
    const double width = frame->width();
    const double height = frame->height();

    // The face request is small and made fresh for every frame; the
    // segmentation request lives as long as the renderer.
    std::optional<vision::FaceLandmarksRequest> landmarksRequest;
    std::optional<vision::FaceRectanglesRequest> rectanglesRequest;
    std::vector<vision::Request*> requests;
    if (effects.isEyeContactEnabled) {
        requests.push_back(&landmarksRequest.emplace());
    } else if (isTracking) {
        requests.push_back(&rectanglesRequest.emplace());
    }
    const std::pair<int, int> frameSize{frame->width(), frame->height()};
    if (!effects.isBackgroundBlurEnabled || frameSize != maskFrameSize_) {
        hasReusableMask_ = false;
    }
    const bool isMaskDue =
        effects.isBackgroundBlurEnabled && (!hasReusableMask_ || maskAge_ + 1 >= kMaskInterval);
    if (isMaskDue) {
        requests.push_back(&effectsRenderer_->segmentationRequest());
    }
    // A failure leaves the requests without results, which the steps below
    // handle like no face and no mask. A frame that asks nothing is handed
    // over all the same: it breaks the handler's run of frames, so the next
    // face request is never answered with the boxes of a frame before it.
    sequenceHandler_->perform(requests, *frame, vision::Orientation::up);

    std::optional<vision::FaceObservation> face;
    if (landmarksRequest) {
        face = largestFace(landmarksRequest->results());
    } else if (rectanglesRequest) {
        face = largestFace(rectanglesRequest->results());
    }

    if (!isTracking) {
        lastFaceBox_.reset();
    } else if (face) {
        lastFaceBox_ = face->boundingBox;
    }

    // A request that was not performed keeps the results of the last time
    // it was: the mask of an earlier frame.
    media::PixelBufferRef mask;
    if (effects.isBackgroundBlurEnabled &&
        !effectsRenderer_->segmentationRequest().results().empty()) {
        mask = effectsRenderer_->segmentationRequest().results().front().pixelBuffer;
    }
    if (isMaskDue) {
        hasReusableMask_ = mask != nullptr;
        maskAge_ = 0;
        maskFrameSize_ = frameSize;
    } else if (hasReusableMask_) {
        ++maskAge_;
    }

    faceTracker_.updateTarget(lastFaceBox_, settings.zoomFactor);
    const Rect crop = faceTracker_.advance();

    // Effects at camera resolution, before the crop.
    imaging::Image image(frame);
    if (effects.isEyeContactEnabled) {
        image = effectsRenderer_->applyEyeContact(image, face, effects.eyeContactStrength);
    } else {
        effectsRenderer_->resetEyeContact();
    }
    if (effects.isBackgroundBlurEnabled && mask) {
        image = effectsRenderer_->applyBackgroundBlur(image, mask, effects.blurStrength);
    }
    if (effects.hasColorAdjustments()) {
        image = effectsRenderer_->applyColorAdjustments(image, effects);
    }

    // Crop and scale to the output size; the two scale factors are
    // independent, so a frame that is not 16:9 is stretched, not letterboxed.
    const Rect pixelRect{crop.x * width, crop.y * height, crop.width * width, crop.height * height};
    image = image.croppedTo(pixelRect)
                .transformed(imaging::AffineTransform::translation(-pixelRect.x, -pixelRect.y))
                .transformed(imaging::AffineTransform::scale(kOutputWidth / pixelRect.width,
                                                             kOutputHeight / pixelRect.height));
    if (effects.isMirrored) {
        image = image.transformed(imaging::AffineTransform::translation(-kOutputWidth, 0))
                    .transformed(imaging::AffineTransform::scale(-1, 1));
    }

    if (!bufferPool_) {
        return std::nullopt;
    }
    media::PixelBufferRef output = bufferPool_->createPixelBuffer();
    if (!output) {
        return std::nullopt;
    }
    ciContext_->render(image, *output);
    return Output{std::move(output), lastFaceBox_, crop};
}

} // namespace orvello
