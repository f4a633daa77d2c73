#include "pipeline/SmoothFaceTracker.h"

#include <algorithm>
#include <cmath>

namespace orvello {

void SmoothFaceTracker::updateTarget(const std::optional<Rect>& faceBox, double zoomFactor)
{
    const auto use = useChecker_.use();
    // A zoom below 1 counts as 1: the crop never exceeds the frame.
    const double zoom =
        std::isnan(zoomFactor) ? 1.0 : std::clamp(zoomFactor, 1.0, kLargestZoomFactor);
    const double size = 1.0 / zoom;
    const double half = size / 2;

    double centerX = 0.5;
    double centerY = 0.5;
    if (faceBox) {
        const double eyeY = faceBox->minY() + kEyeLineFraction * faceBox->height;
        centerX = faceBox->midX();
        // For the upper third the crop's centre sits a sixth of its height
        // below the eye line, which puts the eye line two thirds up the crop.
        centerY = headPosition() == HeadPosition::center ? eyeY : eyeY - size / 6;
    }

    // Raise first, then lower: with size 1 both bounds are 0.5.
    centerX = std::min(std::max(centerX, half), 1 - half);
    centerY = std::min(std::max(centerY, half), 1 - half);

    const Rect candidate{centerX - half, centerY - half, size, size};

    // The deadband is measured against the target, not the crop in use, so a
    // face that jitters around a point leaves the picture perfectly still.
    // The comparisons are strict; the tolerance only absorbs the rounding of
    // decimal coordinates, so that a move of exactly the threshold (0.52
    // against 0.5 differs by 0.020000000000000018 in binary) stays inside.
    constexpr double kRounding = 1e-12;
    const double threshold = deadbandThreshold() + kRounding;
    const double dx = std::abs(candidate.midX() - targetCropRect_.midX());
    const double dy = std::abs(candidate.midY() - targetCropRect_.midY());
    const double dw = std::abs(candidate.width - targetCropRect_.width);
    if (dx > threshold || dy > threshold || dw > kSizeDeadband + kRounding) {
        targetCropRect_ = candidate;
    }
}

Rect SmoothFaceTracker::advance()
{
    const auto use = useChecker_.use();
    const double stored = smoothingFactor();
    const double factor = std::isnan(stored) ? 1.0 : std::clamp(stored, 0.0, 1.0);
    const auto step = [factor](double current, double target) {
        return current + (target - current) * factor;
    };
    currentCropRect_ = {step(currentCropRect_.x, targetCropRect_.x),
                        step(currentCropRect_.y, targetCropRect_.y),
                        step(currentCropRect_.width, targetCropRect_.width),
                        step(currentCropRect_.height, targetCropRect_.height)};
    return currentCropRect_;
}

} // namespace orvello
