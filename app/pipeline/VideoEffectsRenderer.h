#pragma once

#include "foundation/Geometry.h"
#include "foundation/ThreadChecks.h"
#include "imaging/Image.h"
#include "imaging/WarpKernel.h"
#include "media/PixelBuffer.h"
#include "pipeline/VideoEffects.h"
#include "vision/FaceObservation.h"
#include "vision/PersonSegmentationRequest.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace orvello {

// The image effects applied to each camera frame before it is cropped: the
// eye lift, the background blur and the colour adjustments. Every stage takes
// an image and returns one of the same extent; a stage that cannot do its
// work returns its input unchanged. Images are in the camera frame's pixel
// coordinates, origin bottom-left.
//
// Thread-bound: used only on the pipeline's video processing queue.
class VideoEffectsRenderer {
public:
    // Loads the eye-lift warp from the bundle's "default.metallib"; a missing
    // library or function leaves the eye lift without a kernel.
    VideoEffectsRenderer();
    // The same with the kernel from the given library (tests); an empty path
    // means no kernel.
    explicit VideoEffectsRenderer(const std::filesystem::path& kernelLibrary);

    vision::PersonSegmentationRequest& segmentationRequest() { return segmentationRequest_; }
    bool hasEyeKernel() const { return eyeKernel_.has_value(); }

    imaging::Image applyEyeContact(const imaging::Image& image,
                                   const std::optional<vision::FaceObservation>& face,
                                   double strength);
    void updateSmoothedEyes(const std::vector<Rect>& eyes);
    imaging::Image applyBackgroundBlur(const imaging::Image& image,
                                       const media::PixelBufferRef& mask, double strength);
    imaging::Image applyColorAdjustments(const imaging::Image& image, const VideoEffects& effects);

    // What the frame path does while the eye lift is off.
    void resetEyeContact();

    const std::vector<Rect>& smoothedEyes() const { return smoothedEyes_; }
    double eyeAmount() const { return eyeAmount_; }

    // The arguments the last drawn eye lift passed to the kernel.
    const std::vector<imaging::WarpKernel::Argument>& lastKernelArguments() const
    {
        return lastKernelArguments_;
    }
    // The blur sigmas of the last background blur: mask softening, background.
    double lastMaskSigma() const { return lastMaskSigma_; }
    double lastBackgroundSigma() const { return lastBackgroundSigma_; }

private:
    vision::PersonSegmentationRequest segmentationRequest_;
    std::optional<imaging::WarpKernel> eyeKernel_;
    std::vector<Rect> smoothedEyes_;
    double eyeAmount_ = 0;
    // Said once, in the debug log: that the eye lift reached a frame.
    bool hasAppliedEyeLift_ = false;
    std::vector<imaging::WarpKernel::Argument> lastKernelArguments_;
    double lastMaskSigma_ = 0;
    double lastBackgroundSigma_ = 0;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello
