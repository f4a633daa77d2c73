#pragma once

#include "foundation/Geometry.h"
#include "vision/FaceLandmarks2D.h"

#include <optional>

namespace orvello::vision {

// One face found in an image. A plain value.
struct FaceObservation {
    // Normalised to the image (0 to 1), origin at the bottom-left, y upwards.
    Rect boundingBox;
    // Detection confidence, 0 to 1.
    double confidence = 0;
    // Present for faces from a face landmarks request.
    std::optional<FaceLandmarks2D> landmarks;
    // Head pose in radians, from the landmarks. Yaw is positive when the face
    // turns towards the image's right; roll is positive when the head tilts
    // counterclockwise as the image is seen.
    std::optional<double> yaw;
    std::optional<double> roll;
};

} // namespace orvello::vision
