#pragma once

#include "vision/FaceLandmarkRegion2D.h"

#include <optional>

namespace orvello::vision {

// The landmarks of one face. "Left" and "right" are the person's own: the
// left eye is the one on the image's right in an unmirrored camera picture.
// A plain value.
struct FaceLandmarks2D {
    // Every point of the face mesh (468 points).
    std::optional<FaceLandmarkRegion2D> allPoints;
    // The outline of each eye along the lid margins (16 points each, starting
    // at the outer corner).
    std::optional<FaceLandmarkRegion2D> leftEye;
    std::optional<FaceLandmarkRegion2D> rightEye;
    // The face mesh model's confidence that a face is present, 0 to 1.
    double confidence = 0;
};

} // namespace orvello::vision
