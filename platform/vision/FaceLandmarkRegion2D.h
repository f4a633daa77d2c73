#pragma once

#include "foundation/Geometry.h"

#include <cstddef>
#include <vector>

namespace orvello::vision {

// A group of face landmark points (for example the outline of one eye).
//
// The points are normalised to the whole image: 0 to 1 across its width
// and height, origin at the bottom-left, y upwards. A plain value.
class FaceLandmarkRegion2D {
public:
    FaceLandmarkRegion2D() = default;
    explicit FaceLandmarkRegion2D(std::vector<Point> normalizedPoints);

    std::size_t pointCount() const { return points_.size(); }
    const std::vector<Point>& normalizedPoints() const { return points_; }

    // The points in pixels of an image of the given size (bottom-left origin,
    // y upwards): x × width, y × height.
    std::vector<Point> pointsInImage(Size imageSize) const;

private:
    std::vector<Point> points_;
};

} // namespace orvello::vision
