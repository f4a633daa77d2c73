#include "pipeline/VideoEffectsRenderer.h"

#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "imaging/FilterParameters.h"
#include "shared/CommonConfig.h"

#include <algorithm>
#include <cmath>

namespace orvello {

namespace {

const Logger& log()
{
    static const Logger& logger =
        *new Logger(std::string(CommonConfig::appBundleId), "VideoEffectsRenderer");
    return logger;
}

// Clamps to [0, 1], then x² (3 − 2x).
double smoothstep(double x)
{
    x = std::clamp(x, 0.0, 1.0);
    // The curve is flat at both ends, so a fade built on it starts and stops without a jerk: 0.25
    // gives 0.156, 0.5 gives 0.5.
    return x * x * (3 - 2 * x);
}

// At this frame width the blur sigmas apply as computed; other widths scale them in proportion.
constexpr double kReferenceWidth = 1920;
// An eye this narrow or narrower (pixels) is not usable.
constexpr double kMinimumEyeWidth = 4;
// Drawing stops at this amount or below.
constexpr double kMinimumAmount = 0.01;

std::optional<imaging::WarpKernel> loadEyeKernel(const std::filesystem::path& library)
{
    if (library.empty()) {
        return std::nullopt;
    }
    return imaging::WarpKernel::load(library, "eyeLift");
}

std::filesystem::path defaultKernelLibrary()
{
    return Bundle::main().pathForResource("default", "metallib").value_or(std::filesystem::path());
}

} // namespace

VideoEffectsRenderer::VideoEffectsRenderer() : VideoEffectsRenderer(defaultKernelLibrary())
{
}

VideoEffectsRenderer::VideoEffectsRenderer(const std::filesystem::path& kernelLibrary)
    : eyeKernel_(loadEyeKernel(kernelLibrary))
{
    segmentationRequest_.setQualityLevel(vision::PersonSegmentationRequest::QualityLevel::balanced);
    segmentationRequest_.setOutputPixelFormat(media::kPixelFormatOneComponent8);
}

void VideoEffectsRenderer::resetEyeContact()
{
    const auto use = useChecker_.use();
    // With no boxes left, the next detected pair is adopted as it stands instead of being blended
    // with an old position, and the zero amount makes the lift fade in from nothing.
    smoothedEyes_.clear();
    eyeAmount_ = 0;
}

imaging::Image
VideoEffectsRenderer::applyEyeContact(const imaging::Image& image,
                                      const std::optional<vision::FaceObservation>& face,
                                      double strength)
{
    const auto use = useChecker_.use();
    const Rect extent = image.extent();
    double target = 0;
    if (face && face->landmarks && face->landmarks->leftEye && face->landmarks->rightEye) {
        const Size size{extent.width, extent.height};
        const Rect left = boundingRect(face->landmarks->leftEye->pointsInImage(size));
        const Rect right = boundingRect(face->landmarks->rightEye->pointsInImage(size));
        if (left.width > kMinimumEyeWidth && right.width > kMinimumEyeWidth) {
            // Openness: the narrower eye counts, so a blink in one eye fades out.
            const double ratio = std::min(left.height / left.width, right.height / right.width);
            const double openness = smoothstep((ratio - 0.1) / 0.07);
            const double yaw = std::abs(face->yaw.value_or(0));
            const double roll = std::abs(face->roll.value_or(0));
            const double yawReduction = smoothstep((yaw - 0.25) * 4);
            const double rollReduction = smoothstep((roll - 0.2) / 0.2);
            target = strength * openness * (1 - yawReduction) * (1 - rollReduction);
            updateSmoothedEyes({left, right});
        }
    }
    // A strength or pose that is not a number would stick in the faded
    // amount for good; it counts as no lift.
    if (!std::isfinite(target)) {
        target = 0;
    }

    // Fade out quickly (a blink), fade in gently.
    const double k = eyeAmount_ > target ? 0.5 : 0.2;
    eyeAmount_ += (target - eyeAmount_) * k;

    if (!(eyeAmount_ > kMinimumAmount) || smoothedEyes_.size() != 2 || !eyeKernel_) {
        return image;
    }
    const auto eyeVector = [](const Rect& eye) {
        return imaging::Vector(eye.midX(), eye.minY(), eye.width, eye.maxY());
    };
    std::vector<imaging::WarpKernel::Argument> arguments{eyeVector(smoothedEyes_[0]),
                                                         eyeVector(smoothedEyes_[1]), eyeAmount_};
    double widest = 0;
    for (const Rect& eye : smoothedEyes_) {
        widest = std::max(widest, eye.width);
    }
    // The warp moves pixels at most 1 sideways and 0.24 × the wider eye + 2
    // up or down; this margin covers that.
    const double margin = widest * 0.12 * 2 + 2;
    auto regionOfInterest = [margin](int, const Rect& destination) {
        return Rect{destination.x - 1, destination.y - margin, destination.width + 2,
                    destination.height + 2 * margin};
    };
    lastKernelArguments_ = arguments;
    const auto warped =
        eyeKernel_->apply(extent, regionOfInterest, image.clampedToExtent(), arguments);
    if (!warped) {
        return image;
    }
    if (!hasAppliedEyeLift_) {
        hasAppliedEyeLift_ = true;
        log().debug("the eye lift is applied (amount %.2f)", eyeAmount_);
    }
    return warped->croppedTo(extent);
}

void VideoEffectsRenderer::updateSmoothedEyes(const std::vector<Rect>& eyes)
{
    const auto use = useChecker_.use();
    if (eyes.size() != smoothedEyes_.size()) {
        smoothedEyes_ = eyes;
        return;
    }
    // All eyes are checked before any is blended, so a jump of one replaces both and the pair
    // stays from the same frame.
    for (std::size_t i = 0; i < eyes.size(); ++i) {
        // The eyes jumped further than their own width: follow at once.
        if (!(eyes[i].width > std::abs(eyes[i].midX() - smoothedEyes_[i].midX()))) {
            smoothedEyes_ = eyes;
            return;
        }
    }
    const auto halfway = [](double from, double to) {
        return from + (to - from) * 0.5;
    };
    for (std::size_t i = 0; i < eyes.size(); ++i) {
        Rect& eye = smoothedEyes_[i];
        // Half the remaining distance is covered per call: an x of 100 heading for 110 becomes
        // 105, then 107.5.
        eye = {halfway(eye.x, eyes[i].x), halfway(eye.y, eyes[i].y),
               halfway(eye.width, eyes[i].width), halfway(eye.height, eyes[i].height)};
    }
}

imaging::Image VideoEffectsRenderer::applyBackgroundBlur(const imaging::Image& image,
                                                         const media::PixelBufferRef& mask,
                                                         double strength)
{
    const auto use = useChecker_.use();
    if (!mask) {
        return image;
    }
    const imaging::Image maskImage(mask);
    const Rect maskExtent = maskImage.extent();
    // The mask's size is a divisor below, so an empty mask must leave here.
    if (!(maskExtent.width > 0) || !(maskExtent.height > 0)) {
        return image;
    }
    const Rect extent = image.extent();
    const double width = extent.width;
    // Every sigma scales with the frame width, so the look does not depend on
    // the camera's resolution.
    lastMaskSigma_ = width * 1.5 / kReferenceWidth;
    // At width 1920 the background sigma runs from 3 at strength 0 to 40 at strength 1, so
    // strength 0 still blurs. Strength 0.5 at width 1280 gives 21.5 × 1280 / 1920, about 14.3.
    lastBackgroundSigma_ = width * (strength * 37 + 3) / kReferenceWidth;

    // The mask may be smaller than the frame and of another shape, so each axis gets its own
    // scale. Clamping before the blur keeps the mask from fading at the frame's border.
    const imaging::Image softMask =
        maskImage
            .transformed(imaging::AffineTransform::scale(extent.width / maskExtent.width,
                                                         extent.height / maskExtent.height))
            .clampedToExtent()
            .gaussianBlurred(lastMaskSigma_)
            .croppedTo(extent);
    const imaging::Image background =
        image.clampedToExtent().gaussianBlurred(lastBackgroundSigma_).croppedTo(extent);
    const auto blended = image.applyingFilter(
        "CIBlendWithMask",
        imaging::FilterParameters{{std::string(imaging::kInputBackgroundImageKey), background},
                                  {std::string(imaging::kInputMaskImageKey), softMask}});
    if (!blended) {
        return image;
    }
    return blended->croppedTo(extent);
}

imaging::Image VideoEffectsRenderer::applyColorAdjustments(const imaging::Image& image,
                                                           const VideoEffects& effects)
{
    const auto use = useChecker_.use();
    imaging::Image result = image;
    // A value that is not a finite number cannot be applied; that filter is
    // left out (quietly: it would otherwise be reported on every frame).
    const auto isFinite = [](double value) {
        return std::isfinite(value);
    };
    // One non-finite value drops all three settings, while warmth is judged separately and can
    // still apply.
    if ((effects.brightness != 0 || effects.contrast != 1 || effects.saturation != 1) &&
        isFinite(effects.brightness) && isFinite(effects.contrast) &&
        isFinite(effects.saturation)) {
        if (auto adjusted = result.applyingFilter(
                "CIColorControls",
                imaging::FilterParameters{
                    {std::string(imaging::kInputBrightnessKey), effects.brightness},
                    {std::string(imaging::kInputContrastKey), effects.contrast},
                    {std::string(imaging::kInputSaturationKey), effects.saturation}})) {
            result = *adjusted;
        }
    }
    if (effects.warmth != 0 && isFinite(effects.warmth)) {
        // Warmth shifts the target white point away from 6500: 0.5 gives 5500, -0.5 gives 7500. It
        // works on the result of the colour controls, or on the input if those were skipped or
        // failed.
        if (auto warmed = result.applyingFilter(
                "CITemperatureAndTint",
                imaging::FilterParameters{
                    {std::string(imaging::kInputNeutralKey), imaging::Vector(6500, 0)},
                    {std::string(imaging::kInputTargetNeutralKey),
                     imaging::Vector(6500 - 2000 * effects.warmth, 0)}})) {
            result = *warmed;
        }
    }
    return result.croppedTo(image.extent());
}

} // namespace orvello
