#pragma once

#include "foundation/Geometry.h"
#include "foundation/ThreadChecks.h"
#include "pipeline/HeadPosition.h"

#include <atomic>
#include <optional>

namespace orvello {

// Turns the face position into the frame's crop: a square in normalised
// coordinates (so the frame's own aspect ratio in pixels) that puts the eye
// line at the chosen height, stays inside the frame, ignores movements within
// a deadband and glides towards its target by a fixed fraction per frame.
//
// Rectangles are normalised to the camera frame, origin bottom-left, y up.
// Smoothing counts frames, not time.
//
// updateTarget() and advance() run on the pipeline's video queue only. The
// settings (smoothingFactor, deadbandThreshold, headPosition) may be set from
// any thread; a frame sees either the old or the new value.
class SmoothFaceTracker {
public:
    static constexpr Rect kWholeFrame{0, 0, 1, 1};
    // The eye line sits this far up the face box.
    static constexpr double kEyeLineFraction = 0.62;
    // A size change larger than this replaces the target by itself.
    static constexpr double kSizeDeadband = 0.01;
    // Zoom factors frame as if between 1 and this: below 1 the crop would
    // exceed the frame, beyond this it shrinks towards nothing (a hundredth
    // of the frame across is still a few pixels of the smallest camera).
    static constexpr double kLargestZoomFactor = 100;

    SmoothFaceTracker() = default;

    // Recomputes the candidate crop for this frame and adopts it as the
    // target if it moved or resized beyond the deadband. Any zoom factor
    // gives a crop: it is taken within 1 and kLargestZoomFactor, a NaN as 1.
    void updateTarget(const std::optional<Rect>& faceBox, double zoomFactor);

    // Moves the crop in use one step towards the target and returns it. The
    // smoothing factor is taken within 0 (the crop holds) and 1 (it lands
    // at once), a NaN as 1: beyond them the crop would swing away from its
    // target and out of the frame.
    Rect advance();

    Rect currentCropRect() const { return currentCropRect_; }
    Rect targetCropRect() const { return targetCropRect_; }

    double smoothingFactor() const { return smoothingFactor_.load(std::memory_order_relaxed); }
    void setSmoothingFactor(double factor)
    {
        smoothingFactor_.store(factor, std::memory_order_relaxed);
    }

    double deadbandThreshold() const { return deadbandThreshold_.load(std::memory_order_relaxed); }
    void setDeadbandThreshold(double threshold)
    {
        deadbandThreshold_.store(threshold, std::memory_order_relaxed);
    }

    HeadPosition headPosition() const { return headPosition_.load(std::memory_order_relaxed); }
    void setHeadPosition(HeadPosition position)
    {
        headPosition_.store(position, std::memory_order_relaxed);
    }

private:
    Rect currentCropRect_ = kWholeFrame;
    Rect targetCropRect_ = kWholeFrame;
    std::atomic<double> smoothingFactor_{0.08};
    std::atomic<double> deadbandThreshold_{0.02};
    std::atomic<HeadPosition> headPosition_{HeadPosition::upperThird};
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello
